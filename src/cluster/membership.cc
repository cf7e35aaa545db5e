#include "cluster/membership.h"

#include <algorithm>

namespace vessik {

namespace {

// How long ago `t` was; a time from the future counts as now, one out of range as very long ago.
std::chrono::nanoseconds age_of(const Timestamp& t, const Timestamp& now) {
  auto then = t.unix_nanos();
  auto at = now.unix_nanos();
  if (!then || !at) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(std::max<int64_t>(0, *at - *then));
}

}  // namespace

void Membership::set_own_address(const net::SocketAddr& address) {
  MutexLock lock(mu_);
  own_address_ = address;
}

bool Membership::is_self(const net::PeerInfo& peer) const {
  if (peer.node_id == self_) return true;
  if (!own_address_ || peer.address.port() != own_address_->port()) return false;
  if (peer.address.address() == own_address_->address()) return true;
  // Bound to every interface: a loopback address is this node too.
  return own_address_->address().is_unspecified() && peer.address.address().is_loopback();
}

std::vector<net::PeerInfo> Membership::list_peers() const {
  MutexLock lock(mu_);
  std::vector<net::PeerInfo> out;
  out.reserve(peers_.size());
  for (const auto& [id, entry] : peers_) out.push_back(entry.info);
  return out;
}

bool Membership::knows(const net::NodeId& id) const {
  MutexLock lock(mu_);
  return peers_.contains(id);
}

std::optional<net::PeerStatus> Membership::status_of(const net::NodeId& id) const {
  MutexLock lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second.info.status;
}

std::optional<net::SocketAddr> Membership::address_of(const net::NodeId& id) const {
  MutexLock lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second.info.address;
}

void Membership::upsert_peer(net::PeerInfo peer) {
  const Timestamp now = Timestamp::now();
  peer.first_seen = std::min(peer.first_seen, now);
  peer.last_seen = std::min(peer.last_seen, now);
  const auto age = age_of(peer.last_seen, now);
  MutexLock lock(mu_);
  if (is_self(peer)) return;
  auto it = peers_.find(peer.node_id);
  if (it != peers_.end()) {
    it->second.info.last_seen = std::max(it->second.info.last_seen, peer.last_seen);
    it->second.info.status = peer.status;
    return;
  }
  if (full() || age >= stale_limit_) return;
  const auto answered = Clock::now() - std::chrono::duration_cast<Clock::duration>(age);
  peers_.emplace(peer.node_id, Entry{std::move(peer), answered});
}

bool Membership::upsert_contact(net::PeerInfo peer) {
  MutexLock lock(mu_);
  if (is_self(peer)) return false;
  std::erase_if(peers_,
                [&](const auto& e) { return e.first != peer.node_id && e.second.info.address == peer.address; });
  auto it = peers_.find(peer.node_id);
  if (it != peers_.end()) {
    // A node keeps its id across restarts (its directory holds it) but may come back on another
    // port: the address it speaks from now is the one to dial.
    it->second.info.address = peer.address;
    it->second.info.last_seen = peer.last_seen;
    it->second.info.status = peer.status;
    it->second.answered = Clock::now();
    return true;
  }
  if (full()) return false;
  peers_.emplace(peer.node_id, Entry{std::move(peer), Clock::now()});
  return true;
}

void Membership::update_peer_status(const net::NodeId& id, net::PeerStatus status) {
  MutexLock lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  it->second.info.status = status;
  if (status == net::PeerStatus::kHealthy) {
    it->second.info.last_seen = Timestamp::now();
    it->second.answered = Clock::now();
  }
}

void Membership::replace_peer(const net::NodeId& id, const net::SocketAddr& address, const net::NodeId& answered) {
  {
    MutexLock lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.info.address != address) return;
    peers_.erase(it);
  }
  if (answered == self_) return;
  const Timestamp now = Timestamp::now();
  upsert_contact({answered, address, now, now, net::PeerStatus::kHealthy});
}

void Membership::remove_stale_peers(std::chrono::nanoseconds timeout) {
  const Timestamp now = Timestamp::now();
  auto now_ns = now.unix_nanos();
  // A time-out beyond the date arithmetic counts as zero.
  if (!now_ns || timeout.count() < 0 || timeout.count() > *now_ns) timeout = std::chrono::nanoseconds(0);
  const Timestamp cutoff = now_ns ? Timestamp::from_unix_nanos(*now_ns - timeout.count()) : now;
  const auto silent_since = Clock::now() - std::chrono::duration_cast<Clock::duration>(timeout);
  MutexLock lock(mu_);
  std::erase_if(
      peers_, [&](const auto& e) { return !(e.second.info.last_seen > cutoff) || e.second.answered <= silent_since; });
}

bool Membership::has_quorum(size_t quorum_size) const {
  MutexLock lock(mu_);
  size_t healthy = 0;
  for (const auto& [id, entry] : peers_) healthy += entry.info.status == net::PeerStatus::kHealthy;
  return healthy + 1 >= quorum_size;
}

}  // namespace vessik
