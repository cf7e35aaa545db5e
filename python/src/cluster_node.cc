// The `ClusterNode` class: a running cluster node started together with its database. Made only
// by `ClusterNode.start_with_db`.
#include "errors.h"
#include "handles.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

constexpr const char* kDoc = "Python wrapper for Cluster Node";

PyMethodDef* methods() {
  static PyMethodDef table[] = {kMethodsEnd};
  return table;
}

}  // namespace

PyObject* cluster_node_class() {
  static PyObject* type = nullptr;
  if (type) return type;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&release_instance<ClusterNodeContent>)},
      {Py_tp_methods, methods()},
      {0, nullptr},
  };
  PyType_Spec spec = {"ClusterNode", sizeof(Instance<ClusterNodeContent>), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  type = make_class(&spec);
  return type;
}

}  // namespace vessik::py
