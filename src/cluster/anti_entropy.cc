// Anti-entropy with one healthy peer: the node offers every key with the write id of its current
// version and every tombstone clock; it stores the versions the peer sends back as local writes
// and applies the peer's tombstones that are causally later than what it holds. The whole exchange
// has `anti_entropy_timeout`.
#include "cluster/cluster_node.h"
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

void apply_response(NodeCore& core, net::SyncResponse& response) {
  CausalStorage& storage = *core.storage;
  for (auto& [key, versions] : response.updates) {
    if (storage.has_tombstone(key.ns, key.key)) {
      note(log::Level::kTrace, "Skipping update for deleted key " + fullkey_debug(key));
      continue;
    }
    for (auto& version : versions) {
      auto stored = storage.storage_put(key.ns, key.key, version.value ? *version.value : Json(nullptr));
      if (!stored) note(log::Level::kDebug, "Failed to apply anti-entropy update: " + stored.error().display());
    }
  }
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
    apply_response(*core, *response);
    note(log::Level::kTrace, "Anti-entropy completed with " + who);
  } else {
    note(log::Level::kDebug, "Unexpected response from " + who + " during anti-entropy");
  }
}

}  // namespace vessik
