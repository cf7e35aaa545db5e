/*
 * An asynchronous reader-writer lock: any number of readers or one writer hold it, and waiters are
 * granted in arrival order from a queue in RwLockState. A request first tries to acquire under the
 * mutex. Failing that, start queues its RwWaiter, and each release or cancel runs grant_locked
 * under the mutex, then posts the granted completions after the mutex is dropped. A waiter moves
 * from kStarting to kQueued to kDone, and cancel acts on whichever stage it finds.
 */
#include "runtime/async_rw_lock.h"

#include <cassert>

namespace vessik::runtime {
namespace detail {

bool RwLockState::try_acquire(bool exclusive) {
  // Nobody may overtake a queued waiter: that is what keeps writers from starving.
  if (writer || !queue.empty()) return false;
  if (exclusive) {
    if (readers > 0) return false;
    writer = true;
  } else {
    ++readers;
  }
  return true;
}

void RwLockState::start(const std::shared_ptr<RwWaiter>& waiter) {
  std::error_code outcome;
  {
    quorl::MutexLock lock(mu);
    if (waiter->cancel_requested) {
      outcome = asio::error::operation_aborted;
    } else if (!try_acquire(waiter->exclusive)) {
      waiter->stage = RwWaiter::Stage::kQueued;
      // The stored iterator lets cancel erase this waiter from the middle of the queue.
      waiter->pos = queue.insert(queue.end(), waiter);
      return;
    }
    waiter->stage = RwWaiter::Stage::kDone;
  }
  // Free (or cancelled before it queued): complete at once, but still by post.
  if (waiter->exclusive)
    waiter->on_write.post(outcome, outcome ? WriteGuard() : WriteGuard(shared_from_this()));
  else
    waiter->on_read.post(outcome, outcome ? ReadGuard() : ReadGuard(shared_from_this()));
}

std::vector<std::shared_ptr<RwWaiter>> RwLockState::grant_locked() {
  std::vector<std::shared_ptr<RwWaiter>> granted;
  // Grants come from the front, in order: a run of readers is granted together, and a writer is
  // granted alone. With the lock free, a queue [R, R, W, R] grants both readers and stops at W.
  while (!queue.empty()) {
    auto& front = queue.front();
    if (front->exclusive) {
      if (writer || readers > 0) break;
      writer = true;
    } else {
      if (writer) break;
      ++readers;
    }
    front->stage = RwWaiter::Stage::kDone;
    granted.push_back(std::move(front));
    queue.pop_front();
    if (writer) break;
  }
  return granted;
}

// Runs after the mutex is dropped; each granted waiter's guard takes its own share of the state.
void RwLockState::complete_granted(std::vector<std::shared_ptr<RwWaiter>>& granted) {
  for (auto& w : granted) {
    if (w->exclusive)
      w->on_write.post(std::error_code(), WriteGuard(shared_from_this()));
    else
      w->on_read.post(std::error_code(), ReadGuard(shared_from_this()));
  }
}

void RwLockState::cancel(const std::shared_ptr<RwWaiter>& waiter) {
  std::vector<std::shared_ptr<RwWaiter>> granted;
  {
    quorl::MutexLock lock(mu);
    if (waiter->stage == RwWaiter::Stage::kStarting) {
      waiter->cancel_requested = true;  // start() completes it
      return;
    }
    // Already granted: the grant stands and its guard releases it.
    if (waiter->stage == RwWaiter::Stage::kDone) return;
    waiter->stage = RwWaiter::Stage::kDone;
    // Marking the waiter kDone before erasing it keeps a second cancel from erasing it again.
    queue.erase(waiter->pos);
    // A cancelled writer at the front may have been all that held readers back.
    granted = grant_locked();
  }
  if (waiter->exclusive)
    waiter->on_write.post(asio::error::operation_aborted, WriteGuard());
  else
    waiter->on_read.post(asio::error::operation_aborted, ReadGuard());
  complete_granted(granted);
}

void rw_release(RwLockState& state, bool exclusive) {
  std::vector<std::shared_ptr<RwWaiter>> granted;
  {
    quorl::MutexLock lock(state.mu);
    if (exclusive) {
      assert(state.writer);
      state.writer = false;
    } else {
      assert(state.readers > 0);
      --state.readers;
    }
    // Releasing may let the queue front through, for example the waiting writer once the last
    // reader leaves.
    granted = state.grant_locked();
  }
  state.complete_granted(granted);
}

}  // namespace detail

std::optional<ReadGuard> AsyncRwLock::try_read() {
  quorl::MutexLock lock(state_->mu);
  if (!state_->try_acquire(false)) return std::nullopt;
  return ReadGuard(state_);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  quorl::MutexLock lock(state_->mu);
  if (!state_->try_acquire(true)) return std::nullopt;
  return WriteGuard(state_);
}

asio::awaitable<ReadGuard> AsyncRwLock::read() {
  // When the lock is free at once, this returns without queuing or posting anything; otherwise it
  // waits its turn in the queue.
  if (auto g = try_read()) co_return std::move(*g);
  co_return co_await async_read(asio::use_awaitable);
}

asio::awaitable<WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  co_return co_await async_write(asio::use_awaitable);
}

}  // namespace vessik::runtime
