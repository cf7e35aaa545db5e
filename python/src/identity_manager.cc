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
  if (!type) {
    type = make_content_class<IdentityManagerContent>(
        {.name = "IdentityManager", .doc = kDoc, .methods = methods()});
  }
  return type;
}

}  // namespace vessik::py
