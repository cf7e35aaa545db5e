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

Contact Membership::upsert_contact(net::PeerInfo peer) {
  MutexLock lock(mu_);
  if (peer.node_id == self_) return Contact::kOwnId;
  if (is_self(peer)) return Contact::kOwnAddress;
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
    it->second.known = true;
    return Contact::kTaken;
  }
  if (full()) return Contact::kTableFull;
  peers_.emplace(peer.node_id, Entry{std::move(peer), Clock::now(), true});
  return Contact::kTaken;
}

void Membership::remember_peer(const KnownPeer& peer) {
  const Timestamp now = Timestamp::now();
  net::PeerInfo info{peer.node_id, peer.address, now, now, net::PeerStatus::kUnknown};
  MutexLock lock(mu_);
  if (is_self(info) || full() || peers_.contains(peer.node_id)) return;
  // It has the whole stale limit from now to answer.
  peers_.emplace(peer.node_id, Entry{std::move(info), Clock::now(), true});
}

void Membership::update_peer_status(const net::NodeId& id, net::PeerStatus status) {
  MutexLock lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  it->second.info.status = status;
  if (status == net::PeerStatus::kHealthy) {
    it->second.info.last_seen = Timestamp::now();
    it->second.answered = Clock::now();
    it->second.known = true;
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
  (void)upsert_contact({answered, address, now, now, net::PeerStatus::kHealthy});
}

std::vector<DroppedPeer> Membership::remove_stale_peers(std::chrono::nanoseconds timeout) {
  const Timestamp now = Timestamp::now();
  auto now_ns = now.unix_nanos();
  // A time-out beyond the date arithmetic counts as zero.
  if (!now_ns || timeout.count() < 0 || timeout.count() > *now_ns) timeout = std::chrono::nanoseconds(0);
  const Timestamp cutoff = now_ns ? Timestamp::from_unix_nanos(*now_ns - timeout.count()) : now;
  const auto silent_since = Clock::now() - std::chrono::duration_cast<Clock::duration>(timeout);
  std::vector<DroppedPeer> dropped;
  MutexLock lock(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Entry& e = it->second;
    if (joins_.contains(it->first) || (e.info.last_seen > cutoff && e.answered > silent_since)) {
      ++it;
      continue;
    }
    dropped.push_back({e.info, e.known});
    it = peers_.erase(it);
  }
  return dropped;
}

std::vector<KnownPeer> Membership::known_peers() const {
  std::vector<KnownPeer> out;
  {
    MutexLock lock(mu_);
    for (const auto& [id, entry] : peers_) {
      if (entry.known) out.push_back({id, entry.info.address});
    }
  }
  std::sort(out.begin(), out.end(), [](const KnownPeer& a, const KnownPeer& b) { return a.node_id < b.node_id; });
  return out;
}

void Membership::begin_join(const net::NodeId& id) {
  MutexLock lock(mu_);
  ++joins_[id];
}

void Membership::end_join(const net::NodeId& id) {
  MutexLock lock(mu_);
  auto it = joins_.find(id);
  if (it == joins_.end()) return;
  if (--it->second == 0) joins_.erase(it);
  // The joiner was busy with this node until now: the stale limit counts from here.
  auto peer = peers_.find(id);
  if (peer != peers_.end()) {
    peer->second.info.last_seen = std::max(peer->second.info.last_seen, Timestamp::now());
    peer->second.answered = Clock::now();
  }
}

bool Membership::joining(const net::NodeId& id) const {
  MutexLock lock(mu_);
  return joins_.contains(id);
}

bool Membership::has_quorum(size_t quorum_size) const {
  MutexLock lock(mu_);
  size_t healthy = 0;
  for (const auto& [id, entry] : peers_) healthy += entry.info.status == net::PeerStatus::kHealthy;
  return healthy + 1 >= quorum_size;
}

}  // namespace vessik
