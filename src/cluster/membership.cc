/*
 * Keeps a node's bounded table of peers and a separate bounded list of dropped or remembered peers
 * to find again, both guarded by `mu_`, with an id never in both at once. Gossip only adds or
 * refreshes entries, while first answers, contacts and health checks mark an entry as known and
 * reset its `answered` time. `remove_stale_peers` moves silent known peers into the lost list, and
 * `due_retries` hands them back for checks with a doubling wait until they revive or time out.
 * Wall-clock times are clamped to now, and the change hook runs through `told` only after the lock
 * is released.
 */
#include "cluster/membership.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace vessik {

namespace {

// How long ago `t` was; a time from the future counts as now, one out of range as very long ago.
std::chrono::nanoseconds age_of(const Timestamp& t, const Timestamp& now) {
  auto then = t.unix_nanos();
  auto at = now.unix_nanos();
  // A missing time on either side gives the maximum age, so `upsert_peer` rejects it as stale. A
  // time later than `now` gives zero.
  if (!then || !at) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(std::max<int64_t>(0, *at - *then));
}

// `t` moved later by `by`, never past `now`.
Timestamp later_by(const Timestamp& t, std::chrono::nanoseconds by, const Timestamp& now) {
  auto then = t.unix_nanos();
  auto at = now.unix_nanos();
  if (!then || !at) return t;
  // The inner min keeps the sum at most `at`, so a huge `by` cannot overflow. For example,
  // then=100, at=150 and by=80 give min(80,50)=50, which yields 150.
  return Timestamp::from_unix_nanos(std::min<int64_t>(*at, *then + std::min<int64_t>(by.count(), *at - *then)));
}

}  // namespace

void Membership::set_own_address(const net::SocketAddr& address) {
  MutexLock lock(mu_);
  own_address_ = address;
}

std::optional<net::SocketAddr> Membership::own_address() const {
  MutexLock lock(mu_);
  return own_address_;
}

// Reads `own_address_` without locking, so callers must hold `mu_`. The id is checked first, then
// the port, then the host.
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

std::vector<net::PeerInfo> Membership::heard_peers() const {
  MutexLock lock(mu_);
  std::vector<net::PeerInfo> out;
  for (const auto& [id, entry] : peers_) {
    if (entry.known) out.push_back(entry.info);
  }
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
  // Times are taken before locking. `age` is measured after clamping, so a future last_seen counts
  // as age zero.
  const Timestamp now = Timestamp::now();
  peer.first_seen = std::min(peer.first_seen, now);
  peer.last_seen = std::min(peer.last_seen, now);
  const auto age = age_of(peer.last_seen, now);
  MutexLock lock(mu_);
  if (is_self(peer)) return;
  auto it = peers_.find(peer.node_id);
  if (it != peers_.end()) {
    // `answered` is left alone, so hearsay alone cannot keep an entry past `remove_stale_peers`,
    // which needs both times to be recent.
    it->second.info.last_seen = std::max(it->second.info.last_seen, peer.last_seen);
    it->second.info.status = peer.status;
    return;
  }
  // Applies only to ids not yet in the table. A known id is refreshed whatever its age.
  if (age >= stale_limit_) return;
  if (auto lost = lost_.find(peer.node_id); lost != lost_.end()) {
    // Someone saw it lately: worth a check now, at the address this node knew it by, without a slot.
    lost->second.next_try = std::min(lost->second.next_try, Clock::now());
    return;
  }
  if (full()) return;
  // Backdates the steady-clock answer by the hearsay's age. A peer last seen 20s ago starts 20s
  // into its stale limit.
  const auto answered = Clock::now() - std::chrono::duration_cast<Clock::duration>(age);
  // No hook is called: this entry is not `known`, and known_peers() lists only known entries.
  peers_.emplace(peer.node_id, Entry{std::move(peer), answered});
}

void Membership::told(bool change) const {
  if (change && on_change_) on_change_();
}

Contact Membership::upsert_contact(net::PeerInfo peer) {
  bool change = false;
  Contact contact;
  {
    MutexLock lock(mu_);
    contact = upsert_contact_locked(std::move(peer), change);
  }
  told(change);
  return contact;
}

