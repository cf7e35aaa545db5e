// Membership: a node's table of known peers and its partition state, shared by every loop and
// connection handler of the node. Each operation on one peer is one atomic read-modify-write under
// `mu_`; listings are copies.
// The table is bounded (`max_peers`), never lists the node itself, never takes a time from the
// future, and drops a peer that has not answered this node for `stale_peer_timeout`: peer lists
// from the network are unauthenticated hearsay, so only answers the node saw itself keep an entry.
// Silence counts only while this node runs: a pause of the node itself (a stopped process, a
// suspended machine) is not time its peers failed to answer.
// A dropped peer that had answered this node is not forgotten: it leaves the table for a list of
// peers to find again (as do the peers a restarted node remembers, which were never dropped: the
// list keeps which is which, for what the operator is told), each tried at a slowly growing
// interval until it answers or `retry_for` has passed since its last answer. That list is bounded
// like the table and never spread to others: gossip names only peers this node heard from.
// A peer that is joining through this node (taking its snapshot) is alive whatever its checks say:
// it serves nobody until its join ends, and is neither dropped nor reported meanwhile.
// Every change that may alter known_peers() calls the change hook, after `mu_` is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "network/message.h"
#include "types/thread_annotations.h"

namespace vessik {

enum class NodeState { kNormal, kPartitioned, kRecovering };

// What a contact did to the table; anything but kTaken names why the peer was not taken.
enum class Contact { kTaken, kTableFull, kOwnId, kOwnAddress };

// A peer the table dropped, and whether it was ever more than hearsay (it answered this node): the
// operator hears of those, and they are tried again.
struct DroppedPeer {
  net::PeerInfo info;
  bool known = false;
};

// A peer as a node keeps it across restarts: its id and the address it was reached at.
struct KnownPeer {
  net::NodeId node_id;
  net::SocketAddr address;
  bool operator==(const KnownPeer&) const = default;
};

// How long and how often a dropped peer is tried again: first one stale limit after the drop (the
// cap, when that is shorter), then at twice the previous wait, never more than `cap` apart, until
// `retry_for` after its last answer (or after this node's start, for one only its file named).
struct RetryPolicy {
  std::chrono::nanoseconds retry_for = std::chrono::hours(24 * 7);
  std::chrono::nanoseconds cap = std::chrono::minutes(5);
};

// The dropped peers to check now, and those given up on (not heard from for `retry_for`).
struct Retries {
  std::vector<KnownPeer> due;
  std::vector<KnownPeer> given_up;
};

// What a peer to find again was when it answered: none (not taken), one this node dropped, or
// one it knew before its restart and had not found since.
enum class Revived { kNo, kDropped, kRemembered };

// The peers still to be found again, how many of them are known only from before this node's
// start (tried for a while after the start, not after an answer), and the time the last of them
// stops being tried.
struct LostPeers {
  size_t count = 0;
  size_t remembered = 0;
  std::chrono::steady_clock::time_point tried_until{};
};

class Membership {
 public:
  static constexpr size_t kDefaultMaxPeers = 64;

  explicit Membership(net::NodeId self = {}, size_t max_peers = kDefaultMaxPeers,
                      std::chrono::nanoseconds stale_limit = std::chrono::seconds(60), RetryPolicy retry = {})
      : self_(self), max_peers_(max_peers), stale_limit_(stale_limit), retry_(retry) {}

  // Called (on the changing thread, with no lock held) after each change that may alter
  // known_peers(); set before the table is shared.
  void on_known_change(std::function<void()> hook) { on_change_ = std::move(hook); }

  // The node's own listening address: a listed peer there is this node under an older id.
  void set_own_address(const net::SocketAddr& address);
  std::optional<net::SocketAddr> own_address() const;

