// The serving side of a node: the accept loop, one task per accepted connection, and what a
// received message does to the store and the peer table.
// Bounds: a connection is served one frame at a time (each reply is sent before the next frame is
// read) for as long as its peer keeps it; each complete frame must arrive within `read_timeout`
// (so an idle or trickling connection is closed) and each reply leave within `reply_timeout`.
// Which connections are served at all is ConnectionSlots' decision (later ones are closed at once).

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

// A handler's own failure is worth a warning; a reply the peer no longer reads (it timed out or
// went away) is routine, and only a debug event.
void connection_error(const DatabaseError& error, log::Level level = log::Level::kWarn) {
  log::event(log::Target::kCluster, level, "Connection error: " + escape_peer_text(error.display()));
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
    if (!membership.upsert_contact({join->node_id, reachable(join->address, remote), now, now, PeerStatus::kUnknown})) {
      return std::optional<Message>(net::ErrorMessage{
          "Join refused: the peer table is full (" + std::to_string(core.config.max_peers) + " peers)"});
    }
    return std::optional<Message>(net::JoinAck{core.node_id, membership.list_peers()});
  }
  if (auto* announce = std::get_if<net::Announce>(&message)) {
    const Timestamp first_seen = Timestamp::now();
    const Timestamp last_seen = Timestamp::now();
    membership.upsert_contact(
        {announce->node_id, reachable(announce->address, remote), first_seen, last_seen, PeerStatus::kHealthy});
    // Hearsay: the table skips this node's own id and address, bounds itself and clamps the times.
    for (auto& peer : announce->peers) membership.upsert_peer(std::move(peer));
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
  if (auto* event = std::get_if<net::WriteEvent>(&message)) return on_write_event(*event, core);
  if (auto* request = std::get_if<net::SyncRequest>(&message)) {
    return std::optional<Message>(on_sync_request(*request, core));
  }
  // Replies and errors that arrive unasked are dropped; a SnapshotRequest is served by
  // handle_connection (serve_snapshot), which may answer it with several frames.
  return none;
}

namespace {

// The connection's admission, released when its task ends (before its socket closes).
struct Admitted {
  NodeCore& core;
  uint64_t ticket;
  bool peer = false;
  ~Admitted() { core.slots.release(ticket); }

  // A frame from a known node makes this a peer's connection: it leaves the anonymous caps.
  void note_sender(const std::optional<net::NodeId>& id) {
    if (peer || !id || !core.membership->knows(*id)) return;
    core.slots.promote(ticket);
    peer = true;
  }
};

}  // namespace

asio::awaitable<void> handle_connection(net::Tcp::socket socket, SocketAddr remote, uint64_t ticket,
                                        std::shared_ptr<NodeCore> core) {
  Admitted admitted{*core, ticket};
  for (;;) {
    auto received = co_await net::within(core->config.read_timeout, net::receive_message(socket));
    if (!received || !*received) co_return;  // closed, idle, late, malformed or oversized: end quietly
    Message message = std::move(**received);
    const auto sender = net::message_sender(message);
    if (auto* request = std::get_if<net::SnapshotRequest>(&message)) {
      admitted.note_sender(sender);
      auto served = co_await serve_snapshot(socket, *core, request->stream);
      if (!served) {
        connection_error(served.error(), log::Level::kDebug);
        co_return;
      }
      continue;
    }
    // Noted after handling: a Join is what makes its sender known.
    auto handled = handle_message(std::move(message), *core, remote);
    admitted.note_sender(sender);
    if (!handled) {
      connection_error(handled.error());
      co_return;
    }
    if (!*handled) continue;
    const Message& reply = **handled;
    auto sent = co_await net::within(core->config.reply_timeout, net::send_message(socket, reply));
    if (!sent) co_return;
    if (!*sent) {
      connection_error(sent->error(), log::Level::kDebug);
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
      const uint64_t ticket = core->slots.admit(accepted->remote.address(), accepted->socket.native_handle());
      if (ticket == 0) continue;  // the socket closes here
      runtime::spawn(handle_connection(std::move(accepted->socket), accepted->remote, ticket, core));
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
