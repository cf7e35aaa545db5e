// Anti-entropy with one healthy peer: the node offers every key with the write id of its current
// version and every tombstone clock; the peer answers with what the node lacks or holds in another
// version, as written (ids, times, clocks), and the node takes those versions through its replica
// store under the same rule as a replicated write, so both end on the same current version. It
// applies the peer's tombstones that are causally later than what it holds. The whole exchange has
// `anti_entropy_timeout`; a reply carries at most about half a frame of versions, the rest follows
// in later passes.
#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "cluster/cluster_node.h"
#include "network/framing.h"
#include "quorl/src/primitives/canonical_json.h"
#include "types/log.h"

namespace vessik {

namespace {

void note(log::Level level, const std::string& text) { log::event(log::Target::kCluster, level, text); }

net::SyncRequest build_request(NodeCore& core) {
  net::SyncRequest request{core.node_id, {}, {}};
  for (const auto& ns : core.storage->storage_list_namespaces()) {
    for (const auto& key : core.storage->storage_list_keys(ns)) {
      auto current = core.storage->storage_get(ns, key);
      std::optional<std::string> write_id;
      if (current) write_id = std::move(current->write_id);
      request.keys.insert_or_assign(FullKey{ns, key}, std::move(write_id));
    }
  }
  request.tombstones = CausalStorage::collect_tombstone_clocks(core.storage->list_tombstones());
  return request;
}

// One key's versions, in order; the first failure is kept for the caller, the rest still taken.
asio::awaitable<void> take_key(NodeCore& core, const FullKey& key, std::vector<VersionedValue>& versions,
                               Result<Unit>& outcome) {
  if (core.storage->has_tombstone(key.ns, key.key)) {
    note(log::Level::kTrace, "Skipping update for deleted key " + fullkey_debug(key));
    co_return;
  }
  for (auto& version : versions) {
    auto taken = co_await core.replicas->take(key, std::move(version));
    if (taken) continue;
    note(log::Level::kDebug, "Failed to apply anti-entropy update: " + taken.error().display());
    if (outcome) outcome = fail(taken.error());
  }
}

// Keys side by side (each key's versions in order), so that their log appends share group commits
// instead of costing one sync each.
constexpr size_t kKeysTakenAtOnce = 64;

}  // namespace

asio::awaitable<Result<Unit>> take_versions(NodeCore& core, std::vector<net::KeyedVersions>& updates) {
  auto executor = co_await asio::this_coro::executor;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> finished(executor, kKeysTakenAtOnce);
  auto wait_one = [&]() -> asio::awaitable<void> {
    (void)co_await finished.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  };
  Result<Unit> outcome = Unit{};
  size_t running = 0;
  for (auto& [key, versions] : updates) {
    if (running == kKeysTakenAtOnce) {
      co_await wait_one();
      --running;
    }
    ++running;
    asio::co_spawn(executor, take_key(core, key, versions, outcome),
                   [&finished](std::exception_ptr) { finished.try_send(asio::error_code{}, 0); });
  }
  for (; running > 0; --running) co_await wait_one();
  co_return outcome;
}

namespace {

asio::awaitable<void> apply_response(NodeCore& core, net::SyncResponse& response) {
  CausalStorage& storage = *core.storage;
  (void)co_await take_versions(core, response.updates);  // each failure is logged; the next pass retries
  for (auto& tombstone : response.tombstones) {
    auto current = storage.storage_get(tombstone.key.ns, tombstone.key.key);
    if (!current) {
      if (!storage.has_tombstone(tombstone.key.ns, tombstone.key.key)) storage.insert_tombstone(std::move(tombstone));
      continue;
    }
    if (compare_clocks(tombstone.vector_clock, current->vector_clock) == ClockOrdering::kGreater) {
      storage.create_tombstone(tombstone.key.ns, tombstone.key.key, tombstone.vector_clock, tombstone.deleted_by);
      note(log::Level::kInfo, "Applied tombstone for " + fullkey_debug(tombstone.key) + " from peer");
    } else {
      note(log::Level::kTrace, "Skipping tombstone for " + fullkey_debug(tombstone.key) + " - local value is newer");
    }
  }
}

// The updates of one reply, kept within about half a frame so that the reply always fits.
class UpdateBudget {
 public:
  // False when the versions would pass the budget (a reply's first update is always taken).
  bool take(const FullKey& key, const std::vector<VersionedValue>& versions, bool first) {
    size_t bytes = key.ns.size() + key.key.size() + 64;
    for (const auto& v : versions) {
      scratch_.clear();
      if (v.value) quorl::write_canonical_json(*v.value, scratch_);
      bytes += scratch_.size() + v.write_id.size() + v.distinction_id.size() + 256 + 48 * v.vector_clock.clocks.size();
    }
    if (!first && used_ + bytes > kBudget) return false;
    used_ += bytes;
    return true;
  }

