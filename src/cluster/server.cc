// The serving side of a node: the accept loop, one task per accepted connection, and what a
// received message does to the store and the peer table.
// Bounds: a connection is served one frame at a time (each reply is sent before the next frame is
// read), each frame must arrive and each reply leave within `read_timeout`, and at most
// `max_connections` connections are served at once (later ones are closed at once).
#include <cstdio>

#include "cluster/cluster_node.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

using net::Message;
using net::PeerStatus;
using net::SocketAddr;

namespace {

// An advertised address of 0.0.0.0 or :: names no reachable host: the sender is recorded under the
// address its connection came from, with the advertised port.
SocketAddr reachable(const SocketAddr& advertised, const SocketAddr& remote) {
  if (!advertised.address().is_unspecified()) return advertised;
  return SocketAddr(remote.address(), advertised.port());
}

void connection_error(const DatabaseError& error) {
  const std::string line = "Connection error: " + escape_peer_text(error.display()) + "\n";
  std::fputs(line.c_str(), stderr);
}

void mark_seen(Membership& membership, const net::NodeId& id) {
  membership.update_peer_status(id, PeerStatus::kHealthy);
}

Result<std::optional<Message>> on_write_event(net::WriteEvent& event, NodeCore& core) {
  auto applied = core.storage->apply_remote_write(event.key.ns, event.key.key,
                                                   event.value.value ? *event.value.value : Json(nullptr),
                                                   event.value.vector_clock);
  if (!applied) return fail(applied.error());
  std::string version_id = event.value.write_id;
  if (applied->kind == RemoteWriteOutcome::Kind::kConflict) {
    log::event(log::Target::kCluster, log::Level::kWarn,
               "Concurrent write conflict for " + fullkey_debug(event.key) + ": existing=" +
                   escape_peer_text(applied->version.write_id) + ", incoming=" + escape_peer_text(event.value.write_id) +
                   ". Merging...");
    auto merged = core.storage->merge_concurrent_write(event.key.ns, event.key.key, applied->version,
                                                       event.value.value ? *event.value.value : Json(nullptr),
                                                       std::move(applied->incoming_clock));
    if (merged) {
      version_id = merged->write_id;
    } else {
      log::event(log::Target::kCluster, log::Level::kError,
                 "Failed to merge concurrent writes: " + escape_peer_text(merged.error().display()));
    }
  }
  return std::optional<Message>(net::WriteAck{core.node_id, std::move(event.key), std::move(version_id)});
}

Message on_sync_request(const net::SyncRequest& request, NodeCore& core) {
  net::SyncResponse response{core.node_id, {}, {}};
  for (const auto& [key, their_write_id] : request.keys) {
    if (auto own = core.storage->get_tombstone(key.ns, key.key)) {
      auto theirs = request.tombstones.find(key);
      if (!(theirs != request.tombstones.end() &&
            compare_clocks(own->vector_clock, theirs->second) == ClockOrdering::kLess)) {
        response.tombstones.push_back(std::move(*own));
      }
      continue;
    }
    auto versions = core.storage->storage_versions(key.ns, key.key);
    if (!versions) continue;
    auto from = versions->begin();
    if (their_write_id) {
      while (from != versions->end() && from->write_id != *their_write_id) ++from;
      if (from != versions->end()) ++from;
    }
    std::vector<VersionedValue> selected;
    for (auto it = from; it != versions->end(); ++it) {
      selected.push_back(VersionedValue{it->value, it->timestamp, it->distinction_id, it->distinction_id,
                                        std::nullopt, VectorClock{}});
    }
    if (!selected.empty()) response.updates.emplace_back(key, std::move(selected));
  }
  for (auto& tombstone : core.storage->list_tombstones()) {
    if (!request.tombstones.contains(tombstone.key)) response.tombstones.push_back(std::move(tombstone));
  }
  return response;
}

}  // namespace

