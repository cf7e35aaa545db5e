// Write replication: each local write is encoded once and queued for every known peer
// (ReplicationQueues); a peer's senders deliver its queue, each attempt over a kept connection to
// where the peer is dialled now (a new one when none is idle), the acknowledgement checked against
// the peer's id, the key and the write id. Connect and send have `replication_timeout`, the wait for
// the acknowledgement `ack_timeout`; at most `max_peer_connections` senders per peer. What a peer
// was not sent (past its queue's bound) or never acknowledged is owed to it, and a pass brings it
// once the queue has drained. A write the peer refuses (an Error answer) is not tried again but
// owed, and told once per spell; only a pass the peer refuses nothing of counts as bringing it.
// A stop waits (`stop_flush_timeout`) for the queues of the peers that answer.
#include <algorithm>

#include "cluster/cluster_node.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

namespace {

enum class Attempt { kAcknowledged, kFailed, kUnreachable, kRefused };

void debug(const std::string& text) { log::event(log::Target::kCluster, log::Level::kDebug, text); }

// `cause` receives what made an unreachable attempt fail.
asio::awaitable<Attempt> attempt_write(NodeCore& core, const net::NodeId& peer, const net::SocketAddr& address,
                                       const QueuedWrite& write, std::string& cause) {
  const std::string who = peer.short_text();
  auto outcome = co_await exchange(core.links, address, *write.body, true, core.config.replication_timeout,
                                   core.config.ack_timeout);
  if (auto* failure = std::get_if<ExchangeFailure>(&outcome)) {
    const std::string error = escape_peer_text(failure->error.display());
    switch (failure->stage) {
      case ExchangeFailure::kConnect: cause = "Failed to connect to " + who + ": " + error; break;
      case ExchangeFailure::kSend: cause = "Failed to send write to " + who + ": " + error; break;
      case ExchangeFailure::kTimeout: cause = "Timeout waiting for ACK from " + who; break;
      case ExchangeFailure::kReceive: cause = "Failed to receive ACK from " + who + ": " + error; break;
    }
    debug(cause);
    co_return Attempt::kUnreachable;
  }
  auto& reply = *std::get<std::optional<net::Message>>(outcome);
  if (auto* error = std::get_if<net::ErrorMessage>(&reply)) {
    // The peer answered and would not take the write: trying again soon would only be refused again.
    // An Error names no node, so it does not show the peer is back (its health check does).
    cause = escape_peer_text(error->message);
    debug("Write " + escape_peer_text(write.write_id) + " refused by " + who + ": " + cause);
    co_return Attempt::kRefused;
  }
  if (auto answered = foreign_answer(core, peer, reply)) {
    cause = "Failed to reach " + who + ": " + *answered;
    debug(cause);
    co_return Attempt::kUnreachable;
  }
  core.reach.reachable(peer);
  if (auto* ack = std::get_if<net::WriteAck>(&reply)) {
    if (ack->key == write.key && ack->version_id == write.write_id) {
      log::event(log::Target::kCluster, log::Level::kTrace, "Received ACK from " + who + " for " + write.write_id);
      co_return Attempt::kAcknowledged;
    }
    co_return Attempt::kFailed;  // another key or version: silently a failed attempt
  }
  debug("Unexpected response from " + who);
  co_return Attempt::kFailed;
}

// True when the peer acknowledged the write. Each attempt dials the peer where the table has it
// now: a peer restarted on another port gets the writes queued before it moved.
asio::awaitable<bool> deliver(NodeCore& core, const net::NodeId& peer, const QueuedWrite& write) {
  const int max_attempts = core.config.replication_attempts;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  Attempt last = Attempt::kFailed;
  std::string cause;
  PeerReach::Clock::time_point began{};
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    began = PeerReach::Clock::now();  // before the address is read: a drop after it is seen as later
    const auto address = core.membership->address_of(peer);
    if (!address) {
      debug("Dropped a write to " + peer.short_text() + ": it left the peer table");
      co_return false;
    }
    last = co_await attempt_write(core, peer, *address, write, cause);
    if (last == Attempt::kAcknowledged) co_return true;
    if (last == Attempt::kRefused) {
      tell_refused(core, peer, cause);
      co_return false;
    }
    if (attempt < max_attempts) {
      pause.expires_after(core.config.retry_backoff * attempt);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  // One line per write is for debugging; the operator hears once that the peer is down, and once
  // that it is back with the count of writes it missed (PeerReach).
  debug("Failed to broadcast write to " + peer.short_text() + " after " + std::to_string(max_attempts) + " attempts");
  if (last == Attempt::kUnreachable) core.reach.missed_write(peer, cause, began);
  co_return false;
}

// The pass that brings a peer what it is owed. A peer that is down is left to the pass that runs
// when it answers again; after a failed pass the next drain waits an anti-entropy period.
asio::awaitable<void> repair(std::shared_ptr<NodeCore> core, net::NodeId peer, std::shared_ptr<PeerQueue> queue) {
  auto retry_after = PeerQueue::Clock::now();
  const auto address = core->membership->address_of(peer);
  if (address && !core->reach.down(peer)) {
    const Timestamp now = Timestamp::now();
    const bool ran = co_await anti_entropy_with_peer(core, {peer, *address, now, now, net::PeerStatus::kHealthy});
    if (!ran) retry_after = PeerQueue::Clock::now() + core->config.anti_entropy_interval;
  }
  queue->repair_ended(retry_after);
}

std::string peer_counts(const std::vector<std::pair<net::NodeId, uint64_t>>& counts) {
  std::string out;
  for (const auto& [peer, n] : counts) {
    if (!out.empty()) out += ", ";
    out += peer.short_text() + ": " + std::to_string(n);
  }
  return out;
}

}  // namespace

asio::awaitable<void> send_queued_writes(std::shared_ptr<NodeCore> core, net::NodeId peer,
                                         std::shared_ptr<PeerQueue> queue) {
  for (;;) {
    bool repair_due = false;
    auto write = queue->take(repair_due);
    if (!write) {
      if (repair_due) co_await repair(core, peer, queue);
      co_return;
    }
    bool delivered = false;
    try {
      delivered = co_await deliver(*core, peer, *write);
    } catch (const std::exception& e) {
      debug("Failed to send a write to " + peer.short_text() + ": " + e.what());
    }
    queue->finish(delivered, write->bytes());
  }
}

void ClusterNode::replicate(std::shared_ptr<ClusterNode> node, FullKey key, VersionedValue version) {
  node->core_->handing_over.fetch_add(1);
  runtime::spawn([](std::shared_ptr<ClusterNode> node, FullKey key, VersionedValue version) -> asio::awaitable<void> {
    struct Handed {
      NodeCore& core;
      ~Handed() { core.handing_over.fetch_sub(1); }
    } handed{*node->core_};
    log::event(log::Target::kCore, log::Level::kTrace, "Broadcasting write to cluster");
    node->broadcast_write(key, version);
    co_return;
  }(std::move(node), std::move(key), std::move(version)));
}

void ClusterNode::broadcast_write(const FullKey& key, const VersionedValue& version) {
  auto peers = core_->membership->list_peers();
  if (peers.empty()) return;
  // Encoded once for every peer and attempt. A version that does not travel by the rule every path
  // keeps (its body alone may fit, a little more than anti-entropy's or the join's would) is sent
  // to no one, and said once: sending it would leave it on part of the cluster.
  auto body = net::encode_message(net::WriteEvent{core_->node_id, key, version});
  if (!body) {
    log::event(log::Target::kCluster, log::Level::kError,
               "Failed to encode write of " + fullkey_debug(key) + ": " + body.error().display());
    return;
  }
  const size_t key_text = net::key_text_bytes(key);
  const size_t lone = net::lone_version_bytes(key_text, net::version_text_in_write_event(body->size(), key_text));
  if (!version_travels(lone)) {
    core_->oversized.passed_over(key, version.write_id, lone);
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(*body));
  for (const auto& peer : peers) {
    auto queue = core_->queues.of(peer.node_id, peers);
    auto offered = queue->offer({shared, version.write_id, key});
    if (offered.overflow_began) {
      log::event(log::Target::kCluster, log::Level::kWarn,
                 "Peer " + peer.node_id.short_text() + " is " + std::to_string(offered.writes) + " writes (" +
                     std::to_string(offered.bytes) +
                     " bytes) behind, the most queued for one peer: no more writes are queued for it until it "
                     "has caught up, and anti-entropy then brings it those it was not sent");
    }
    if (offered.start_sender) runtime::spawn(send_queued_writes(core_, peer.node_id, queue));
  }
}

ReplicationBacklog ClusterNode::replication_backlog() const {
  ReplicationBacklog total;
  for (const auto& [peer, queue] : core_->queues.all()) {
    const auto one = queue->backlog();
    total.queued += one.queued;
    total.bytes += one.bytes;
    total.owed += one.owed;
    total.repairing = total.repairing || one.repairing;
  }
  return total;
}

// Each refused write is owed, so the peer gets it from anti-entropy once the cause is gone; a pass
// that the peer refuses in part brings it nothing it can be said to hold, and the repair that
// asked for it waits an anti-entropy period before the next.
void tell_refused(NodeCore& core, const net::NodeId& peer, std::string_view cause) {
  if (!core.refused_by.refused(peer)) {
    debug("Peer " + peer.short_text() + " refused writes: " + std::string(cause));
    return;
  }
  log::event(log::Target::kCluster, log::Level::kWarn,
             "Peer " + peer.short_text() + " refuses writes from this node: " + std::string(cause) +
                 "; they stay owed to it and anti-entropy offers them again until it takes them (further refusals "
                 "are logged at DEBUG)");
}

std::optional<std::string> foreign_answer(const NodeCore& core, const net::NodeId& peer, const net::Message& reply) {
  const auto answered = net::message_sender(reply);
  if (answered == peer) return std::nullopt;
  if (!answered) return "its address answered with " + std::string(net::message_name(reply)) + ", which names no node";
  if (*answered == core.node_id) {
    return "its address answers with this node's own id (a frame handed back: a connect to a port nothing "
           "listens on can meet itself)";
  }
  return "another node (" + answered->short_text() + ") answers at its address";
}

uint64_t owed_writes(NodeCore& core, const net::NodeId& peer) {
  auto queue = core.queues.find(peer);
  return queue ? queue->owed() : 0;
}

void brought_level(NodeCore& core, const net::NodeId& peer, uint64_t covered, uint64_t brought,
                   PeerRefusals::Clock::time_point began) {
  const bool refusals_ended = core.refused_by.ended(peer, began).has_value();
  auto queue = core.queues.find(peer);
  if (const auto total = queue ? queue->brought_level(covered, brought) : std::nullopt) {
    // What this node's passes brought, not what was owed: the writes made while the peer was out of
    // the table were never owed, and another node, or the peer's own passes, may have brought it
    // owed ones first. So it is some of what the peer lacked, not all: several writers' counts add
    // up to at most that.
    const std::string who = "Peer " + peer.short_text() + " is level again: ";
    log::event(log::Target::kCluster, log::Level::kInfo,
               *total == 0 ? who + "it already held every write this node had not delivered"
                           : who + "anti-entropy brought it " + std::to_string(*total) +
                                 (*total == 1 ? " write" : " writes") + " it lacked");
  } else if (refusals_ended) {
    log::event(log::Target::kCluster, log::Level::kInfo,
               "Peer " + peer.short_text() + " takes writes from this node again");
  }
}

void brought_some(NodeCore& core, const net::NodeId& peer, uint64_t brought) {
  if (brought == 0) return;
  if (auto queue = core.queues.find(peer)) queue->brought_some(brought);
}

asio::awaitable<uint64_t> flush_replication(std::shared_ptr<NodeCore> core) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + core->config.stop_flush_timeout;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::vector<net::NodeId> repaired;  // a stop asks each peer for one pass at most
  for (;;) {
    bool busy = core->handing_over.load() > 0;
    for (const auto& [peer, queue] : core->queues.all()) {
      // A peer that is down or gone is not waited for: its writes count as undelivered.
      if (!core->membership->knows(peer) || core->reach.down(peer)) continue;
      if (!queue->idle()) {
        busy = true;
      } else if (queue->owed() > 0 && core->syncing(peer)) {
        // A pass under way (a repair that found one running follows it) may bring them: its end
        // tells, and the repair below runs only for what it did not.
        busy = true;
      } else if (std::find(repaired.begin(), repaired.end(), peer) == repaired.end() && queue->claim_repair()) {
        // Owed writes (past the bound, or never acknowledged): a pass brings them now.
        repaired.push_back(peer);
        busy = true;
        runtime::spawn(repair(core, peer, queue));
      }
    }
    if (!busy || Clock::now() >= deadline) break;
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  const uint64_t unqueued = core->handing_over.load();
  std::vector<std::pair<net::NodeId, uint64_t>> lacking;
  uint64_t total = 0;
  for (const auto& peer : core->membership->list_peers()) {
    auto queue = core->queues.find(peer.node_id);
    const auto backlog = queue ? queue->backlog() : ReplicationBacklog{};
    const uint64_t n = backlog.queued + backlog.owed + unqueued;
    if (n == 0) continue;
    lacking.emplace_back(peer.node_id, n);
    total += n;
  }
  if (total > 0) {
    log::event(log::Target::kCluster, log::Level::kWarn,
               "Stopped with " + std::to_string(total) + (total == 1 ? " write" : " writes") +
                   " not delivered to peers (" + peer_counts(lacking) + ")");
  }
  co_return total;
}

}  // namespace vessik
