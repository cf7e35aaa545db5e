// ParkedHandler: a completion handler put aside until something else completes it, type-erased so
// that one queue can hold handlers from coroutines, callbacks and tests alike.
// It is completed at most once, always by post to the handler's own executor (never inline, so a
// releaser never runs a waiter's code on its own stack); a work guard keeps that executor alive.
// Destroying a parked handler without completing it destroys the handler and its arguments.
#pragma once

#include <memory>
#include <tuple>
#include <utility>

#include <asio.hpp>

namespace vessik::runtime {

template <class... Args>
class ParkedHandler {
 public:
  ParkedHandler() = default;

  template <class Handler>
  explicit ParkedHandler(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the handler with the given arguments; the parked handler is empty afterwards.
  void post(Args... args) {
    auto impl = std::move(impl_);
    if (impl) impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args&&... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

    void post(Args&&... args) override {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(handler), w = std::move(work), a = std::make_tuple(std::move(args)...)]() mutable {
        std::apply(std::move(h), std::move(a));
      });
    }

    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace vessik::runtime
