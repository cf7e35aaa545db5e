// The `ClusterConfig` class: the settings handed to `ClusterNode.start_with_db`. Only the two
// addresses come from Python; every other setting is fixed when the node is started.
#include "cluster_config.h"
#include "args.h"
#include "errors.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

constexpr const char* kDoc =
    "ClusterConfig(bind_addr=None, join_addr=None)\n--\n\nPython wrapper for Cluster Configuration";
constexpr const char* kParams[] = {"bind_addr", "join_addr"};

// False with ValueError "Invalid {which} address: ..." when `text` is no numeric socket address.
bool read_address(const std::string& text, const char* which, SocketAddress* out) {
  auto addr = parse_socket_address(text);
  if (!addr) {
    const std::string message = std::string("Invalid ") + which + " address: " + bad_socket_address(text);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  *out = std::move(*addr);
  return true;
}

PyObject* cluster_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const Signature sig{"ClusterConfig.__new__", kParams, 0};
    Ref values[2];
    if (!bind_args(sig, args, kwargs, values)) return nullptr;
    std::optional<std::string> bind_text, join_text;
    if (!extract_optional_text(values[0].get(), kParams[0], &bind_text)) return nullptr;
    if (!extract_optional_text(values[1].get(), kParams[1], &join_text)) return nullptr;

    ClusterConfigContent content;
    if (bind_text && !read_address(*bind_text, "bind", &content.bind_addr)) return nullptr;
    if (join_text) {
      SocketAddress join;
      if (!read_address(*join_text, "join", &join)) return nullptr;
      content.join_addr = std::move(join);
    }
    return new_instance(reinterpret_cast<PyObject*>(type), std::move(content));
  });
}

}  // namespace

PyObject* cluster_config_class() {
  static PyObject* type = nullptr;
  if (!type) {
    type = make_content_class<ClusterConfigContent>(
        {.name = "ClusterConfig", .doc = kDoc, .construct = &cluster_config_new});
  }
  return type;
}

}  // namespace vessik::py
