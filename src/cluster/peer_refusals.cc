/*
 * Holds one refusal spell per peer under mu_. refused opens or extends a spell, and ended or
 * stored close it, erasing the entry and returning its refused count.
 */
#include "cluster/peer_refusals.h"

#include <algorithm>

namespace vessik {

bool PeerRefusals::refused(const net::NodeId& peer, uint64_t count, uint64_t tried) {
  MutexLock lock(mu_);
  auto it = spells_.find(peer);
  if (it != spells_.end()) {
    it->second.refused += count;
    it->second.last_refusal = std::max(it->second.last_refusal, tried);
    return false;
  }
  // Returns true even when the table is full and nothing is stored, so each such refusal reads as
  // a new spell.
  if (spells_.size() < max_entries_) spells_.emplace(peer, Spell{Clock::now(), count, tried});
  return true;
}

std::optional<uint64_t> PeerRefusals::ended(const net::NodeId& peer, Clock::time_point since) {
  MutexLock lock(mu_);
  auto it = spells_.find(peer);
  // A spell that began at or after `since` is one the pass began before, so the spell stays open.
  if (it == spells_.end() || it->second.began >= since) return std::nullopt;
  const uint64_t refused = it->second.refused;
  spells_.erase(it);
  return refused;
}

std::optional<uint64_t> PeerRefusals::stored(const net::NodeId& peer, uint64_t tried) {
  MutexLock lock(mu_);
  auto it = spells_.find(peer);
  // With a last refusal at stamp 7, tried 7 keeps the spell and tried 8 ends it.
  if (it == spells_.end() || tried <= it->second.last_refusal) return std::nullopt;
  const uint64_t refused = it->second.refused;
  spells_.erase(it);
  return refused;
}

bool PeerRefusals::refusing(const net::NodeId& peer) const {
  MutexLock lock(mu_);
  return spells_.contains(peer);
}

void PeerRefusals::retain(const std::unordered_set<net::NodeId, net::NodeIdHash>& known) {
  MutexLock lock(mu_);
  std::erase_if(spells_, [&](const auto& entry) { return !known.contains(entry.first); });
}

}  // namespace vessik
