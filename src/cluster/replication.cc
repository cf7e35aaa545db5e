// Write replication: one task per (write, peer), each attempt on a new connection, the
// acknowledgement checked against the peer's id, the key and the write id. Connect and send have
// `replication_timeout`, the wait for the acknowledgement `ack_timeout`; at most
// `max_peer_connections` attempts to one peer are open at once.
#include "cluster/async_gate.h"
#include "cluster/cluster_node.h"
#include "types/log.h"

namespace vessik {

namespace {

enum class Attempt { kAcknowledged, kFailed };

void debug(const std::string& text) { log::event(log::Target::kCluster, log::Level::kDebug, text); }

asio::awaitable<Attempt> attempt_write(NodeCore& core, const net::PeerInfo& peer, const net::Message& message,
                                       const std::string& write_id, const FullKey& key) {
  const std::string who = peer.node_id.short_text();
  const auto limit = core.config.replication_timeout;
  auto connected = co_await net::within(limit, net::connect_to_peer(peer.address));
  if (!connected || !*connected) {
    debug("Failed to connect to " + who + ": " + (connected ? connected->error().display() : net::timed_out(limit).display()));
    co_return Attempt::kFailed;
  }
  net::Tcp::socket socket = std::move(**connected);
  auto sent = co_await net::within(limit, net::send_message(socket, message));
  if (!sent || !*sent) {
    debug("Failed to send write to " + who + ": " + (sent ? sent->error().display() : net::timed_out(limit).display()));
    co_return Attempt::kFailed;
  }
  auto reply = co_await net::within(core.config.ack_timeout, net::receive_message(socket));
  if (!reply) {
    debug("Timeout waiting for ACK from " + who);
    co_return Attempt::kFailed;
  }
  if (!*reply) {
    debug("Failed to receive ACK from " + who + ": " + escape_peer_text((*reply).error().display()));
    co_return Attempt::kFailed;
  }
  if (auto* ack = std::get_if<net::WriteAck>(&**reply)) {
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
                                         std::shared_ptr<const net::Message> message, std::string write_id,
                                         FullKey key) {
  auto gate = core->peer_gate(peer.node_id);
  co_await gate->acquire();
  struct Release {
    AsyncGate& gate;
    ~Release() { gate.release(); }
  } release{*gate};

  const int max_attempts = core->config.replication_attempts;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    if (co_await attempt_write(*core, peer, *message, write_id, key) == Attempt::kAcknowledged) co_return;
    if (attempt < max_attempts) {
      pause.expires_after(core->config.retry_backoff * attempt);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  log::event(log::Target::kCluster, log::Level::kWarn,
             "Failed to broadcast write to " + peer.node_id.short_text() + " after " + std::to_string(max_attempts) +
                 " attempts");
}

}  // namespace vessik
