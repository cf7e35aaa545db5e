// AsyncRwLock: a read-write lock for coroutines. Readers share it, a writer holds it alone.
// Fairness is FIFO: waiters are granted in arrival order, so a waiting writer holds back every
// reader that arrives after it (and try_read fails while a writer holds or waits). A reader that
// waits does so only behind a writer.
// Waiters are resumed by post to their own executor, never inline on the releasing thread.
// A waiter cancelled through its cancellation slot leaves the queue and completes with
// operation_aborted; one cancelled after its grant keeps the grant, and a grant whose handler is
// destroyed unrun is released by the guard it carries, so no grant ever leaks.
// The internal mutex is held only for queue bookkeeping, never across a suspension.
// A FIFO-fair lock is not re-entrant: a task that takes a shared hold twice deadlocks as soon as
// a writer queues between the two acquisitions.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "quorl/src/primitives/thread_annotations.h"
#include "runtime/parked_handler.h"

namespace vessik::runtime {

namespace detail {
struct RwLockState;
// Releases one shared (exclusive = false) or exclusive hold.
void rw_release(RwLockState& state, bool exclusive);
}  // namespace detail

// A hold of the lock; releases it when destroyed. Empty guards (moved-from, or from a cancelled
// acquisition) release nothing.
template <bool kExclusive>
class [[nodiscard]] RwLockGuard {
 public:
  RwLockGuard() = default;
  explicit RwLockGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
  RwLockGuard(RwLockGuard&& other) noexcept : state_(std::move(other.state_)) {}
  RwLockGuard& operator=(RwLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~RwLockGuard() { release(); }

  bool owns_lock() const { return state_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

  void release() {
    if (auto s = std::move(state_)) detail::rw_release(*s, kExclusive);
  }

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

using ReadGuard = RwLockGuard<false>;
using WriteGuard = RwLockGuard<true>;

namespace detail {

struct RwWaiter {
  enum class Stage { kStarting, kQueued, kDone };
  bool exclusive = false;
  Stage stage = Stage::kStarting;  // under RwLockState::mu
  bool cancel_requested = false;   // a cancellation that came while kStarting
  std::list<std::shared_ptr<RwWaiter>>::iterator pos;
  // Exactly one of these is set, by the kind of the waiter.
  ParkedHandler<std::error_code, ReadGuard> on_read;
  ParkedHandler<std::error_code, WriteGuard> on_write;
};

struct RwLockState : std::enable_shared_from_this<RwLockState> {
  quorl::Mutex mu;
  size_t readers GUARDED_BY(mu) = 0;
  bool writer GUARDED_BY(mu) = false;
  std::list<std::shared_ptr<RwWaiter>> queue GUARDED_BY(mu);

  bool try_acquire(bool exclusive) REQUIRES(mu);
  // Grants the waiter at once when the lock is free, completes it aborted when it was cancelled
  // while starting, and otherwise queues it.
  void start(const std::shared_ptr<RwWaiter>& waiter);
  void cancel(const std::shared_ptr<RwWaiter>& waiter);
  // Grants what the queue's front allows; the caller posts the returned waiters after unlocking.
  std::vector<std::shared_ptr<RwWaiter>> grant_locked() REQUIRES(mu);
  void complete_granted(std::vector<std::shared_ptr<RwWaiter>>& granted);
};

template <bool kExclusive>
struct RwAcquire {
  std::shared_ptr<RwLockState> state;

  static auto& handler_of(RwWaiter& w) {
    if constexpr (kExclusive)
      return w.on_write;
    else
      return w.on_read;
  }

  template <class Handler>
  void operator()(Handler&& handler) {
    using Guard = RwLockGuard<kExclusive>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<RwWaiter>();
    waiter->exclusive = kExclusive;
    handler_of(*waiter) = ParkedHandler<std::error_code, Guard>(std::forward<Handler>(handler));
    // The cancellation handler goes in before the waiter can complete: once completed, the
    // waiter's own handler clears the slot on another thread, and the two must not overlap.
    if (slot.is_connected()) {
      slot.assign([s = state, w = std::weak_ptr<RwWaiter>(waiter)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto waiter = w.lock()) s->cancel(waiter);
      });
    }
    state->start(waiter);
  }
};

}  // namespace detail

class AsyncRwLock {
 public:
  AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Succeed only when the hold can be granted at once without overtaking a waiter.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // Completion signature void(std::error_code, Guard); operation_aborted when cancelled.
  template <class Token>
  auto async_read(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, ReadGuard)>(detail::RwAcquire<false>{state_}, token);
  }
  template <class Token>
  auto async_write(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, WriteGuard)>(detail::RwAcquire<true>{state_}, token);
  }

  // Coroutine forms: they suspend only while the lock is unavailable. A cancelled wait throws
  // asio's operation_aborted system_error.
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

// A value behind an AsyncRwLock. A read hold gives const access, a write hold mutable access;
// members that must tolerate concurrent shared holders use their own small locks or atomics.
template <class T>
class RwLocked {
 public:
  template <bool kExclusive>
  class Ref {
   public:
    using Value = std::conditional_t<kExclusive, T, const T>;
    Ref(RwLockGuard<kExclusive> guard, Value* value) : guard_(std::move(guard)), value_(value) {}
    Value& operator*() const { return *value_; }
    Value* operator->() const { return value_; }
    void release() {
      guard_.release();
      value_ = nullptr;
    }

   private:
    RwLockGuard<kExclusive> guard_;
    Value* value_;
  };
  using ReadRef = Ref<false>;
  using WriteRef = Ref<true>;

  template <class... A>
  explicit RwLocked(A&&... args) : value_(std::forward<A>(args)...) {}

  asio::awaitable<ReadRef> read() { co_return ReadRef(co_await lock_.read(), &value_); }
  asio::awaitable<WriteRef> write() { co_return WriteRef(co_await lock_.write(), &value_); }
  std::optional<ReadRef> try_read() {
    if (auto g = lock_.try_read()) return ReadRef(std::move(*g), &value_);
    return std::nullopt;
  }
  std::optional<WriteRef> try_write() {
    if (auto g = lock_.try_write()) return WriteRef(std::move(*g), &value_);
    return std::nullopt;
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

// Named acquisitions used by the read, write and maintenance paths.
template <class T>
asio::awaitable<typename RwLocked<T>::ReadRef> read_locked(RwLocked<T>& locked) {
  return locked.read();
}
template <class T>
asio::awaitable<typename RwLocked<T>::WriteRef> write_locked(RwLocked<T>& locked) {
  return locked.write();
}

}  // namespace vessik::runtime
