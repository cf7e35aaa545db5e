// The `ClusterNode` class: a running cluster node started together with its database. Made only
// by `ClusterNode.start_with_db`. The synchronous methods read the node on the calling thread.
#include <array>

#include "args.h"
#include "bodies_cluster.h"
#include "cluster_config.h"
#include "errors.h"
#include "handles.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

constexpr const char* kDoc = "Python wrapper for Cluster Node";

// Null when check_receiver refuses `self`; each caller then returns null at once. Otherwise it
// points at the node's shared pointer inside the instance's content.
const std::shared_ptr<ClusterNode>* receiver(PyObject* self) {
  if (!check_receiver(self, cluster_node_class(), "ClusterNode")) return nullptr;
  return &content_of<ClusterNodeContent>(self).node;
}

// Shared by bind_addr and the repr, so both print the node's bound address the same way.
std::string bind_text(const ClusterNode& node) { return net::socket_addr_text(node.bound_address()); }

// The core settings of a Python ClusterConfig; the timings keep their defaults.
ClusterConfig core_config(const ClusterConfigContent& content) {
  // Each address goes through text: its to_string is parsed by net::parse_socket_addr, and the
  // result is dereferenced unchecked. join_addr stays unset when the Python config has none.
  ClusterConfig config;
  config.bind_addr = *net::parse_socket_addr(content.bind_addr.to_string());
  if (content.join_addr) config.join_addr = *net::parse_socket_addr(content.join_addr->to_string());
  return config;
}

PyObject* start_with_db(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"path", "config"};
  std::array<Ref, 2> a;
  // Unlike ClusterConfig's signature, which uses 0, both parameters here are counted as required.
  if (!bind_args(Signature{"ClusterNode.start_with_db", kNames, 2}, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!extract_text(a[0].get(), "path", &path)) return nullptr;
  if (!extract_instance(a[1].get(), "config", cluster_config_class(), "ClusterConfig")) return nullptr;
  // The content is read only after extract_instance has accepted the object as a ClusterConfig.
  ClusterConfig config = core_config(content_of<ClusterConfigContent>(a[1].get()));
  // The path and core config are moved into the body. The Python call returns whatever
  // start_async_call makes of it, not the node itself.
  return start_async_call(start_with_db_body(std::move(path), std::move(config)));
}

PyObject* node_id(PyObject* self) {
  const auto* node = receiver(self);
  return node ? make_str((*node)->short_node_id()).release() : nullptr;
}

PyObject* bind_addr(PyObject* self) {
  const auto* node = receiver(self);
  return node ? make_str(bind_text(**node)).release() : nullptr;
}

PyObject* peers(PyObject* self) {
  const auto* node = receiver(self);
  if (!node) return nullptr;
  auto list = (*node)->peer_list();
  // Each slot is filled below with text of the form "<short id>@<address>". If a string fails
  // midway, `out` drops the partly filled list.
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < list.size(); ++i) {
    Ref text = make_str(list[i].node_id.short_text() + "@" + net::socket_addr_text(list[i].address));
    if (!text) return nullptr;
    // The reference is handed over by release, so Ref does not drop it again.
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), text.release());  // steals
  }
  return out.release();
}

PyObject* stop(PyObject* self) {
  const auto* node = receiver(self);
  // The body receives the node's shared pointer, not the instance.
  return node ? start_async_call(stop_node_body(*node)) : nullptr;
}

PyObject* node_repr(PyObject* self) {
  // No receiver check here, unlike the methods above: the repr slot is reached only through
  // instances of this class.
  return guarded([&]() -> PyObject* {
    const ClusterNode& node = *content_of<ClusterNodeContent>(self).node;
    return make_str("<ClusterNode " + node.short_node_id() + " @ " + bind_text(node) + ">").release();
  });
}

PyMethodDef* methods() {
  static PyMethodDef table[] = {
      static_method<start_with_db>("start_with_db",
                                   "start_with_db(path, config)\n--\n\n"
                                   "Create and start a new cluster node with a new database\n\n"
                                   "This is the recommended way to create a clustered database.\n"
                                   "Returns a tuple of (ClusterNode, Database)."),
      instance_method<node_id>("node_id", "node_id($self)\n--\n\nGet the node ID"),
      instance_method<bind_addr>("bind_addr", "bind_addr($self)\n--\n\nGet the bind address"),
      instance_method<peers>("peers", "peers($self)\n--\n\nGet list of peers"),
      instance_method<stop>("stop", "stop($self)\n--\n\nStop the cluster node"),
      kMethodsEnd};
  return table;
}

}  // namespace

PyObject* cluster_node_class() {
  // Made lazily on first use and cached. If make_content_class returns null, a later call tries
  // again.
  static PyObject* type = nullptr;
  if (!type) {
    type = make_content_class<ClusterNodeContent>(
        {.name = "ClusterNode", .doc = kDoc, .repr = &node_repr, .methods = methods()});
  }
  return type;
}

}  // namespace vessik::py