Result<std::optional<Message>> handle_message(Message message, NodeCore& core, const SocketAddr& remote) {
  Membership& membership = *core.membership;
  const std::optional<Message> none;
  if (auto* join = std::get_if<net::Join>(&message)) {
    const Timestamp now = Timestamp::now();
    membership.upsert_peer({join->node_id, reachable(join->address, remote), now, now, PeerStatus::kUnknown});
    return std::optional<Message>(net::JoinAck{core.node_id, membership.list_peers()});
  }
  if (auto* announce = std::get_if<net::Announce>(&message)) {
    const Timestamp first_seen = Timestamp::now();
    const Timestamp last_seen = Timestamp::now();
    membership.upsert_peer(
        {announce->node_id, reachable(announce->address, remote), first_seen, last_seen, PeerStatus::kHealthy});
    for (auto& peer : announce->peers) {
      if (peer.node_id != core.node_id) membership.upsert_peer(std::move(peer));
    }
    return none;
  }
  if (auto* ping = std::get_if<net::Ping>(&message)) {
    mark_seen(membership, ping->node_id);
    return std::optional<Message>(net::Pong{core.node_id});
  }
  if (auto* pong = std::get_if<net::Pong>(&message)) {
    mark_seen(membership, pong->node_id);
    return none;
  }
  if (std::holds_alternative<net::SnapshotRequest>(message)) {
    Snapshot snapshot = core.storage->export_snapshot();
    net::SnapshotResponse response{core.node_id, {}, {}};
    response.current_state.reserve(snapshot.current.size());
    for (auto& entry : snapshot.current) response.current_state.emplace_back(entry.first, std::move(entry.second));
    response.history_log.reserve(snapshot.history.size());
    for (auto& entry : snapshot.history) response.history_log.emplace_back(entry.first, std::move(entry.second));
    return std::optional<Message>(std::move(response));
  }
  if (auto* event = std::get_if<net::WriteEvent>(&message)) return on_write_event(*event, core);
  if (auto* request = std::get_if<net::SyncRequest>(&message)) {
    return std::optional<Message>(on_sync_request(*request, core));
  }
  return none;  // replies and errors that arrive unasked are dropped
}

asio::awaitable<void> handle_connection(net::Tcp::socket socket, SocketAddr remote, std::shared_ptr<NodeCore> core) {
  struct Slot {
    NodeCore& core;
    ~Slot() { core.connections.fetch_sub(1); }
  } slot{*core};
  const auto limit = core->config.read_timeout;
  for (;;) {
    auto received = co_await net::within(limit, net::receive_message(socket));
    if (!received || !*received) co_return;  // closed, late, malformed or oversized: end quietly
    auto handled = handle_message(std::move(**received), *core, remote);
    if (!handled) {
      connection_error(handled.error());
      co_return;
    }
    if (!*handled) continue;
    const Message& reply = **handled;
    auto sent = co_await net::within(limit, net::send_message(socket, reply));
    if (!sent) co_return;
    if (!*sent) {
      connection_error(sent->error());
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(net::Tcp::acceptor listener, std::shared_ptr<NodeCore> core,
                                  runtime::ShutdownReceiver stop) {
  // Failed accepts (out of descriptors, for instance) back off instead of spinning.
  constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
  constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
  auto backoff = kFirstBackoff;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto outcome = co_await net::accept_or_shutdown(listener, stop);
    if (std::holds_alternative<net::Stopped>(outcome)) break;
    if (auto* accepted = std::get_if<net::Accepted>(&outcome)) {
      backoff = kFirstBackoff;
      if (core->connections.fetch_add(1) >= core->config.max_connections) {
        core->connections.fetch_sub(1);
        continue;  // the socket closes here
      }
      runtime::spawn(handle_connection(std::move(accepted->socket), accepted->remote, core));
      continue;
    }
    pause.expires_after(backoff);
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  asio::error_code ignored;
  listener.close(ignored);
}

}  // namespace vessik