Contact Membership::upsert_contact_locked(net::PeerInfo peer, bool& change) {
  // The id is tested before the address, so a node reusing its own id reports kOwnId even at a
  // foreign address.
  if (peer.node_id == self_) return Contact::kOwnId;
  if (is_self(peer)) return Contact::kOwnAddress;
  // Earlier incarnations at its address leave: the kept peers change with them.
  const size_t replaced =
      std::erase_if(peers_,
                    [&](const auto& e) { return e.first != peer.node_id && e.second.info.address == peer.address; }) +
      std::erase_if(lost_, [&](const auto& e) { return e.first != peer.node_id && e.second.address == peer.address; });
  change = replaced > 0;
  auto it = peers_.find(peer.node_id);
  if (it != peers_.end()) {
    // A node keeps its id across restarts (its directory holds it) but may come back on another
    // port: the address it speaks from now is the one to dial.
    change = change || !it->second.known || it->second.info.address != peer.address;
    it->second.info.address = peer.address;
    it->second.info.last_seen = peer.last_seen;
    it->second.info.status = peer.status;
    it->second.answered = Clock::now();
    it->second.known = true;
    return Contact::kTaken;
  }
  // The lost list is left as it is when the peer is refused, so the id stays one to find again.
  if (full()) return Contact::kTableFull;
  // Keeps the rule that an id never sits in both `peers_` and `lost_`.
  lost_.erase(peer.node_id);
  peers_.emplace(peer.node_id, Entry{std::move(peer), Clock::now(), true});
  change = true;
  return Contact::kTaken;
}

void Membership::remember_peer(const KnownPeer& peer) {
  const Timestamp now = Timestamp::now();
  // `info` serves only the `is_self` test.
  const net::PeerInfo info{peer.node_id, peer.address, now, now, net::PeerStatus::kUnknown};
  const auto at = Clock::now();
  MutexLock lock(mu_);
  if (is_self(info) || peers_.contains(peer.node_id) || lost_.contains(peer.node_id)) return;
  // Checked at the next pass; its time to be found runs from this start.
  keep_lost(peer.node_id, Lost{peer.address, Clock::time_point{}, at + retry_.retry_for, at, first_wait(), false});
}

// `back` is read before the status is overwritten. An Unreachable update still returns false after
// storing the status.
bool Membership::update_peer_status(const net::NodeId& id, net::PeerStatus status) {
  bool first_answer = false;
  bool back = false;
  {
    MutexLock lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return false;
    Entry& entry = it->second;
    back = !entry.known || entry.info.status != net::PeerStatus::kHealthy;
    entry.info.status = status;
    if (status != net::PeerStatus::kHealthy) return false;
    first_answer = !entry.known;
    entry.info.last_seen = Timestamp::now();
    entry.answered = Clock::now();
    entry.known = true;
  }
  told(first_answer);  // heard of from others until now: a peer worth finding after a restart
  return back;
}

Revived Membership::revive(const KnownPeer& peer) {
  const Timestamp now = Timestamp::now();
  net::PeerInfo info{peer.node_id, peer.address, now, now, net::PeerStatus::kHealthy};
  bool dropped = false;
  {
    MutexLock lock(mu_);
    auto it = lost_.find(peer.node_id);
    // A peer found again at a different address than the one remembered is not revived here.
    if (it == lost_.end() || it->second.address != peer.address || full() || is_self(info)) return Revived::kNo;
    dropped = it->second.dropped;
    lost_.erase(it);
    // The id itself cannot be in `peers_`, so this clears only other ids listed at the same
    // address.
    std::erase_if(peers_, [&](const auto& e) { return e.second.info.address == peer.address; });
    peers_.emplace(peer.node_id, Entry{std::move(info), Clock::now(), true});
  }
  told(true);
  return dropped ? Revived::kDropped : Revived::kRemembered;
}

// An address mismatch means the id is being looked for elsewhere, so the entry stays.
void Membership::forget_dropped(const net::NodeId& id, const net::SocketAddr& address) {
  bool forgot = false;
  {
    MutexLock lock(mu_);
    auto it = lost_.find(id);
    if (it != lost_.end() && it->second.address == address) {
      lost_.erase(it);
      forgot = true;
    }
  }
  told(forgot);
}

Retries Membership::due_retries() {
  const auto now = Clock::now();
  Retries out;
  {
    MutexLock lock(mu_);
    for (auto it = lost_.begin(); it != lost_.end();) {
      Lost& lost = it->second;
      // Expiry is tested before due-ness, so an expired peer is given up on without a final check.
      if (now >= lost.until) {
        out.given_up.push_back({it->first, lost.address});
        it = lost_.erase(it);
        continue;
      }
      if (now >= lost.next_try) {
        out.due.push_back({it->first, lost.address});
        lost.next_try = now + lost.wait;
        // For example, with stale limit 60s and cap 5min, a remembered peer is tried at t0,
        // t0+60s, t0+180s and t0+420s, then every 300s.
        lost.wait = std::min<Clock::duration>(lost.wait * 2, retry_.cap);
      }
      ++it;
    }
  }
  // Giving up removes peers from known_peers(), so the hook runs.
  told(!out.given_up.empty());
  return out;
}

bool Membership::remembers(const net::NodeId& id) const {
  MutexLock lock(mu_);
  return lost_.contains(id);
}

LostPeers Membership::lost_peers() const {
  LostPeers out;
  MutexLock lock(mu_);
  out.count = lost_.size();
  for (const auto& [id, lost] : lost_) {
    out.remembered += !lost.dropped;
    out.tried_until = std::max(out.tried_until, lost.until);
  }
  return out;
}

