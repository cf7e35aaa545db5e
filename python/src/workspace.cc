// The `Workspace` class: one namespace of a database used as a plain key-value map. Made only by
// `Database.workspace`.
#include <array>

#include "args.h"
#include "bodies.h"
#include "convert.h"
#include "errors.h"
#include "handles.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

constexpr const char* kDoc = "Workspace handle for Python";

PyObject* workspace_repr(PyObject* self) {
  // The stored name is quoted as it is; a workspace named "logs" shows as <Workspace 'logs'>.
  return guarded([&]() -> PyObject* {
    const std::string text = "<Workspace '" + content_of<WorkspaceContent>(self).name + "'>";
    return make_str(text).release();
  });
}

// The receiver test; null with TypeError set when `self` is not a Workspace.
const WorkspaceContent* receiver(PyObject* self) {
  // put and get call this only after their arguments are bound, so a bad argument list is reported
  // before a wrong receiver.
  if (!check_receiver(self, workspace_class(), "Workspace")) return nullptr;
  return &content_of<WorkspaceContent>(self);
}

PyObject* put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"key", "value"};
  std::array<Ref, 2> a;
  if (!bind_args(Signature{"Workspace.put", kNames, 2}, args, nargs, kwnames, a)) return nullptr;
  const WorkspaceContent* ws = receiver(self);
  if (!ws) return nullptr;
  std::string key;
  if (!extract_text(a[0].get(), "key", &key)) return nullptr;
  // The handle and the name are copied out of the content so the asynchronous body has its own,
  // and does not rely on this instance outliving the call.
  DbHandle db = ws->db;
  std::string ns = ws->name;
  // A value that py_to_json_value cannot convert ends the call with null before anything is
  // started, leaving its error set.
  auto value = py_to_json_value(a[1].get());
  if (!value) return nullptr;
  return start_async_call(put_body(std::move(db), std::move(ns), std::move(key), std::move(*value)));
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"key"};
  std::array<Ref, 1> a;
  if (!bind_args(Signature{"Workspace.get", kNames, 1}, args, nargs, kwnames, a)) return nullptr;
  const WorkspaceContent* ws = receiver(self);
  if (!ws) return nullptr;
  std::string key;
  if (!extract_text(a[0].get(), "key", &key)) return nullptr;
  // Unlike put, the handle and name go to get_call straight from the content, with no local copies
  // first.
  return get_call(ws->db, ws->name, std::move(key));
}

PyObject* list_keys(PyObject* self) {
  const WorkspaceContent* ws = receiver(self);
  // No arguments are bound here; a receiver that is not a Workspace yields null with the TypeError
  // that receiver set.
  return ws ? list_keys_call(ws->db, ws->name) : nullptr;
}

PyMethodDef* methods() {
  // The table is static because the class made from it keeps pointing at it for as long as the
  // process runs.
  static PyMethodDef table[] = {
      instance_method<put>("put", "put($self, key, value)\n--\n\nStore a value in the workspace"),
      instance_method<get>("get", "get($self, key)\n--\n\nRetrieve a value from the workspace"),
      instance_method<list_keys>("list_keys", "list_keys($self)\n--\n\nList all keys in the workspace"),
      kMethodsEnd,
  };
  return table;
}

}  // namespace

PyObject* workspace_class() {
  static PyObject* type = nullptr;
  // A failed creation leaves type null, so the next call tries again rather than returning a class
  // that was never made.
  if (!type) {
    type = make_content_class<WorkspaceContent>(
        {.name = "Workspace", .doc = kDoc, .repr = &workspace_repr, .methods = methods()});
  }
  return type;
}

}  // namespace vessik::py
