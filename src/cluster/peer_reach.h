// PeerReach: whether each peer answers this node, told to the operator once per change instead of
// once per failed write. A peer is down after kFailedChecksForDown health checks in a row failed
// (one late answer on a busy machine is no outage) or once a write's attempts all failed: that logs
// one WARNING ("Peer X is unreachable: cause"); writes whose attempts all failed are counted; the
// first answer after that logs one WARNING with that count ("Peer X is reachable again; ...").
// Lock: mu_, short, never held across I/O or while logging.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "network/message.h"

namespace vessik {

class PeerReach {
 public:
  static constexpr int kFailedChecksForDown = 2;

  // A health check of `peer` failed for `cause`.
  void failed_check(const net::NodeId& peer, std::string_view cause);
  // A write never reached `peer` (every attempt failed): it counts as missed until the peer is back.
  void missed_write(const net::NodeId& peer, std::string_view cause);
  // `peer` answered this node.
  void reachable(const net::NodeId& peer);
  // Forgets every peer not in `known` (those that left the peer table).
  void retain(const std::unordered_set<net::NodeId, net::NodeIdHash>& known);

 private:
  struct State {
    int failed_checks = 0;  // in a row
    bool down = false;
    uint64_t missed = 0;
  };
  // Applies `change` to the peer's state; logs the outage when this call started it.
  template <class Change>
  void update(const net::NodeId& peer, std::string_view cause, Change change);

  std::mutex mu_;
  std::unordered_map<net::NodeId, State, net::NodeIdHash> peers_;  // only peers with a failure
};

}  // namespace vessik
