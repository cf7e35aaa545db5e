// Write replication: one task per (write, peer), each attempt over a kept connection to the peer
// (a new one when none is idle), the acknowledgement checked against the peer's id, the key and the
// write id. Connect and send have `replication_timeout`, the wait for the acknowledgement
// `ack_timeout`; at most `max_peer_connections` attempts to one peer are open at once.
#include "cluster/async_gate.h"
#include "cluster/cluster_node.h"
#include "types/log.h"

namespace vessik {

namespace {

enum class Attempt { kAcknowledged, kFailed, kUnreachable };

void debug(const std::string& text) { log::event(log::Target::kCluster, log::Level::kDebug, text); }

// `cause` receives what made an unreachable attempt fail.
asio::awaitable<Attempt> attempt_write(NodeCore& core, const net::PeerInfo& peer, const std::string& body,
                                       const std::string& write_id, const FullKey& key, std::string& cause) {
  const std::string who = peer.node_id.short_text();
  auto outcome =
      co_await exchange(core.links, peer.address, body, true, core.config.replication_timeout, core.config.ack_timeout);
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
  core.reach.reachable(peer.node_id);
  auto& reply = *std::get<std::optional<net::Message>>(outcome);
  if (auto* ack = std::get_if<net::WriteAck>(&reply)) {
    if (ack->node_id == peer.node_id && ack->key == key && ack->version_id == write_id) {
      log::event(log::Target::kCluster, log::Level::kTrace, "Received ACK from " + who + " for " + write_id);
      co_return Attempt::kAcknowledged;
    }
    co_return Attempt::kFailed;  // another node, key or version: silently a failed attempt
  }
  debug("Unexpected response from " + who);
  co_return Attempt::kFailed;
}

}  // namespace

asio::awaitable<void> send_write_to_peer(std::shared_ptr<NodeCore> core, net::PeerInfo peer,
                                         std::shared_ptr<const std::string> body, std::string write_id, FullKey key) {
  auto gate = core->peer_gate(peer.node_id);
  co_await gate->acquire();
  struct Release {
    AsyncGate& gate;
    ~Release() { gate.release(); }
  } release{*gate};

  const int max_attempts = core->config.replication_attempts;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  Attempt last = Attempt::kFailed;
  std::string cause;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    last = co_await attempt_write(*core, peer, *body, write_id, key, cause);
    if (last == Attempt::kAcknowledged) co_return;
    if (attempt < max_attempts) {
      pause.expires_after(core->config.retry_backoff * attempt);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  // One line per write is for debugging; the operator hears once that the peer is down, and once
  // that it is back with the count of writes it missed (PeerReach).
  debug("Failed to broadcast write to " + peer.node_id.short_text() + " after " + std::to_string(max_attempts) +
        " attempts");
  if (last == Attempt::kUnreachable) core->reach.missed_write(peer.node_id, cause);
}

}  // namespace vessik