  std::vector<net::PeerInfo> list_peers() const;
  // The peers this node heard from itself (what its gossip and join replies spread): hearsay it has
  // not checked yet may be an address nobody answers at.
  std::vector<net::PeerInfo> heard_peers() const;
  bool knows(const net::NodeId& id) const;
  // The status of a known id; none for an unknown one.
  std::optional<net::PeerStatus> status_of(const net::NodeId& id) const;
  // Where a known id is dialled now (it moves when the peer speaks from another port); none for an
  // unknown one.
  std::optional<net::SocketAddr> address_of(const net::NodeId& id) const;
  // A peer named by someone else (a JoinAck or Announce list). A new id is inserted with its
  // times clamped to now, unless the table is full, it is this node, it sits at this node's
  // address, or it was last seen longer than the stale limit ago; a known id takes the given
  // status and the later of the two last_seen times.
  void upsert_peer(net::PeerInfo peer);
  // A peer that spoke to this node itself (the sender of a Join or Announce, the node joined).
  // A known id takes the address it speaks from now; any other entry at that address is an earlier
  // incarnation and leaves the table. Not taken when it is this node (its id or its address) or
  // when the table is full and the peer is new. A taken peer is no longer one to find again.
  Contact upsert_contact(net::PeerInfo peer);
  // A peer this node knew before its restart: one to find again, checked at the next pass, taking
  // no table slot until it answers. Ignored when the id is in the table or it is this node.
  void remember_peer(const KnownPeer& peer);
  // Known ids only. Healthy is an answer: last_seen = now. Unreachable changes only the status, so
  // a peer that stops answering ages out. True when the answer is the entry's first or follows a
  // status other than Healthy (the two may hold writes the other missed).
  bool update_peer_status(const net::NodeId& id, net::PeerStatus status);
  // A peer to find again answered at `peer.address`: it takes a table slot again, as a contact.
  // kNo when it is no longer one to find again at that address, or the table is full.
  Revived revive(const KnownPeer& peer);
  // Another node answered at the address of the dropped peer `id`: it is not to be found there.
  void forget_dropped(const net::NodeId& id, const net::SocketAddr& address);
  // The dropped peers whose next check is due (each then waits longer for its next one), and those
  // whose time is up (forgotten here).
  Retries due_retries();
  // True while `id` is a dropped or remembered peer still to be found again.
  bool remembers(const net::NodeId& id) const;
  LostPeers lost_peers() const;
  // Called at each health pass with its period: time beyond the period since the previous pass was
  // spent with this node not running, and is not counted as its peers' silence.
  void note_health_pass(std::chrono::nanoseconds period);
  // The entry `id` was checked at `address` and `answered` replied there instead: the entry is
  // dropped, and the answering node (unless it is this node) takes its place.
  void replace_peer(const net::NodeId& id, const net::SocketAddr& address, const net::NodeId& answered);
  // Drops every peer whose last_seen is not strictly later than now - timeout, and every peer that
  // has not answered this node within timeout, except those joining through this node: the dropped.
  // Those that answered once become peers to find again.
  std::vector<DroppedPeer> remove_stale_peers(std::chrono::nanoseconds timeout);
  // The peers worth finding again after a restart: those in the table that answered (ordered by
  // id), then the ones to find again (the latest answer first, then by id).
  std::vector<KnownPeer> known_peers() const;
  // `id` is taking this node's snapshot (begin_join once its Join is taken, end_join once the
  // transfer has ended, whatever its outcome); its end counts as an answer.
  void begin_join(const net::NodeId& id);
  void end_join(const net::NodeId& id);
  bool joining(const net::NodeId& id) const;
  // Healthy peers plus this node reach quorum_size.
  bool has_quorum(size_t quorum_size) const;

  NodeState node_state() const { return state_.load(); }
  void set_node_state(NodeState state) { state_.store(state); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    net::PeerInfo info;
    Clock::time_point answered;  // the last answer this node saw itself (or, for hearsay, last_seen)
    bool known = false;          // answered this node at least once
  };
  // A peer to find again.
  struct Lost {
    net::SocketAddr address;
    Clock::time_point answered;  // its last answer; the epoch for one only a restart remembered
    Clock::time_point until;     // tried until then
    Clock::time_point next_try;
    Clock::duration wait;  // before the try after next_try
    bool dropped;          // by this node while it ran; else known only from before its restart
  };
  bool is_self(const net::PeerInfo& peer) const REQUIRES(mu_);
  bool full() const REQUIRES(mu_) { return peers_.size() >= max_peers_; }
  Clock::duration first_wait() const { return std::min<Clock::duration>(stale_limit_, retry_.cap); }
  // Keeps `lost` under `id`; when the list is full, the one heard from least recently makes room.
  void keep_lost(const net::NodeId& id, Lost lost) REQUIRES(mu_);
  // Calls the change hook when `change` is true.
  void told(bool change) const EXCLUDES(mu_);
  Contact upsert_contact_locked(net::PeerInfo peer, bool& change) REQUIRES(mu_);

  const net::NodeId self_;
  const size_t max_peers_;
  const std::chrono::nanoseconds stale_limit_;  // hearsay older than this is not taken
  const RetryPolicy retry_;
  mutable Mutex mu_;
  std::optional<net::SocketAddr> own_address_ GUARDED_BY(mu_);
  std::unordered_map<net::NodeId, Entry, net::NodeIdHash> peers_ GUARDED_BY(mu_);
  // Never an id of peers_ (an entry moves between the two).
  std::unordered_map<net::NodeId, Lost, net::NodeIdHash> lost_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> last_pass_ GUARDED_BY(mu_);
  // Joins in progress per peer id (a restarted joiner may overlap its earlier attempt).
  std::unordered_map<net::NodeId, int, net::NodeIdHash> joins_ GUARDED_BY(mu_);
  std::atomic<NodeState> state_{NodeState::kNormal};
  std::function<void()> on_change_;
};

}  // namespace vessik
