/*
 * Runs the cluster methods' bodies on the runtime. The start awaits the clustered open and, under
 * the lock, builds a (ClusterNode, Database) tuple from the pair it returns. The stop awaits the
 * node's stop, discards that result and completes with None.
 */
#include "bodies_cluster.h"

#include "handles.h"
#include "pyclass.h"

namespace vessik::py {

Body start_with_db_body(std::string path, ClusterConfig config) {
  auto started = co_await Vessik::start_clustered(std::move(path), std::move(config));
  if (!started) co_return Outcome::failure(error_to_pyerr(started.error()));
  co_return Outcome::value([started = std::move(*started)]() -> PyObject* {
    Ref node = Ref::steal(new_instance(cluster_node_class(), ClusterNodeContent{started.first}));
    if (!node) return nullptr;
    Ref db = Ref::steal(new_instance(database_class(), DatabaseContent{started.second}));
    if (!db) return nullptr;
    return PyTuple_Pack(2, node.get(), db.get());
  });
}

Body stop_node_body(std::shared_ptr<ClusterNode> node) {
  (void)co_await node->stop();
  co_return Outcome::none();
}

}  // namespace vessik::py