 private:
  static constexpr size_t kBudget = net::kMaxMessageSize / 2;
  size_t used_ = 0;
  std::string scratch_;
};

// What the requester lacks of a key it holds under `their_id`: the versions after it when it is in
// this node's history (the writes it missed), else the current version (the rule decides there).
std::vector<VersionedValue> missed_versions(CausalStorage& storage, const FullKey& key, std::string_view their_id) {
  auto current = storage.storage_current_unless(key, their_id);
  if (!current) return {};  // the same version, or none here
  auto history = storage.storage_versions(key.ns, key.key);
  if (history) {
    auto theirs =
        std::find_if(history->begin(), history->end(), [&](const VersionedValue& v) { return v.write_id == their_id; });
    if (theirs != history->end()) return {std::next(theirs), history->end()};
  }
  return {std::move(*current)};
}

void add_update(net::SyncResponse& response, UpdateBudget& budget, const FullKey& key,
                std::vector<VersionedValue> versions) {
  if (versions.empty() || !budget.take(key, versions, response.updates.empty())) return;
  response.updates.emplace_back(key, std::move(versions));
}

}  // namespace

asio::awaitable<void> anti_entropy_with_peer(std::shared_ptr<NodeCore> core, net::PeerInfo peer) {
  const std::string who = peer.node_id.short_text();
  net::Message request = build_request(*core);
  const auto limit = core->config.anti_entropy_timeout;
  auto exchange = [](net::SocketAddr address, net::Message request) -> asio::awaitable<Result<net::Message>> {
    auto connected = co_await net::connect_to_peer(address);
    if (!connected) co_return fail(DatabaseError(connected.error()));
    co_return co_await net::send_request(*connected, std::move(request));
  };
  auto reply = co_await net::within(limit, exchange(peer.address, std::move(request)));
  if (!reply) {
    note(log::Level::kDebug, "Anti-entropy failed with " + who + ": " + net::timed_out(limit).display());
    co_return;
  }
  if (!*reply) {
    const DatabaseError& error = reply->error();
    const bool connect_failed = error.display().find("Failed to connect to ") != std::string::npos;
    note(log::Level::kDebug, connect_failed
                                 ? "Failed to connect to " + who + " for anti-entropy: " + error.display()
                                 : "Anti-entropy failed with " + who + ": " + escape_peer_text(error.display()));
    co_return;
  }
  if (auto* response = std::get_if<net::SyncResponse>(&**reply)) {
    co_await apply_response(*core, *response);
    note(log::Level::kTrace, "Anti-entropy completed with " + who);
  } else {
    note(log::Level::kDebug, "Unexpected response from " + who + " during anti-entropy");
  }
}

net::SyncResponse sync_response(const net::SyncRequest& request, NodeCore& core) {
  CausalStorage& storage = *core.storage;
  net::SyncResponse response{core.node_id, {}, {}};
  UpdateBudget budget;
  for (const auto& [key, their_write_id] : request.keys) {
    if (auto own = storage.get_tombstone(key.ns, key.key)) {
      auto theirs = request.tombstones.find(key);
      if (!(theirs != request.tombstones.end() &&
            compare_clocks(own->vector_clock, theirs->second) == ClockOrdering::kLess)) {
        response.tombstones.push_back(std::move(*own));
      }
      continue;
    }
    add_update(response, budget, key, missed_versions(storage, key, their_write_id.value_or("")));
  }
  // Keys the requester does not hold at all: their whole history, oldest first.
  for (const auto& ns : storage.storage_list_namespaces()) {
    for (auto& name : storage.storage_list_keys(ns)) {
      FullKey key{ns, std::move(name)};
      if (request.keys.contains(key) || storage.has_tombstone(key.ns, key.key)) continue;
      auto history = storage.storage_versions(key.ns, key.key);
      if (history) add_update(response, budget, key, std::move(*history));
    }
  }
  for (auto& tombstone : storage.list_tombstones()) {
    if (!request.tombstones.contains(tombstone.key)) response.tombstones.push_back(std::move(tombstone));
  }
  return response;
}

}  // namespace vessik
