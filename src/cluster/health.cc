// Health checks with the quorum state, and gossip. Checks and gossip go over the kept connections
// to the peer (PeerLinks) and must finish within their deadline (the check within its interval,
// gossip within `gossip_timeout`), so a peer that accepts and never answers leaves nothing behind.
// A check answered by another node id replaces the entry: the address has a new owner.
// The health pass also tells the operator of every peer it drops (a check begun before the drop
// then tells nothing more) and of a node left knowing no peer (and once it knows one again), checks
// the dropped and remembered peers that are due to be tried again (one that answers is taken back
// and the two exchange what each missed), and tries again a write of the node's peer book that
// failed (the table itself tells the book of each change). Gossip spreads only the peers this
// node heard from.
#include <algorithm>
#include <unordered_set>

#include "cluster/cluster_node.h"
#include "runtime/interval.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

namespace {

// `began`: when the pass spawned the check, which is before any drop that pass makes.
asio::awaitable<void> check_peer_health(std::shared_ptr<NodeCore> core, net::PeerInfo peer,
                                        PeerReach::Clock::time_point began) {
  const auto limit = core->config.health_check_interval;
  auto ping = net::encode_message(net::Ping{core->node_id});
  if (!ping) co_return;
  auto outcome = co_await exchange(core->links, peer.address, *ping, true, limit, limit);
  auto* reply = std::get_if<std::optional<net::Message>>(&outcome);
  if (!reply) {
    // A joiner serves nobody until it has taken this node's snapshot: silence is no outage then.
    if (core->membership->joining(peer.node_id)) co_return;
    core->membership->update_peer_status(peer.node_id, net::PeerStatus::kUnreachable);
    core->reach.failed_check(
        peer.node_id, "health check failed: " + escape_peer_text(std::get<ExchangeFailure>(outcome).error.display()),
        began);
    co_return;
  }
  // A reply that names no node, or this node's own Ping handed back (a connect to a port nothing
  // listens on can meet itself), is no answer: the peer is not there.
  auto answered = net::message_sender(**reply);
  if (!answered || (*answered == core->node_id && !std::holds_alternative<net::Pong>(**reply))) {
    core->membership->update_peer_status(peer.node_id, net::PeerStatus::kUnreachable);
    core->reach.failed_check(peer.node_id, "health check failed: " + *foreign_answer(*core, peer.node_id, **reply),
                             began);
    co_return;
  }
  // Any other reply counts, but one from another node means the address now belongs to that node
  // (the peer restarted under a new id, or this node's own listener answered): the entry is a ghost.
  if (*answered != peer.node_id) {
    core->membership->replace_peer(peer.node_id, peer.address, *answered);
    // A node restarted at the address: it knows no one yet and may hold writes nobody received
    // (and lacks those made while it was down), so the two exchange what they hold at once.
    if (*answered != core->node_id && core->membership->knows(*answered)) {
      const Timestamp now = Timestamp::now();
      co_await anti_entropy_with_peer(core, {*answered, peer.address, now, now, net::PeerStatus::kHealthy});
    }
    co_return;
  }
  // Back from a cut or a restart, or heard of from others and answering for the first time: either
  // may hold writes the other missed meanwhile.
  const bool back = core->membership->update_peer_status(peer.node_id, net::PeerStatus::kHealthy);
  core->reach.reachable(peer.node_id);
  if (back || core->first_contact(peer.node_id)) {
    peer.status = net::PeerStatus::kHealthy;
    co_await anti_entropy_with_peer(core, std::move(peer));
  }
}

// This node's Announce: its address and the peers it heard from; null when it does not encode.
std::shared_ptr<const std::string> announcement(const NodeCore& core, const net::SocketAddr& announced) {
  auto body = net::encode_message(net::Announce{core.node_id, announced, core.membership->heard_peers()});
  if (!body) return nullptr;
  return std::make_shared<const std::string>(std::move(*body));
}

asio::awaitable<void> gossip_to_peer(std::shared_ptr<NodeCore> core, net::SocketAddr address,
                                     std::shared_ptr<const std::string> body) {
  const auto limit = core->config.gossip_timeout;
  (void)co_await exchange(core->links, address, *body, false, limit, limit);
}

std::string peer_text(const KnownPeer& peer) {
  return peer.node_id.short_text() + " at " + net::socket_addr_text(peer.address);
}

// A dropped or remembered peer due to be tried again. One that answers under its id is taken back:
// it hears of this node at once (it may have dropped this node too, and nobody else may tell it),
// and the two exchange what each missed. Another node answering there means the peer is not to be
// found there.
asio::awaitable<void> retry_dropped_peer(std::shared_ptr<NodeCore> core, KnownPeer peer) {
  const auto limit = core->config.health_check_interval;
  auto ping = net::encode_message(net::Ping{core->node_id});
  if (!ping) co_return;
  auto outcome = co_await exchange(core->links, peer.address, *ping, true, limit, limit);
  auto* reply = std::get_if<std::optional<net::Message>>(&outcome);
  if (!reply) co_return;  // still silent: tried again later
  auto answered = net::message_sender(**reply);
  // Nobody answered as a node (a frame handed back, an Error): as silent as before.
  if (!answered || (*answered == core->node_id && !std::holds_alternative<net::Pong>(**reply))) co_return;
  if (*answered != peer.node_id) {
    core->membership->forget_dropped(peer.node_id, peer.address);
    log::event(log::Target::kCluster, log::Level::kInfo,
               "Forgot dropped peer " + peer_text(peer) + ": another node answers at its address");
    co_return;
  }
  const Revived revived = core->membership->revive(peer);
  if (revived == Revived::kNo) co_return;
  // Only a drop was told to the operator; a peer known from before a restart is simply found.
  if (revived == Revived::kDropped) {
    log::event(log::Target::kCluster, log::Level::kWarn,
               "Dropped peer " + peer_text(peer) + " answers again: taken back, and the two exchange what each missed");
  } else {
    log::event(
        log::Target::kCluster, log::Level::kInfo,
        "Found peer " + peer_text(peer) + " that this node knew before it stopped: the two exchange what each missed");
  }
  core->reach.reachable(peer.node_id);
  if (auto own = core->membership->own_address()) {
    if (auto body = announcement(*core, *own)) runtime::spawn(gossip_to_peer(core, peer.address, std::move(body)));
  }
  const Timestamp now = Timestamp::now();
  co_await anti_entropy_with_peer(core, {peer.node_id, peer.address, now, now, net::PeerStatus::kHealthy});
}

// The periodic shape of the node's loops: a pass at once, then one per period, until stopped.
template <class Pass>
asio::awaitable<void> every(net::Duration period, runtime::ShutdownReceiver& stop, Pass pass) {
  auto timer = runtime::new_interval(period);
  for (;;) {
    auto woke = co_await runtime::select_tick_or_shutdown(timer, stop);
    if (woke == runtime::Wake::kShutdown) co_return;
    pass();
  }
}

std::string duration_text(net::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  auto in = [&](int64_t unit, const char* one, const char* many) {
    return std::to_string(ms / unit) + (ms == unit ? one : many);
  };
  if (ms >= kDay && ms % kDay == 0) return in(kDay, " day", " days");
  if (ms >= kHour && ms % kHour == 0) return in(kHour, " hour", " hours");
  if (ms >= 2 * kMinute && ms % kMinute == 0) return in(kMinute, " min", " min");
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void warn(const std::string& text) { log::event(log::Target::kCluster, log::Level::kWarn, text); }

// The wall-clock time at the steady clock's `t`, to the second.
std::string wall_time_of(std::chrono::steady_clock::time_point t) {
  const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::steady_clock::now());
  const auto now = Timestamp::now().unix_nanos().value_or(0);
  return Timestamp{Timestamp::from_unix_nanos(now + ahead.count()).seconds, 0}.to_rfc3339_z();
}

// Dropped peers that ever were more than hearsay are the operator's concern: from now on this
// node's writes do not reach them until they answer one of the checks that keep trying them.
void tell_dropped(NodeCore& core, const std::vector<DroppedPeer>& dropped) {
  const ClusterConfig& config = core.config;
  for (const auto& peer : dropped) {
    core.reach.left(peer.info.node_id);
    std::string text = "Dropped peer " + peer.info.node_id.short_text() + " at " +
                       net::socket_addr_text(peer.info.address) + ": no answer for " +
                       duration_text(config.stale_peer_timeout) + "; this node's writes no longer go to it";
    if (peer.known) {
      const auto first = std::min(config.stale_peer_timeout, config.dropped_peer_retry_cap);
      text += " until it answers again: it is tried again in " + duration_text(first) +
              ", then less often (at least every " + duration_text(config.dropped_peer_retry_cap) + ") for " +
              duration_text(config.dropped_peer_retry_for) + " after its last answer";
    }
    log::event(log::Target::kCluster, peer.known ? log::Level::kWarn : log::Level::kDebug, text);
  }
}

void retry_dropped(const std::shared_ptr<NodeCore>& core) {
  auto retries = core->membership->due_retries();
  for (const auto& peer : retries.given_up) {
    warn("Forgot peer " + peer_text(peer) + ": it has not answered for " +
         duration_text(core->config.dropped_peer_retry_for));
  }
  for (auto& peer : retries.due) runtime::spawn(retry_dropped_peer(core, std::move(peer)));
}

// What the time a lost peer is tried for counts from: its last answer, or this node's start for a
// peer known only from before it (its file names no answer time).
std::string tried_from(const LostPeers& lost) {
  if (lost.remembered == 0) return "after its last answer";
  if (lost.remembered == lost.count) return "after this node's start";
  return "after its last answer, or after this node's start for the " + std::to_string(lost.remembered) +
         " known only from before it";
}

std::string alone_text(const NodeCore& core) {
  std::string text = "This node knows no peer: its writes reach no other node until a peer joins it or it joins one";
  const LostPeers lost = core.membership->lost_peers();
  if (lost.count == 0) return text;
  // Peers remembered at the start share one end; the last of several ends otherwise.
  const bool one_end = lost.count == 1 || lost.remembered == lost.count;
  const std::string tried = " tried again for " + duration_text(core.config.dropped_peer_retry_for) + " " +
                            tried_from(lost) + " (" + (one_end ? "" : "the last ") + "until " +
                            wall_time_of(lost.tried_until) + ")";
  if (lost.count == 1) return text + ", or until the peer it lost answers again: that peer is" + tried;
  return text + ", or until one of the " + std::to_string(lost.count) + " peers it lost answers again: each is" + tried;
}

// Once per spell: a node that knows no peer some time after its start (or after losing its last
// one) accepts writes that no other node will hold; the spell's end is told once too.
void tell_alone(NodeCore& core, const std::vector<net::PeerInfo>& peers) {
  if (!peers.empty()) {
    if (!core.alone_told.exchange(false)) return;
    std::string named;
    for (const auto& peer : peers) {
      named += (named.empty() ? "" : ", ") + peer.node_id.short_text() + " at " + net::socket_addr_text(peer.address);
    }
    log::event(log::Target::kCluster, log::Level::kInfo,
               "This node knows a peer again (" + named + "): its writes reach other nodes again");
    return;
  }
  if (std::chrono::steady_clock::now() - core.started_at.load() < core.config.alone_warning_after) return;
  if (core.alone_told.exchange(true)) return;
  warn(alone_text(core));
}

}  // namespace

