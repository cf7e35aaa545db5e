// PeerReach: whether each peer answers this node, told to the operator once per change instead of
// once per failed write. A peer is down after kFailedChecksForDown health checks in a row failed
// (one late answer on a busy machine is no outage) or once a write's attempts all failed: that logs
// one WARNING ("Peer X is unreachable: cause"); writes whose attempts all failed are counted; the
// first answer after that logs one WARNING with that count ("Peer X is reachable again; ...").
// A failure of an exchange begun before the peer's latest answer is stale (it went to an address the
// peer has since left, or waited out a moment the peer has since recovered from) and changes nothing;
// so is one begun before the peer left the table: its drop is the story the operator is told.
// Lock: mu_, short, never held across I/O or while logging.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "network/message.h"
#include "types/thread_annotations.h"

namespace vessik {

class PeerReach {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailedChecksForDown = 2;

  // A health check of `peer`, begun at `began`, failed for `cause`.
  void failed_check(const net::NodeId& peer, std::string_view cause,
                    Clock::time_point began = Clock::time_point::max());
  // A write never reached `peer` (every attempt failed, the last begun at `began`): it counts as
  // missed until the peer is back.
  void missed_write(const net::NodeId& peer, std::string_view cause,
                    Clock::time_point began = Clock::time_point::max());
  // `peer` answered this node.
  void reachable(const net::NodeId& peer);
  // True while `peer` counts as down.
  bool down(const net::NodeId& peer) const;
  // Forgets every peer not in `known` (those that left the peer table).
  void retain(const std::unordered_set<net::NodeId, net::NodeIdHash>& known);
  // `peer` was dropped from the peer table now: failures of exchanges begun before are not told.
  void left(const net::NodeId& peer);

 private:
  struct State {
    int failed_checks = 0;  // in a row
    bool down = false;
    uint64_t missed = 0;
    Clock::time_point answered{};  // the latest answer since the first failure
  };
  // Applies `change` to the peer's state unless the failure is stale; logs the outage when this
  // call started it.
  template <class Change>
  void update(const net::NodeId& peer, std::string_view cause, Clock::time_point began, Change change);

  mutable Mutex mu_;
  // Only peers that failed once; an entry stays (with its latest answer) until the peer leaves the
  // table, so that stale failures are known as such.
  std::unordered_map<net::NodeId, State, net::NodeIdHash> peers_ GUARDED_BY(mu_);
  // When each dropped peer left, until it answers again; the oldest make room past kMostLeft (an
  // exchange outlives its peer's drop by its own time-outs at most).
  static constexpr size_t kMostLeft = 256;
  std::unordered_map<net::NodeId, Clock::time_point, net::NodeIdHash> left_ GUARDED_BY(mu_);
};

}  // namespace vessik
