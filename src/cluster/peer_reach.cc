/*
 * Tracks each peer's failed checks and missed writes under mu_, and warns only when a peer goes
 * down or comes back. Every failure goes through update, which drops stale ones by comparing when
 * the exchange began with the peer's latest answer and with when it left. reachable resets the
 * state but records the answer time for that test.
 */
#include "cluster/peer_reach.h"

#include <algorithm>
#include <string>

#include "types/log.h"

namespace vessik {

namespace {

void warn(const std::string& text) { log::event(log::Target::kCluster, log::Level::kWarn, text); }

}  // namespace

template <class Change>
void PeerReach::update(const net::NodeId& peer, std::string_view cause, Clock::time_point began, Change change) {
  bool started = false;
  {
    MutexLock lock(mu_);
    // A failure passed with began at max is never stale, since neither this test nor the answered
    // test can hold.
    if (auto gone = left_.find(peer); gone != left_.end() && gone->second >= began) return;
    State& state = peers_[peer];
    if (state.answered > began) return;
    const bool was_down = state.down;
    change(state);
    started = state.down && !was_down;
  }
  if (started) warn("Peer " + peer.short_text() + " is unreachable: " + std::string(cause));
}

void PeerReach::failed_check(const net::NodeId& peer, std::string_view cause, Clock::time_point began) {
  // Once the peer is down, the count stops growing. With two needed, the first failure sets it to
  // 1, and the second sets it to 2 and marks the peer down.
  update(peer, cause, began, [](State& s) { s.down = s.down || ++s.failed_checks >= kFailedChecksForDown; });
}

void PeerReach::missed_write(const net::NodeId& peer, std::string_view cause, Clock::time_point began) {
  update(peer, cause, began, [](State& s) {
    s.down = true;
    ++s.missed;
  });
}

void PeerReach::reachable(const net::NodeId& peer) {
  uint64_t missed = 0;
  {
    MutexLock lock(mu_);
    left_.erase(peer);
    auto it = peers_.find(peer);
    // A peer that never failed has no entry and nothing to reset.
    if (it == peers_.end()) return;
    State& state = it->second;
    const bool was_down = state.down;
    missed = state.missed;
    state = State{};
    state.answered = Clock::now();
    if (!was_down) return;
  }
  warn("Peer " + peer.short_text() + " is reachable again; it missed " + std::to_string(missed) +
       (missed == 1 ? " write" : " writes") + " from this node while unreachable");
}

bool PeerReach::down(const net::NodeId& peer) const {
  MutexLock lock(mu_);
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.down;
}

void PeerReach::retain(const std::unordered_set<net::NodeId, net::NodeIdHash>& known) {
  MutexLock lock(mu_);
  std::erase_if(peers_, [&](const auto& entry) { return !known.contains(entry.first); });
}

void PeerReach::left(const net::NodeId& peer) {
  MutexLock lock(mu_);
  peers_.erase(peer);
  // Only a new id at the bound evicts the one that left earliest; a repeated leave just refreshes
  // its time.
  if (!left_.contains(peer) && left_.size() >= kMostLeft) {
    left_.erase(
        std::min_element(left_.begin(), left_.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  left_.insert_or_assign(peer, Clock::now());
}

}  // namespace vessik
