// The cluster start: a database opened at a path with a started node attached to it, taking its
// peers' versions through the database's logged replica path.
#include "core/vessik.h"

namespace vessik {
namespace {

// Held by the node's tasks, which may outlive the database: a weak link, so the node never keeps
// the database (and its lock file) alive.
class DatabaseReplicas : public ReplicaStore {
 public:
  explicit DatabaseReplicas(std::weak_ptr<Vessik> db) : db_(std::move(db)) {}
  asio::awaitable<Result<ReplicaOutcome>> take(FullKey key, VersionedValue version) override {
    auto db = db_.lock();
    if (!db) co_return fail(DatabaseError::storage("Database is closed"));
    co_return co_await db->take_replica(std::move(key), std::move(version));
  }

 private:
  std::weak_ptr<Vessik> db_;
};

}  // namespace

asio::awaitable<Result<std::pair<std::shared_ptr<ClusterNode>, std::shared_ptr<Vessik>>>> Vessik::start_clustered(
    std::string path, ClusterConfig config) {
  auto opened = co_await open_with_persistence(std::move(path));
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<Vessik> db = std::move(*opened);
  auto started = co_await db->start_cluster_node(std::move(config));
  if (!started) co_return fail(started.error());
  co_return std::make_pair(std::move(*started), std::move(db));
}

asio::awaitable<Result<std::shared_ptr<ClusterNode>>> Vessik::start_cluster_node(ClusterConfig config) {
  auto node = std::make_shared<ClusterNode>(storage_, engine_, std::move(config));
  node->set_replica_store(std::make_shared<DatabaseReplicas>(weak_from_this()));
  auto started = co_await node->start();
  if (!started) co_return fail(started.error());
  set_cluster(node);
  co_return node;
}

}  // namespace vessik
