// The shutdown signal: one boolean that starts false, held by a sender and any number of receivers.
// It is level-triggered: a receiver sees shutdown while the value is true or once the sender is
// gone (closed), however late it subscribed or started waiting; a change back to false is not a
// shutdown.
// Closing (sending true, or destroying the sender) only posts the waiters' completions; it never
// waits for them, so the owner may be released on any thread, including one that holds the
// interpreter lock.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio.hpp>

#include "quorl/src/primitives/thread_annotations.h"
#include "runtime/parked_handler.h"

namespace vessik::runtime {

namespace detail {

struct ShutdownWaiter {
  enum class Stage { kStarting, kQueued, kDone };
  Stage stage = Stage::kStarting;  // under ShutdownState::mu
  bool cancel_requested = false;   // a cancellation that came while kStarting
  std::list<std::shared_ptr<ShutdownWaiter>>::iterator pos;
  ParkedHandler<std::error_code> handler;
};

struct ShutdownState {
  quorl::Mutex mu;
  bool value GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::list<std::shared_ptr<ShutdownWaiter>> waiters GUARDED_BY(mu);

  bool fired_locked() const REQUIRES(mu) { return closed || value; }
  void set(bool v, bool close);
  // Completes the waiter at once when the signal has fired (or it was cancelled while starting),
  // and otherwise queues it.
  void start(const std::shared_ptr<ShutdownWaiter>& waiter);
  void cancel(const std::shared_ptr<ShutdownWaiter>& waiter);
};

struct ShutdownWait {
  std::shared_ptr<ShutdownState> state;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<ShutdownWaiter>();
    waiter->handler = ParkedHandler<std::error_code>(std::forward<Handler>(handler));
    // Assigned before the waiter can complete, for the reason given in async_rw_lock.h.
    if (slot.is_connected()) {
      slot.assign([s = state, w = std::weak_ptr<ShutdownWaiter>(waiter)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto waiter = w.lock()) s->cancel(waiter);
      });
    }
    state->start(waiter);
  }
};

}  // namespace detail

class ShutdownReceiver {
 public:
  // True once the signal has fired: the value is true or the sender is gone.
  bool is_shutdown() const;

  // Completion signature void(std::error_code); operation_aborted when the wait is cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(detail::ShutdownWait{state_}, token);
  }

 private:
  friend class ShutdownSender;
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownSender {
 public:
  ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender() { close(); }

  void send(bool value);
  // Closes the signal: every receiver, present and future, sees shutdown. Idempotent.
  void close();
  ShutdownReceiver subscribe() const { return ShutdownReceiver(state_); }

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

// Waits until the receiver's signal has fired. Returns at once when it already has. Throws
// asio's operation_aborted system_error when the waiting task is cancelled.
asio::awaitable<void> wait_for_shutdown(ShutdownReceiver& receiver);

}  // namespace vessik::runtime
