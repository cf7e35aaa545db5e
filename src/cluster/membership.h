// Membership: a node's table of known peers and its partition state, shared by every loop and
// connection handler of the node. Each operation on one peer is one atomic read-modify-write;
// listings are copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "network/message.h"

namespace vessik {

enum class NodeState { kNormal, kPartitioned, kRecovering };

class Membership {
 public:
  std::vector<net::PeerInfo> list_peers() const;
  // A new id is inserted whole; a known one only takes the given last_seen and status. Returns
  // the status it had (none: it was new).
  std::optional<net::PeerStatus> upsert_peer(net::PeerInfo peer);
  // Known ids only: the status, and last_seen = now. Returns the status it had (none: unknown id).
  std::optional<net::PeerStatus> update_peer_status(const net::NodeId& id, net::PeerStatus status);
  // Drops every peer whose last_seen is not strictly later than now - timeout.
  void remove_stale_peers(std::chrono::nanoseconds timeout);
  // Healthy peers plus this node reach quorum_size.
  bool has_quorum(size_t quorum_size) const;

  NodeState node_state() const { return state_.load(); }
  void set_node_state(NodeState state) { state_.store(state); }

 private:
  mutable std::mutex mu_;
  std::unordered_map<net::NodeId, net::PeerInfo, net::NodeIdHash> peers_;
  std::atomic<NodeState> state_{NodeState::kNormal};
};

}  // namespace vessik
