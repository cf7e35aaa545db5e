/*
 * Completes shutdown waits when the shared state fires or is closed. Each waiter moves from
 * starting to queued to done under the state's mutex, and whichever of set, start or cancel marks
 * it done posts its handler, outside the lock, so it completes once. A cancellation that comes
 * before start runs is recorded, and start turns it into operation_aborted.
 */
#include "runtime/shutdown_signal.h"

namespace vessik::runtime {
namespace detail {

void ShutdownState::set(bool v, bool close) {
  std::list<std::shared_ptr<ShutdownWaiter>> woken;
  {
    quorl::MutexLock lock(mu);
    // Once closed, later sends and closes change nothing.
    if (closed) return;
    if (close)
      closed = true;
    else
      value = v;
    if (!fired_locked()) return;
    // Swapping the list out lets the handlers be posted after unlocking; marking them done first
    // makes a racing cancel return without posting.
    woken.swap(waiters);
    for (auto& w : woken) w->stage = ShutdownWaiter::Stage::kDone;
  }
  for (auto& w : woken) w->handler.post(std::error_code());
}

void ShutdownState::start(const std::shared_ptr<ShutdownWaiter>& waiter) {
  std::error_code outcome;
  {
    quorl::MutexLock lock(mu);
    if (waiter->cancel_requested) {
      outcome = asio::error::operation_aborted;
    } else if (!fired_locked()) {
      waiter->stage = ShutdownWaiter::Stage::kQueued;
      waiter->pos = waiters.insert(waiters.end(), waiter);
      return;
    }
    waiter->stage = ShutdownWaiter::Stage::kDone;
  }
  waiter->handler.post(outcome);
}

void ShutdownState::cancel(const std::shared_ptr<ShutdownWaiter>& waiter) {
  {
    quorl::MutexLock lock(mu);
    if (waiter->stage == ShutdownWaiter::Stage::kStarting) {
      waiter->cancel_requested = true;  // start() completes it
      return;
    }
    if (waiter->stage == ShutdownWaiter::Stage::kDone) return;
    waiter->stage = ShutdownWaiter::Stage::kDone;
    waiters.erase(waiter->pos);
  }
  waiter->handler.post(asio::error::operation_aborted);
}

}  // namespace detail

bool ShutdownReceiver::is_shutdown() const {
  quorl::MutexLock lock(state_->mu);
  return state_->fired_locked();
}

ShutdownSender::ShutdownSender() : state_(std::make_shared<detail::ShutdownState>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    // The old state is closed before this sender drops it.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ShutdownSender::send(bool value) {
  if (state_) state_->set(value, false);
}

void ShutdownSender::close() {
  if (state_) state_->set(false, true);
}

asio::awaitable<void> wait_for_shutdown(ShutdownReceiver& receiver) {
  if (receiver.is_shutdown()) co_return;
  co_await receiver.async_wait(asio::use_awaitable);
}

}  // namespace vessik::runtime
