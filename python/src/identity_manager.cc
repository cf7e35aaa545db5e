// The `IdentityManager` class: the identities of one database. Made only by
// `Database.identities`; it has no text form of its own.
#include "errors.h"
#include "handles.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

constexpr const char* kDoc = "Identity management for Python";

PyMethodDef* methods() {
  static PyMethodDef table[] = {kMethodsEnd};
  return table;
}

}  // namespace

PyObject* identity_manager_class() {
  static PyObject* type = nullptr;
  if (type) return type;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&release_instance<IdentityManagerContent>)},
      {Py_tp_methods, methods()},
      {0, nullptr},
  };
  PyType_Spec spec = {"IdentityManager", sizeof(Instance<IdentityManagerContent>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  type = make_class(&spec);
  return type;
}

}  // namespace vessik::py
