// The cluster start: a database opened at a path with a started node attached to it.
#include "core/vessik.h"

namespace vessik {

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
  auto started = co_await node->start();
  if (!started) co_return fail(started.error());
  set_cluster(node);
  co_return node;
}

}  // namespace vessik
