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
  if (!type) type = make_content_class<ClusterNodeContent>({.name = "ClusterNode", .doc = kDoc, .methods = methods()});
  return type;
}

}  // namespace vessik::py
