// Health checks with the quorum state, and gossip. Every check, and every gossip send, opens its
// own connection and must finish within its deadline (the check within its interval, gossip within
// `gossip_timeout`), so a peer that accepts and never answers leaves nothing behind.
#include "cluster/cluster_node.h"
#include "runtime/interval.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

namespace {

asio::awaitable<void> check_peer_health(std::shared_ptr<NodeCore> core, net::PeerInfo peer) {
  auto exchange = [](net::SocketAddr address, net::Message ping) -> asio::awaitable<bool> {
    auto connected = co_await net::connect_to_peer(address);
    if (!connected) co_return false;
    auto reply = co_await net::send_request(*connected, std::move(ping));
    co_return reply.ok();  // any message counts
  };
  net::Message ping = net::Ping{core->node_id};
  auto answered = co_await net::within(core->config.health_check_interval, exchange(peer.address, std::move(ping)));
  const bool healthy = answered && *answered;
  auto before = core->membership->update_peer_status(
      peer.node_id, healthy ? net::PeerStatus::kHealthy : net::PeerStatus::kUnreachable);
  // Back from a cut or a restart: it may hold writes this node missed meanwhile.
  if (healthy && before == net::PeerStatus::kUnreachable) {
    peer.status = net::PeerStatus::kHealthy;
    co_await anti_entropy_with_peer(core, std::move(peer));
  }
}

asio::awaitable<void> gossip_to_peer(net::Duration limit, net::SocketAddr address, std::shared_ptr<const net::Message> message) {
  auto exchange = [](net::SocketAddr address, std::shared_ptr<const net::Message> message) -> asio::awaitable<bool> {
    auto connected = co_await net::connect_to_peer(address);
    if (!connected) co_return false;
    auto sent = co_await net::send_message(*connected, *message);
    co_return sent.ok();
  };
  (void)co_await net::within(limit, exchange(address, std::move(message)));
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

}  // namespace

void health_pass(const std::shared_ptr<NodeCore>& core) {
  for (auto& peer : core->membership->list_peers()) runtime::spawn(check_peer_health(core, std::move(peer)));
  core->membership->remove_stale_peers(core->config.stale_peer_timeout);
  const NodeState state = core->membership->node_state();
  const bool quorum = core->membership->has_quorum(core->config.quorum_size);
  if (state == NodeState::kNormal && !quorum) {
    log::event(log::Target::kCluster, log::Level::kWarn,
               "Lost quorum! Entering partitioned state (healthy peers < " +
                   std::to_string(core->config.quorum_size) + ")");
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
    auto message = std::make_shared<const net::Message>(net::Announce{core->node_id, announced, peers});
    for (const auto& peer : peers) runtime::spawn(gossip_to_peer(core->config.gossip_timeout, peer.address, message));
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
