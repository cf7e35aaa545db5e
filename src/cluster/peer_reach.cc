#include "cluster/peer_reach.h"

#include <string>

#include "types/log.h"

namespace vessik {

namespace {

void warn(const std::string& text) { log::event(log::Target::kCluster, log::Level::kWarn, text); }

}  // namespace

template <class Change>
void PeerReach::update(const net::NodeId& peer, std::string_view cause, Change change) {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    State& state = peers_[peer];
    const bool was_down = state.down;
    change(state);
    started = state.down && !was_down;
  }
  if (started) warn("Peer " + peer.short_text() + " is unreachable: " + std::string(cause));
}

void PeerReach::failed_check(const net::NodeId& peer, std::string_view cause) {
  update(peer, cause, [](State& s) { s.down = s.down || ++s.failed_checks >= kFailedChecksForDown; });
}

void PeerReach::missed_write(const net::NodeId& peer, std::string_view cause) {
  update(peer, cause, [](State& s) {
    s.down = true;
    ++s.missed;
  });
}

void PeerReach::reachable(const net::NodeId& peer) {
  uint64_t missed = 0;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    const bool was_down = it->second.down;
    missed = it->second.missed;
    peers_.erase(it);
    if (!was_down) return;
  }
  warn("Peer " + peer.short_text() + " is reachable again; it missed " + std::to_string(missed) +
       (missed == 1 ? " write" : " writes") + " from this node while unreachable");
}

void PeerReach::retain(const std::unordered_set<net::NodeId, net::NodeIdHash>& known) {
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [&](const auto& entry) { return !known.contains(entry.first); });
}

}  // namespace vessik
