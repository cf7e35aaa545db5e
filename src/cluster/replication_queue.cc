/*
 * Bounds each peer's queue of outgoing writes and tracks how many writes the peer is owed. offer
 * queues a write and asks the caller to start a sender. Senders call take in a loop and report
 * each write they held with finish. Once a bound is passed, writes are only counted as owed until
 * the last sender finds the queue empty. Repair passes are claimed by take or claim_repair, closed
 * by repair_ended, and credited by brought_level or brought_some.
 */
#include "cluster/replication_queue.h"

#include <algorithm>
#include <utility>

namespace vessik {

PeerQueue::Offered PeerQueue::offer(QueuedWrite write) {
  const size_t bytes = write.bytes();
  MutexLock lock(mu_);
  Offered out;
  // Held writes count against the bound too: with max_writes_ 4, three waiting and one held writes
  // make a fifth offer start the overflow.
  const size_t queued = waiting_.size() + held_;
  // An empty queue takes any one write: nothing else would drain it and end the overflow.
  if (!overflowing_ && queued > 0 && (queued >= max_writes_ || bytes_ + bytes > max_bytes_)) {
    overflowing_ = true;
    out = {false, true, queued, bytes_};
  }
  // The write that starts the overflow, and every later one until the drain, is dropped and
  // counted only in owed_.
  if (overflowing_) {
    ++owed_;
    return out;
  }
  waiting_.push_back(std::move(write));
  bytes_ += bytes;
  // A max_senders_ of 0 still allows one sender, so a queued write always has a sender to take it.
  if (senders_ < std::max<size_t>(max_senders_, 1)) {
    ++senders_;
    out.start_sender = true;
  }
  return out;
}

std::optional<QueuedWrite> PeerQueue::take(bool& repair_due) {
  repair_due = false;
  MutexLock lock(mu_);
  if (!waiting_.empty()) {
    QueuedWrite write = std::move(waiting_.front());
    waiting_.pop_front();
    ++held_;
    return write;
  }
  if (--senders_ > 0) return std::nullopt;
  // Drained: every queued write was delivered or given up, so the peer can take writes again.
  overflowing_ = false;
  if (due_for_repair()) {
    repairing_ = true;
    repair_due = true;
  }
  return std::nullopt;
}

void PeerQueue::finish(bool delivered, size_t bytes) {
  MutexLock lock(mu_);
  --held_;
  // The subtraction is clamped, so a larger reported size cannot wrap bytes_ below zero.
  bytes_ -= std::min(bytes, bytes_);
  if (!delivered) ++owed_;
}

bool PeerQueue::due_for_repair() const { return owed_ > 0 && !repairing_ && Clock::now() >= retry_after_; }

bool PeerQueue::claim_repair() {
  MutexLock lock(mu_);
  // This refuses while any sender runs. Unlike take, it ignores retry_after_.
  if (senders_ > 0 || owed_ == 0 || repairing_) return false;
  repairing_ = true;
  return true;
}

void PeerQueue::repair_ended(Clock::time_point retry_after) {
  MutexLock lock(mu_);
  repairing_ = false;
  retry_after_ = retry_after;
}

uint64_t PeerQueue::owed() const {
  MutexLock lock(mu_);
  return owed_;
}

std::optional<uint64_t> PeerQueue::brought_level(uint64_t covered, uint64_t brought) {
  MutexLock lock(mu_);
  if (owed_ == 0) return std::nullopt;
  // A pass that began before anything was owed still brought what it brought since.
  brought_ += brought;
  // A covered of 0 only adds to the credited versions and leaves owed_ unchanged.
  if (covered == 0) return std::nullopt;
  // With owed_ 5, covered 3 leaves 2 owed and returns nothing; covered 7 clamps to zero and hands
  // back the accumulated total.
  owed_ -= std::min(covered, owed_);
  if (owed_ > 0) return std::nullopt;
  return std::exchange(brought_, 0);
}

void PeerQueue::brought_some(uint64_t brought) {
  MutexLock lock(mu_);
  if (owed_ > 0) brought_ += brought;
}

ReplicationBacklog PeerQueue::backlog() const {
  MutexLock lock(mu_);
  return {waiting_.size() + held_, bytes_, owed_, repairing_};
}

bool PeerQueue::idle() const {
  MutexLock lock(mu_);
  return waiting_.empty() && held_ == 0 && !repairing_;
}

std::shared_ptr<PeerQueue> ReplicationQueues::of(const net::NodeId& peer, const std::vector<net::PeerInfo>& known) {
  MutexLock lock(mu_);
  auto it = queues_.find(peer);
  if (it != queues_.end()) return it->second;
  auto listed = [&](const net::NodeId& id) {
    return std::any_of(known.begin(), known.end(), [&](const net::PeerInfo& p) { return p.node_id == id; });
  };
  // Each idle() takes a queue's lock while the table's lock is held, which is the required order.
  // Queues of peers still in known are kept even when idle.
  std::erase_if(queues_, [&](const auto& entry) { return !listed(entry.first) && entry.second->idle(); });
  auto queue = std::make_shared<PeerQueue>(max_writes_, max_bytes_, max_senders_);
  queues_.emplace(peer, queue);
  return queue;
}

std::shared_ptr<PeerQueue> ReplicationQueues::find(const net::NodeId& peer) const {
  MutexLock lock(mu_);
  auto it = queues_.find(peer);
  return it == queues_.end() ? nullptr : it->second;
}

std::vector<std::pair<net::NodeId, std::shared_ptr<PeerQueue>>> ReplicationQueues::all() const {
  MutexLock lock(mu_);
  return {queues_.begin(), queues_.end()};
}

}  // namespace vessik
