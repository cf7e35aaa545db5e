// The `Workspace` class: one namespace of a database used as a plain key-value map. Made only by
// `Database.workspace`.
#include "errors.h"
#include "handles.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

constexpr const char* kDoc = "Workspace handle for Python";

PyObject* workspace_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const std::string text = "<Workspace '" + content_of<WorkspaceContent>(self).name + "'>";
    return make_str(text).release();
  });
}

PyMethodDef* methods() {
  static PyMethodDef table[] = {kMethodsEnd};
  return table;
}

}  // namespace

PyObject* workspace_class() {
  static PyObject* type = nullptr;
  if (type) return type;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_repr, reinterpret_cast<void*>(&workspace_repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&release_instance<WorkspaceContent>)},
      {Py_tp_methods, methods()},
      {0, nullptr},
  };
  PyType_Spec spec = {"Workspace", sizeof(Instance<WorkspaceContent>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  type = make_class(&spec);
  return type;
}

}  // namespace vessik::py