void health_pass(const std::shared_ptr<NodeCore>& core) {
  core->links.close_idle();
  // Before judging silence: a pass that comes late because this node did not run (paused, suspended)
  // must not blame its peers for that time, before its own checks could be answered.
  core->membership->note_health_pass(core->config.health_check_interval);
  const auto began = PeerReach::Clock::now();
  for (auto& peer : core->membership->list_peers()) runtime::spawn(check_peer_health(core, std::move(peer), began));
  tell_dropped(*core, core->membership->remove_stale_peers(core->config.stale_peer_timeout));
  retry_dropped(core);
  const auto peers = core->membership->list_peers();
  std::unordered_set<net::NodeId, net::NodeIdHash> known;
  for (const auto& peer : peers) known.insert(peer.node_id);
  core->reach.retain(known);
  core->refused_by.retain(known);
  core->refused_writers.retain(known);
  core->refused_ids.retain(known);
  core->retain_syncs(known);
  tell_alone(*core, peers);
  core->book.changed();  // the table tells of each change; this retries a write that failed
  const NodeState state = core->membership->node_state();
  const bool quorum = core->membership->has_quorum(core->config.quorum_size);
  if (state == NodeState::kNormal && !quorum) {
    log::event(
        log::Target::kCluster, log::Level::kWarn,
        "Lost quorum! Entering partitioned state (healthy peers < " + std::to_string(core->config.quorum_size) + ")");
    core->membership->set_node_state(NodeState::kPartitioned);
  } else if (state == NodeState::kPartitioned && quorum) {
    log::event(log::Target::kCluster, log::Level::kInfo, "Regained quorum! Entering recovery state");
    core->membership->set_node_state(NodeState::kRecovering);
  }
}

