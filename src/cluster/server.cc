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

// Answered once the version is durable here; the acknowledgement names the received write id
// whatever the rule decided, since the version is then kept (current or in history) or was already
// known or superseded.
asio::awaitable<Result<std::optional<Message>>> on_write_event(net::WriteEvent event, std::shared_ptr<NodeCore> core) {
  std::string write_id = event.value.write_id;
  auto taken = co_await core->replicas->take(event.key, std::move(event.value));
  if (!taken) co_return fail(taken.error());
  if (taken->concurrent) {
    const std::string& existing = taken->superseded_by ? *taken->superseded_by
                                  : taken->version.previous_version ? *taken->version.previous_version
                                                                    : taken->version.write_id;
    log::event(log::Target::kCluster, log::Level::kWarn,
               "Concurrent write conflict for " + fullkey_debug(event.key) + ": existing=" + escape_peer_text(existing) +
                   ", incoming=" + escape_peer_text(write_id) + ". Merging...");
  }
  co_return std::optional<Message>(net::WriteAck{core->node_id, std::move(event.key), std::move(write_id)});
}

}  // namespace

asio::awaitable<Result<std::optional<Message>>> handle_message(Message message, std::shared_ptr<NodeCore> core_ptr,
                                                               SocketAddr remote) {
  if (auto* event = std::get_if<net::WriteEvent>(&message)) co_return co_await on_write_event(std::move(*event), core_ptr);
  NodeCore& core = *core_ptr;
  Membership& membership = *core.membership;
  const std::optional<Message> none;
  if (auto* join = std::get_if<net::Join>(&message)) {
    const Timestamp now = Timestamp::now();
    membership.upsert_peer({join->node_id, reachable(join->address, remote), now, now, PeerStatus::kUnknown});
    co_return std::optional<Message>(net::JoinAck{core.node_id, membership.list_peers()});
  }
  if (auto* announce = std::get_if<net::Announce>(&message)) {
    const Timestamp first_seen = Timestamp::now();
    const Timestamp last_seen = Timestamp::now();
    net::PeerInfo sender{announce->node_id, reachable(announce->address, remote), first_seen, last_seen,
                         PeerStatus::kHealthy};
    // A peer that is new here or comes back (a restart, a healed cut) may hold writes this node
    // missed: catch up at once rather than at the next anti-entropy pass.
    if (membership.upsert_peer(sender) != PeerStatus::kHealthy) {
      runtime::spawn(anti_entropy_with_peer(core_ptr, std::move(sender)));
    }
    for (auto& peer : announce->peers) {
      if (peer.node_id != core.node_id) membership.upsert_peer(std::move(peer));
    }
    co_return none;
  }
  if (auto* ping = std::get_if<net::Ping>(&message)) {
    mark_seen(membership, ping->node_id);
    co_return std::optional<Message>(net::Pong{core.node_id});
  }
  if (auto* pong = std::get_if<net::Pong>(&message)) {
    mark_seen(membership, pong->node_id);
    co_return none;
  }
  if (std::holds_alternative<net::SnapshotRequest>(message)) {
    Snapshot snapshot = core.storage->export_snapshot();
    net::SnapshotResponse response{core.node_id, {}, {}};
    response.current_state.reserve(snapshot.current.size());
    for (auto& entry : snapshot.current) response.current_state.emplace_back(entry.first, std::move(entry.second));
    response.history_log.reserve(snapshot.history.size());
    for (auto& entry : snapshot.history) response.history_log.emplace_back(entry.first, std::move(entry.second));
    co_return std::optional<Message>(std::move(response));
  }
  if (auto* request = std::get_if<net::SyncRequest>(&message)) {
    co_return std::optional<Message>(sync_response(*request, core));
  }
  co_return none;  // replies and errors that arrive unasked are dropped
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
    auto handled = co_await handle_message(std::move(**received), core, remote);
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
