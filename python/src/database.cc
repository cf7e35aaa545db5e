// The `Database` class: a handle to one core database. Python cannot construct it directly;
// instances come from the asynchronous factories.
#include "args.h"
#include "errors.h"
#include "handles.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

constexpr const char* kDoc = "Database()\n--\n\nPython wrapper for Vessik database";

PyObject* database_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const Signature sig{"Database.__new__", {}, 0};
    if (!bind_args(sig, args, kwargs, {})) return nullptr;
    PyErr_SetString(PyExc_RuntimeError, "Use Database.create() to initialize");
    return nullptr;
  });
}

PyObject* database_repr(PyObject*) {
  return guarded([] { return PyUnicode_FromString("<Database instance>"); });
}

PyMethodDef* methods() {
  static PyMethodDef table[] = {kMethodsEnd};
  return table;
}

}  // namespace

PyObject* database_class() {
  static PyObject* type = nullptr;
  if (type) return type;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&database_new)},
      {Py_tp_repr, reinterpret_cast<void*>(&database_repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&release_instance<DatabaseContent>)},
      {Py_tp_methods, methods()},
      {0, nullptr},
  };
  PyType_Spec spec = {"Database", sizeof(Instance<DatabaseContent>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  type = make_class(&spec);
  return type;
}

}  // namespace vessik::py
