// The serving side of a node: the accept loop, one task per accepted connection, and what a
// received message does to the store and the peer table.
// Bounds: a connection is served one frame at a time (each reply is sent before the next frame is
// read) for as long as its peer keeps it; each complete frame must arrive within `read_timeout`
// (so an idle or trickling connection is closed) and each reply leave within `reply_timeout`.
// Which connections are served at all is ConnectionSlots' decision (later ones are closed at once).
// A stop closes the listener and every connection, and handles no frame read after it.

#include "cluster/cluster_node.h"
#include "runtime/runtime.h"
#include "types/clock_bound.h"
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

void mark_seen(NodeCore& core, const net::NodeId& id) {
  core.membership->update_peer_status(id, PeerStatus::kHealthy);
  core.reach.reachable(id);
}

// A write this node did not take is answered with an Error naming why, on a connection that stays
// open: the writer then hears a refusal, not a peer that went away. Told once per spell of the
// writer's, whether the store refused the version (stamped too far ahead, an impossible clock or id)
// or this node could not take it (its disk filled: every later write fails alike). A version under
// a write id with a colon says nothing of the writer's other writes: it is told as such.
Message not_taken(NodeCore& core, const net::NodeId& writer, const std::string& write_id, const DatabaseError& error) {
  const std::string cause = error.display();
  log::event(
      log::Target::kCluster, log::Level::kDebug,
      "Refused write " + escape_peer_text(write_id) + " from " + writer.short_text() + ": " + escape_peer_text(cause));
  if (may_name_key_node(write_id) && error.kind() == DatabaseError::Kind::kInvalidData) {
    tell_refused_ids(core, writer, Refused{1, cause});
  } else {
    tell_refusing(core, writer, cause);
  }
  return net::ErrorMessage{cause};
}

// Answered once the version is durable here; the acknowledgement names the received write id
// whatever the rule decided, since the version is then kept (current or in history) or was already
// known or superseded. Only a version stored here ends a spell of refusals, and only one tried after
// the last refusal (the stamp is drawn before the store sees it).
asio::awaitable<Result<std::optional<Message>>> on_write_event(net::WriteEvent event, std::shared_ptr<NodeCore> core) {
  std::string write_id = event.value.write_id;
  const uint64_t tried = core->try_stamp();
  auto taken = co_await core->replicas->take(event.key, std::move(event.value));
  // A stopped node answers no one: the writer tries again, and reaches the node started next.
  if (!taken && core->stopping) co_return std::optional<Message>();
  if (!taken) co_return std::optional<Message>(not_taken(*core, event.node_id, write_id, taken.error()));
  if (taken->kind == ReplicaOutcome::Kind::kApplied || taken->kind == ReplicaOutcome::Kind::kKept)
    tell_taking(*core, event.node_id, tried);
  if (taken->concurrent) {
    const std::string& existing = taken->superseded_by              ? *taken->superseded_by
                                  : taken->version.previous_version ? *taken->version.previous_version
                                                                    : taken->version.write_id;
    // Resolved by the rule every node applies alike: routine, not the operator's concern.
    log::event(log::Target::kCluster, log::Level::kDebug,
               "Concurrent write conflict for " + fullkey_debug(event.key) + ": existing=" +
                   escape_peer_text(existing) + ", incoming=" + escape_peer_text(write_id) + ". Merging...");
  }
  co_return std::optional<Message>(net::WriteAck{core->node_id, std::move(event.key), std::move(write_id)});
}

}  // namespace

void tell_refusing(NodeCore& core, const net::NodeId& writer, std::string_view cause, uint64_t count) {
  // Read once the refusal happened: every write tried since draws a greater stamp.
  if (!core.refused_writers.refused(writer, count, core.writes_tried.load())) return;  // told at DEBUG by the caller
  log::event(log::Target::kCluster, log::Level::kWarn,
             "Refusing writes from " + writer.short_text() + ": " + escape_peer_text(cause) +
                 " (the writer is told; further refusals of its writes are logged at DEBUG until this node "
                 "takes one)");
}

