// ReplicationQueues: the local writes waiting to be sent to each peer. Each peer has one queue,
// drained by at most `max_senders` sender tasks that take the oldest write first. A queue is bounded
// in writes and in bytes: a write that would pass the bound is not queued for that peer, nor is any
// later one until the queue has drained (the peer caught up with what was queued); the writes a
// peer was not sent, or never acknowledged, are owed to it until an anti-entropy pass that began
// after them completes. Lock: each queue's mu_ and the table's mu_, short, never held across I/O
// or while logging; the table's is taken before a queue's, never after.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/message.h"
#include "types/thread_annotations.h"

namespace vessik {

struct QueuedWrite {
  std::shared_ptr<const std::string> body;  // the encoded WriteEvent, shared by the write's peers
  std::string write_id;
  FullKey key;

  // What the entry holds for this peer: the body counts in full for each peer it waits for.
  size_t bytes() const { return sizeof(QueuedWrite) + body->size() + write_id.size() + key.ns.size() + key.key.size(); }
};

// What a peer's queue holds or is owed, as summed up for tests, benchmarks and the stop report.
struct ReplicationBacklog {
  uint64_t queued = 0;     // writes waiting, and writes a sender holds
  uint64_t bytes = 0;      // of those
  uint64_t owed = 0;       // not sent (past the bound) or never acknowledged, and no pass since
  bool repairing = false;  // a pass to bring the peer level runs
};

class PeerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  PeerQueue(size_t max_writes, size_t max_bytes, size_t max_senders)
      : max_writes_(max_writes), max_bytes_(max_bytes), max_senders_(max_senders) {}

  struct Offered {
    bool start_sender = false;    // the caller spawns one more sender
    bool overflow_began = false;  // this write was the first one past the bound
    size_t writes = 0;            // queued when it began
    size_t bytes = 0;
  };
  Offered offer(QueuedWrite write) EXCLUDES(mu_);

  // The oldest waiting write, now held by the calling sender; none when no write waits, and the
  // sender ends. The last sender to end sets `repair_due` when the peer is owed writes and no pass
  // for it runs or failed lately: the pass is then claimed, and the caller runs it.
  std::optional<QueuedWrite> take(bool& repair_due) EXCLUDES(mu_);
  // The write a sender held (of `bytes`) was acknowledged, or given up (then it is owed).
  void finish(bool delivered, size_t bytes) EXCLUDES(mu_);

  // Claims the pass that brings the peer level now, whenever a failed one ended: when the queue
  // has drained, owes writes and no such pass runs (a stop's last try). False: nothing to claim.
  bool claim_repair() EXCLUDES(mu_);
  // The claimed pass ended; no drain starts another before `retry_after` (later than now after a
  // failure, so that a peer that fails its passes is not asked at every drain).
  void repair_ended(Clock::time_point retry_after) EXCLUDES(mu_);
  // Owed writes now: a pass that begins after this call brings them all.
  uint64_t owed() const EXCLUDES(mu_);
  // A pass that began when `covered` writes were owed completed, bringing the peer `brought`
  // versions. When that leaves the peer owed nothing although it was owed some: the versions the
  // passes brought since it was last level (several passes may each bring some, and they bring
  // what it lacks whether or not it was owed); else none.
  std::optional<uint64_t> brought_level(uint64_t covered, uint64_t brought) EXCLUDES(mu_);
  // A pass that did not complete, or that the peer refused some of, still brought it `brought`
  // versions: counted with the next pass that leaves it level.
  void brought_some(uint64_t brought) EXCLUDES(mu_);

  ReplicationBacklog backlog() const EXCLUDES(mu_);
  // Nothing waits, is held by a sender or is being repaired.
  bool idle() const EXCLUDES(mu_);

 private:
  bool due_for_repair() const REQUIRES(mu_);

  const size_t max_writes_;
  const size_t max_bytes_;
  const size_t max_senders_;
  mutable Mutex mu_;
  std::deque<QueuedWrite> waiting_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;    // of the waiting and the held writes
  size_t held_ GUARDED_BY(mu_) = 0;     // writes senders hold
  size_t senders_ GUARDED_BY(mu_) = 0;  // running sender tasks
  bool overflowing_ GUARDED_BY(mu_) = false;
  uint64_t owed_ GUARDED_BY(mu_) = 0;
  uint64_t brought_ GUARDED_BY(mu_) = 0;  // versions, by passes since the peer was last owed nothing
  bool repairing_ GUARDED_BY(mu_) = false;
  Clock::time_point retry_after_ GUARDED_BY(mu_){};
};

// Every peer's queue, made on the first write for it.
class ReplicationQueues {
 public:
  ReplicationQueues(size_t max_writes, size_t max_bytes, size_t max_senders)
      : max_writes_(max_writes), max_bytes_(max_bytes), max_senders_(max_senders) {}

  // The queue of `peer`. A new queue first drops the idle ones of peers not in `known` (those that
  // left the table), so the table stays about the size of the peer table.
  std::shared_ptr<PeerQueue> of(const net::NodeId& peer, const std::vector<net::PeerInfo>& known) EXCLUDES(mu_);
  // The queue of `peer` if it has one.
  std::shared_ptr<PeerQueue> find(const net::NodeId& peer) const EXCLUDES(mu_);
  std::vector<std::pair<net::NodeId, std::shared_ptr<PeerQueue>>> all() const EXCLUDES(mu_);

 private:
  const size_t max_writes_;
  const size_t max_bytes_;
  const size_t max_senders_;
  mutable Mutex mu_;
  std::unordered_map<net::NodeId, std::shared_ptr<PeerQueue>, net::NodeIdHash> queues_ GUARDED_BY(mu_);
};

}  // namespace vessik
