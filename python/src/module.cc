// Module entry: placeholder until the module initialisation lands.
#include <Python.h>

static PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_internal", "Module initialization", -1, nullptr};

PyMODINIT_FUNC PyInit__internal() {
  PyObject* m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  PyObject* all = PyList_New(0);
  PyModule_AddObject(m, "__all__", all);
  PyModule_AddStringConstant(m, "__version__", "3.0.0");
  return m;
}