void tell_taking(NodeCore& core, const net::NodeId& writer, uint64_t tried) {
  if (auto refused = core.refused_writers.stored(writer, tried)) {
    log::event(log::Target::kCluster, log::Level::kInfo,
               "Taking writes from " + writer.short_text() + " again, after refusing " + std::to_string(*refused) +
                   (*refused == 1 ? " write" : " writes"));
  }
}

asio::awaitable<Result<std::optional<Message>>> handle_message(Message message, std::shared_ptr<NodeCore> core_ptr,
                                                               SocketAddr remote) {
  if (auto* event = std::get_if<net::WriteEvent>(&message))
    co_return co_await on_write_event(std::move(*event), core_ptr);
  NodeCore& core = *core_ptr;
  Membership& membership = *core.membership;
  const std::optional<Message> none;
  if (auto* join = std::get_if<net::Join>(&message)) {
    const Timestamp now = Timestamp::now();
    const SocketAddr address = reachable(join->address, remote);
    std::string refused;
    switch (membership.upsert_contact({join->node_id, address, now, now, PeerStatus::kUnknown})) {
      case Contact::kTaken: break;
      case Contact::kTableFull:
        refused = "the peer table is full (" + std::to_string(core.config.max_peers) + " peers)";
        break;
      case Contact::kOwnId:
        refused = "the joining node has this node's own id " + core.node_id.short_text() +
                  " (a node id belongs to one database directory: was this node's directory copied?)";
        break;
      case Contact::kOwnAddress:
        refused = "the joining node's address " + net::socket_addr_text(address) + " is this node's own";
        break;
    }
    if (!refused.empty()) co_return std::optional<Message>(net::ErrorMessage{"Join refused: " + refused});
    core.reach.reachable(join->node_id);  // a restarted peer rejoining
    co_return std::optional<Message>(net::JoinAck{core.node_id, membership.heard_peers()});
  }
  if (auto* announce = std::get_if<net::Announce>(&message)) {
    const Timestamp first_seen = Timestamp::now();
    const Timestamp last_seen = Timestamp::now();
    net::PeerInfo sender{announce->node_id, reachable(announce->address, remote), first_seen, last_seen,
                         PeerStatus::kHealthy};
    // A peer that is new here or comes back (a restart, a healed cut) may hold writes this node
    // missed: catch up at once rather than at the next anti-entropy pass.
    const bool back = membership.status_of(sender.node_id) != PeerStatus::kHealthy;
    core.reach.reachable(sender.node_id);
    if (membership.upsert_contact(sender) == Contact::kTaken && back) {
      runtime::spawn(anti_entropy_with_peer(core_ptr, std::move(sender)));
    }
    // Hearsay: the table skips this node's own id and address, bounds itself and clamps the times.
    for (auto& peer : announce->peers) membership.upsert_peer(std::move(peer));
    co_return none;
  }
  if (auto* ping = std::get_if<net::Ping>(&message)) {
    mark_seen(core, ping->node_id);
    co_return std::optional<Message>(net::Pong{core.node_id});
  }
  if (auto* pong = std::get_if<net::Pong>(&message)) {
    mark_seen(core, pong->node_id);
    co_return none;
  }
  // Replies and errors that arrive unasked are dropped; a SnapshotRequest is served by
  // handle_connection (serve_snapshot), which may answer it with several frames, and the
  // anti-entropy frames by serve_sync, with the connection's summary of the store.
  co_return none;
}

namespace {

// The connection's admission, released when its task ends (before its socket closes), and the
// join it carries: a joiner takes the snapshot on the connection of its Join and closes it after.
struct Admitted {
  NodeCore& core;
  uint64_t ticket;
  bool peer = false;
  std::optional<net::NodeId> joining;
  ~Admitted() {
    if (joining) core.membership->end_join(*joining);
    core.slots.release(ticket);
  }

