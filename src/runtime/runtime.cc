#include "runtime/runtime.h"

#include <algorithm>

namespace vessik::runtime {

namespace {
size_t worker_threads() { return std::max(1u, std::thread::hardware_concurrency()); }
// File work blocks on devices rather than CPUs, so the pool is wider than the worker pool.
size_t blocking_threads() { return std::max<size_t>(4, 2 * worker_threads()); }
}  // namespace

Runtime& Runtime::get() {
  // Deliberately leaked: see the file comment.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime()
    : keep_running_(asio::make_work_guard(io_)),
      blocking_threads_(blocking_threads()),
      blocking_(blocking_threads_) {
  const size_t n = worker_threads();
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws must not take the worker (and with it the process) down.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

asio::any_io_executor executor() { return Runtime::get().executor(); }

}  // namespace vessik::runtime
