// The database's causal-link write and its graph analytics. The checks before a search are cheap
// and run on the calling worker; the searches run on the blocking pool, each holding its own
// reference to the store (and so to the graph), since a cancelled caller does not stop them.
#include "core/vessik.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

// Stores the value through put_value first and touches the graph only once that succeeds, so a
// refused or failed put leaves no node or links behind; the parent keys are handed over together
// with the call's namespace.
asio::awaitable<Result<Unit>> Vessik::put_with_causal_links(std::string ns, std::string key, Json value,
                                                            std::vector<std::string> parent_keys) {
  auto stored = co_await put_value(ns, key, std::move(value));
  if (!stored) co_return fail(stored.error());
  storage_->causal_graph().add_node_with_parents(graph::key_node_id(ns, key),
                                                 graph::collect_parent_node_ids(ns, std::move(parent_keys)));
  log::event(log::Target::kCore, log::Level::kDebug, "Causal links established", {{"namespace", ns}, {"key", key}});
  co_return Unit{};
}

namespace {

// Both keys hold a current version and have a key node; their node ids then.
std::optional<std::pair<std::string, std::string>> linked_pair(const CausalStorage& storage, const std::string& ns,
                                                               const std::string& key_a, const std::string& key_b) {
  // A key with no current version yields no pair, and so does a stored key that never got a graph
  // node; either way the callers answer "not connected" without searching.
  if (!storage.storage_get(ns, key_a) || !storage.storage_get(ns, key_b)) return std::nullopt;
  std::string a = graph::key_node_id(ns, key_a);
  std::string b = graph::key_node_id(ns, key_b);
  const CausalGraph& g = storage.causal_graph();
  if (!g.contains(a) || !g.contains(b)) return std::nullopt;
  return std::make_pair(std::move(a), std::move(b));
}

}  // namespace

asio::awaitable<bool> Vessik::are_connected(std::string ns, std::string key_a, std::string key_b) {
  // Checked before any lookup, so a key counts as connected to itself without being looked up in
  // the store or the graph.
  if (key_a == key_b) co_return true;
  auto nodes = linked_pair(*storage_, ns, key_a, key_b);
  if (!nodes) co_return false;
  graph::trace_action(*engine_, GraphQueryAction{graph_query_action::AreConnected{nodes->first, nodes->second}});
  // The lambda captures its own copy of storage_ and the moved node ids, so the pool thread keeps
  // the store alive even if this coroutine is dropped.
  auto searching = runtime::run_blocking([storage = storage_, pair = std::move(*nodes)] {
    return graph::nodes_connected(storage->causal_graph(), pair.first, pair.second);
  });
  co_return co_await std::move(searching);
}

asio::awaitable<std::optional<std::vector<std::string>>> Vessik::get_connection_path(std::string ns, std::string key_a,
                                                                                     std::string key_b) {
  // The one-element path holds the bare key, matching the prefix-stripped form the search results
  // get below.
  if (key_a == key_b) co_return std::vector<std::string>{key_a};
  auto nodes = linked_pair(*storage_, ns, key_a, key_b);
  if (!nodes) co_return std::nullopt;
  graph::trace_action(*engine_, GraphQueryAction{graph_query_action::ConnectionPath{nodes->first, nodes->second}});
  auto searching = runtime::run_blocking([storage = storage_, pair = std::move(*nodes)] {
    return graph::connection_path(storage->causal_graph(), pair.first, pair.second);
  });
  auto path = co_await std::move(searching);
  // No route between the two nodes gives nullopt, the same answer as for keys that are missing.
  if (!path) co_return std::nullopt;
  // Keys are handed back without the call's own "namespace:" prefix; cutting at the first ":"
  // instead would cut a namespace that itself holds a ":".
  const std::string prefix = ns + ":";
  for (auto& id : *path) {
    // Only ids that start with this call's namespace are shortened: with ns "a", the id "a:x"
    // becomes "x", while an id starting with another namespace, such as "b:y", stays whole.
    if (id.starts_with(prefix)) id.erase(0, prefix.size());
  }
  co_return path;
}

asio::awaitable<std::vector<graph::HighlyConnectedEntry>> Vessik::get_highly_connected(std::optional<std::string> ns,
                                                                                       uint64_t k) {
  // Returns at once, before tracing or hopping to the pool, when no entries are asked for.
  if (k == 0) co_return std::vector<graph::HighlyConnectedEntry>{};
  graph::trace_action(*engine_, GraphQueryAction{graph_query_action::HighlyConnected{k}});
  auto ranking = runtime::run_blocking([storage = storage_, scope = std::move(ns), k] {
    return graph::highly_connected(storage->causal_graph(), scope, k);
  });
  co_return co_await std::move(ranking);
}

asio::awaitable<Result<std::vector<graph::WalkCombination>>> Vessik::random_walk_combinations(uint64_t n,
                                                                                              uint64_t steps) {
  if (n == 0 || steps == 0) co_return std::vector<graph::WalkCombination>{};
  // Dividing instead of multiplying keeps n * steps from wrapping: n is nonzero here, and with n =
  // 3 any steps above kMaxWalkSteps / 3 is refused, so every accepted call has n * steps at most
  // the limit.
  if (steps > graph::kMaxWalkSteps / n) {
    co_return fail(DatabaseError::invalid_data("random walks of n * steps = " + std::to_string(n) + " * " +
                                               std::to_string(steps) + " exceed the limit of " +
                                               std::to_string(graph::kMaxWalkSteps) + " steps per call"));
  }
  graph::trace_action(*engine_, RandomWalkAction{random_walk_action::Walk{n, steps}});
  auto walking = runtime::run_blocking([storage = storage_, n, steps] {
    return graph::random_walk_combinations(storage->causal_graph(), n, steps, graph::thread_rng());
  });
  co_return co_await std::move(walking);
}

asio::awaitable<std::vector<graph::UnconnectedPair>> Vessik::find_similar_unconnected_pairs(
    std::optional<std::string> ns, uint64_t k, float threshold) {
  // As with the ranking above, k = 0 returns an empty list without a search; the threshold is
  // passed on unchecked.
  if (k == 0) co_return std::vector<graph::UnconnectedPair>{};
  graph::trace_action(*engine_, SimilarPairsAction{similar_pairs_action::Find{k, threshold}});
  auto pairing =
      runtime::run_blocking([storage = storage_, index = vector_index_, scope = std::move(ns), k, threshold] {
        return graph::similar_unconnected_pairs(storage->causal_graph(), *index, scope, k, threshold);
      });
  co_return co_await std::move(pairing);
}

}  // namespace vessik
