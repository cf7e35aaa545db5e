// The module entry. Single-phase initialisation with a module state size of 0: the module object
// is made once per process and a second import (after removal from sys.modules) returns that same
// object without running `module_init` again. The module belongs to the first interpreter that
// imports it; other interpreters of the process are refused.
#include <Python.h>

#include <cstdint>

#include "bridge.h"
#include "errors.h"
#include "gil.h"
#include "log_sink.h"
#include "pyclass.h"
#include "ref.h"

namespace vessik::py {
namespace {

constexpr const char* kVersion = "3.0.0";

// _set_answers_now(flag) -> previous flag: a test switch; with False, reads that memory could
// answer at once, and puts, take their asynchronous path instead. Not exported.
PyObject* set_answers_now_hook(PyObject*, PyObject* flag) {
  return guarded([&]() -> PyObject* {
    const int on = PyObject_IsTrue(flag);
    if (on < 0) return nullptr;
    return PyBool_FromLong(set_answers_now(on != 0));
  });
}

PyMethodDef g_functions[] = {{"_set_answers_now", &set_answers_now_hook, METH_O, nullptr},
                             {nullptr, nullptr, 0, nullptr}};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_internal", "Module initialization", 0, g_functions, nullptr, nullptr, nullptr, nullptr};
PyObject* g_module = nullptr;
int64_t g_interpreter = -1;

// Adds `value` under `name` and appends the name to __all__ (made empty on first use).
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  if (!value) return false;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    raise_fault("could not append __name__ to __all__");
    return false;
  }
  return PyModule_AddObjectRef(module, name, value) == 0;
}

bool module_init(PyObject* module) {
  struct Class {
    const char* name;
    PyObject* (*make)();
  };
  const Class classes[] = {
      {"Database", database_class},        {"IdentityManager", identity_manager_class},
      {"Workspace", workspace_class},      {"ClusterConfig", cluster_config_class},
      {"ClusterNode", cluster_node_class},
  };
  for (const Class& c : classes) {
    if (!add_exported(module, c.name, c.make())) return false;
  }
  for (int i = 0; i < kExcClassCount; ++i) {
    const auto cls = static_cast<ExcClass>(i);
    if (!add_exported(module, exc_class_name(cls), exception_type(cls))) return false;
  }
  Ref version = Ref::steal(PyUnicode_FromString(kVersion));
  if (!add_exported(module, "__version__", version.get())) return false;
  if (!install_bridge_fork_handlers()) {
    PyErr_SetString(PyExc_RuntimeError, "could not register the at-fork handlers");
    return false;
  }
  // Log events stop being forwarded before the gate closes, so no worker queues on it for a log line.
  return install_log_sink() && install_exit_hook(&uninstall_log_sink);
}

PyObject* init() {
  const int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_interpreter >= 0 && interp != g_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "the vessik module was already initialized by another interpreter of this process");
    return nullptr;
  }
  if (g_module) return Ref::borrow(g_module).release();
  Ref module = Ref::steal(PyModule_Create(&g_def));
  if (!module || !module_init(module.get())) return nullptr;
  g_interpreter = interp;
  g_module = module.get();
  Py_INCREF(g_module);  // kept for every later import in this process
  return module.release();
}

}  // namespace
}  // namespace vessik::py

PyMODINIT_FUNC PyInit__internal() {
  return vessik::py::guarded([] { return vessik::py::init(); });
}