asio::awaitable<void> health_check_loop(std::shared_ptr<NodeCore> core, runtime::ShutdownReceiver stop) {
  co_await every(core->config.health_check_interval, stop, [&] { health_pass(core); });
}

asio::awaitable<void> gossip_loop(std::shared_ptr<NodeCore> core, net::SocketAddr announced,
                                  runtime::ShutdownReceiver stop) {
  co_await every(core->config.gossip_interval, stop, [&] {
    auto peers = core->membership->list_peers();
    if (peers.empty()) return;
    auto body = announcement(*core, announced);
    if (!body) return;
    for (const auto& peer : peers) runtime::spawn(gossip_to_peer(core, peer.address, body));
  });
}

asio::awaitable<void> anti_entropy_loop(std::shared_ptr<NodeCore> core, runtime::ShutdownReceiver stop) {
  co_await every(core->config.anti_entropy_interval, stop, [&] {
    std::vector<net::PeerInfo> healthy;
    for (auto& peer : core->membership->list_peers()) {
      if (peer.status == net::PeerStatus::kHealthy) healthy.push_back(std::move(peer));
    }
    if (healthy.empty()) return;
    log::event(log::Target::kCluster, log::Level::kTrace,
               "Running anti-entropy with " + std::to_string(healthy.size()) + " peers");
    for (auto& peer : healthy) runtime::spawn(anti_entropy_with_peer(core, std::move(peer)));
  });
}

}  // namespace vessik
