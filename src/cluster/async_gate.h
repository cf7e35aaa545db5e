// AsyncGate: at most N holders at once; the others wait in line without blocking a thread.
#pragma once

#include <algorithm>
#include <cstddef>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace vessik {

class AsyncGate {
 public:
  AsyncGate(asio::any_io_executor executor, size_t slots) : slots_(std::move(executor), std::max<size_t>(slots, 1)) {}

  // Waits for a slot; every acquire is paired with one release.
  asio::awaitable<void> acquire() {
    co_await slots_.async_send(asio::error_code{}, 0, asio::experimental::as_tuple(asio::use_awaitable));
  }
  void release() {
    slots_.try_receive([](asio::error_code, int) {});
  }

 private:
  // A slot is one buffered element: a send waits while the buffer is full.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slots_;
};

}  // namespace vessik
