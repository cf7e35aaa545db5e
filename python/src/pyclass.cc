#include "pyclass.h"

#include "runtime/runtime.h"

namespace vessik::py {

uint64_t current_generation() { return runtime::fork_generation(); }

bool made_in_this_process(PyObject* obj, const char* type_name) {
  if (reinterpret_cast<InstanceHead*>(obj)->generation == current_generation()) return true;
  PyErr_Format(PyExc_RuntimeError,
               "this %s was made before the process forked and belongs to the parent process; "
               "open the database again in the child",
               type_name);
  return false;
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

// A type name without a module makes the interpreter warn that the type has no __module__ and
// leave the attribute unset; the warning is silenced for the creation and the attribute set to
// "vessik", where programs find the classes, afterwards (the reason the classes are not flagged
// immutable). The bare name stays the one the interpreter's error texts use.
PyObject* make_class(PyType_Spec* type_desc) {
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  Ref guard = Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  Ref entered = Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  Ref filtered =
      Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  Ref type = filtered ? Ref::steal(PyType_FromSpec(type_desc)) : Ref();
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  PyErr_Fetch(&et, &ev, &etb);
  Ref exited = Ref::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) {
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(etb);
    return nullptr;
  }
  PyErr_Restore(et, ev, etb);
  if (!type) return nullptr;
  Ref module_name = Ref::steal(PyUnicode_FromString("vessik"));
  if (!module_name || PyObject_SetAttrString(type.get(), "__module__", module_name.get()) < 0) return nullptr;
  return type.release();
}

}  // namespace vessik::py