void Membership::note_health_pass(std::chrono::nanoseconds period) {
  const auto at = Clock::now();
  const Timestamp now = Timestamp::now();
  MutexLock lock(mu_);
  // The first pass only records its time.
  const auto previous = std::exchange(last_pass_, at);
  if (!previous || at - *previous <= period) return;
  // The passes stopped because this node did: its peers had no checks to answer meanwhile.
  const auto asleep = at - *previous - period;
  for (auto& [id, entry] : peers_) {
    entry.answered = std::min(at, entry.answered + asleep);
    entry.info.last_seen = later_by(entry.info.last_seen, asleep, now);
  }
}

void Membership::keep_lost(const net::NodeId& id, Lost lost) {
  if (!lost_.contains(id) && lost_.size() >= max_peers_) {
    auto oldest = std::min_element(lost_.begin(), lost_.end(), [](const auto& a, const auto& b) {
      // Ties on `answered` are broken by id, so eviction picks the same entry each time.
      return std::tie(a.second.answered, a.first) < std::tie(b.second.answered, b.first);
    });
    // An incoming entry older than everything kept is itself discarded. At an equal time, the
    // incoming entry replaces the kept one.
    if (oldest->second.answered > lost.answered) return;
    lost_.erase(oldest);
  }
  lost_.insert_or_assign(id, lost);
}

// `upsert_contact` takes `mu_` itself, so the scoped lock must end first.
void Membership::replace_peer(const net::NodeId& id, const net::SocketAddr& address, const net::NodeId& answered) {
  {
    MutexLock lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end() || it->second.info.address != address) return;
    peers_.erase(it);
  }
  if (answered != self_) {
    const Timestamp now = Timestamp::now();
    (void)upsert_contact({answered, address, now, now, net::PeerStatus::kHealthy});
  }
  told(true);
}

std::vector<DroppedPeer> Membership::remove_stale_peers(std::chrono::nanoseconds timeout) {
  const Timestamp now = Timestamp::now();
  auto now_ns = now.unix_nanos();
  // A time-out beyond the date arithmetic counts as zero.
  if (!now_ns || timeout.count() < 0 || timeout.count() > *now_ns) timeout = std::chrono::nanoseconds(0);
  const Timestamp cutoff = now_ns ? Timestamp::from_unix_nanos(*now_ns - timeout.count()) : now;
  const auto silent_since = Clock::now() - std::chrono::duration_cast<Clock::duration>(timeout);
  const auto at = Clock::now();
  std::vector<DroppedPeer> dropped;
  bool change = false;
  {
    MutexLock lock(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      const Entry& e = it->second;
      // Both `last_seen` and `answered` must be strictly within the time-out. A peer joining
      // through this node is kept regardless.
      if (joins_.contains(it->first) || (e.info.last_seen > cutoff && e.answered > silent_since)) {
        ++it;
        continue;
      }
      dropped.push_back({e.info, e.known});
      change = change || e.known;  // hearsay was never kept
      // Only peers that answered within `retry_for` are kept for retries. Their deadline counts
      // from that last answer, not from the drop.
      if (e.known && e.answered + retry_.retry_for > at) {
        // With stale limit 60s and cap 5min, the first retry comes 60s after the drop and the next
        // one 120s after that.
        keep_lost(it->first, Lost{e.info.address, e.answered, e.answered + retry_.retry_for, at + first_wait(),
                                  std::min<Clock::duration>(first_wait() * 2, retry_.cap), true});
      }
      it = peers_.erase(it);
    }
  }
  told(change);
  return dropped;
}

std::vector<KnownPeer> Membership::known_peers() const {
  std::vector<KnownPeer> out;
  std::vector<std::pair<Clock::time_point, KnownPeer>> lost;
  {
    // Only copying happens under the lock; sorting runs after it is released.
    MutexLock lock(mu_);
    for (const auto& [id, entry] : peers_) {
      if (entry.known) out.push_back({id, entry.info.address});
    }
    for (const auto& [id, entry] : lost_) lost.push_back({entry.answered, {id, entry.address}});
  }
  std::sort(out.begin(), out.end(), [](const KnownPeer& a, const KnownPeer& b) { return a.node_id < b.node_id; });
  std::sort(lost.begin(), lost.end(), [](const auto& a, const auto& b) {
    // Remembered-only peers carry the epoch as `answered`, so they sort after every peer dropped
    // while the node ran.
    return a.first != b.first ? a.first > b.first : a.second.node_id < b.second.node_id;
  });
  for (auto& [answered, peer] : lost) out.push_back(std::move(peer));
  return out;
}

void Membership::begin_join(const net::NodeId& id) {
  MutexLock lock(mu_);
  // A counter, not a flag: each begin_join needs its own end_join.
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
  // The `+ 1` counts this node, so a quorum_size of 0 or 1 always holds.
  return healthy + 1 >= quorum_size;
}

}  // namespace vessik