  void note_join(const net::NodeId& id) {
    if (joining) return;
    core.membership->begin_join(id);
    joining = id;
  }

  // A frame from a known node makes this a peer's connection: it leaves the anonymous caps.
  void note_sender(const std::optional<net::NodeId>& id) {
    if (peer || !id || !core.membership->knows(*id)) return;
    core.slots.promote(ticket);
    peer = true;
  }
};

// A whole frame that does not read as a message is answered with an Error saying why before the
// connection closes: the sender (a writer whose version this node will not hold, a peer of another
// build) then hears a refusal, not a peer that went away. Every build reads an Error answer as a
// refusal: the writer keeps the write owed, a pass fails naming it.
asio::awaitable<void> refuse_frame(net::Tcp::socket& socket, NodeCore& core, const SocketAddr& remote,
                                   const DatabaseError& error) {
  if (is_clock_limit_error(error)) {
    // A peer that runs wild or a stranger probing the port: worth an operator's look.
    log::event(log::Target::kCluster, log::Level::kWarn,
               "Refused a message from " + net::socket_addr_text(remote) + ": " + escape_peer_text(error.display()));
  }
  const Message refusal = net::ErrorMessage{error.display()};
  (void)co_await net::within(core.config.reply_timeout, net::send_message(socket, refusal));
}

}  // namespace

asio::awaitable<void> handle_connection(net::Tcp::socket socket, SocketAddr remote, uint64_t ticket,
                                        std::shared_ptr<NodeCore> core) {
  Admitted admitted{*core, ticket, false, std::nullopt};
  SummaryHold serving;
  for (;;) {
    auto received = co_await net::within(core->config.read_timeout, net::receive_message(socket));
    if (received && !*received && received->error().kind() == DatabaseError::Kind::kSerializationFailed) {
      co_await refuse_frame(socket, *core, remote, received->error());
      co_return;
    }
    if (!received || !*received) co_return;  // closed, idle, late or oversized: end quietly
    // A frame that was on its way when the node stopped: a stopped node answers no one.
    if (!core->slots.serving()) co_return;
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
    if (std::holds_alternative<net::SyncDigests>(message) || std::holds_alternative<net::SyncKeys>(message) ||
        std::holds_alternative<net::SyncDelta>(message) || std::holds_alternative<net::SyncRequest>(message)) {
      admitted.note_sender(sender);
      auto reply = co_await serve_sync(message, *core, serving);
      // The node stopped meanwhile: what it took of the frame may be cut short, and it answers no one.
      if (core->stopping) co_return;
      auto body = reply ? net::encode_message(*reply) : Result<std::string>(std::string());
      if (!body || body->empty()) co_return;
      if (body->size() > net::kMaxMessageSize) {
        connection_error(net::message_too_large(body->size()));
        co_return;
      }
      core->sync_frame_sent(body->size());
      auto sent = co_await net::within(core->config.reply_timeout, net::send_frame(socket, *body));
      if (!sent) co_return;
      if (!*sent) {
        connection_error(sent->error(), log::Level::kDebug);
        co_return;
      }
      continue;
    }
    // Noted after handling: a Join is what makes its sender known.
    const bool join = std::holds_alternative<net::Join>(message);
    auto handled = co_await handle_message(std::move(message), core, remote);
    admitted.note_sender(sender);
    if (!handled) {
      connection_error(handled.error());
      co_return;
    }
    if (!*handled) continue;
    const Message& reply = **handled;
    if (join && sender && std::holds_alternative<net::JoinAck>(reply)) admitted.note_join(*sender);
    auto sent = co_await net::within(core->config.reply_timeout, net::send_message(socket, reply));
    if (!sent) co_return;
    if (!*sent) {
      connection_error(sent->error(), log::Level::kDebug);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(net::Tcp::acceptor listener, std::shared_ptr<NodeCore> core,
                                  runtime::ShutdownReceiver stop, runtime::ShutdownSender ended) {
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
  ended.close();  // the port is free: a node started next may bind it
}

}  // namespace vessik
