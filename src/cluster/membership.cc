#include "cluster/membership.h"

namespace vessik {

std::vector<net::PeerInfo> Membership::list_peers() const {
  std::lock_guard lock(mu_);
  std::vector<net::PeerInfo> out;
  out.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) out.push_back(peer);
  return out;
}

std::optional<net::PeerStatus> Membership::upsert_peer(net::PeerInfo peer) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = peers_.try_emplace(peer.node_id, peer);
  if (inserted) return std::nullopt;
  const net::PeerStatus before = it->second.status;
  it->second.last_seen = peer.last_seen;
  it->second.status = peer.status;
  return before;
}

std::optional<net::PeerStatus> Membership::update_peer_status(const net::NodeId& id, net::PeerStatus status) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  const net::PeerStatus before = it->second.status;
  it->second.status = status;
  it->second.last_seen = Timestamp::now();
  return before;
}

void Membership::remove_stale_peers(std::chrono::nanoseconds timeout) {
  const Timestamp now = Timestamp::now();
  auto now_ns = now.unix_nanos();
  // A time-out beyond the date arithmetic counts as zero.
  if (!now_ns || timeout.count() < 0 || timeout.count() > *now_ns) timeout = std::chrono::nanoseconds(0);
  const Timestamp cutoff = now_ns ? Timestamp::from_unix_nanos(*now_ns - timeout.count()) : now;
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [&](const auto& entry) { return !(entry.second.last_seen > cutoff); });
}

bool Membership::has_quorum(size_t quorum_size) const {
  std::lock_guard lock(mu_);
  size_t healthy = 0;
  for (const auto& [id, peer] : peers_) healthy += peer.status == net::PeerStatus::kHealthy;
  return healthy + 1 >= quorum_size;
}

}  // namespace vessik
