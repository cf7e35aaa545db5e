#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

namespace vessik::runtime {

namespace {
size_t worker_threads() { return std::max(1u, std::thread::hardware_concurrency()); }
// File work blocks on devices rather than CPUs, so the pool is wider than the worker pool.
size_t blocking_threads() { return std::max<size_t>(4, 2 * worker_threads()); }

// The runtime that exit stops: the newest one (a forked child builds its own).
std::atomic<Runtime*> g_live{nullptr};
thread_local bool t_is_worker = false;

// Error categories are function-local statics, destroyed at exit in reverse order of construction.
// Building them before the exit hook is registered keeps them alive until the workers are stopped.
void construct_error_categories() {
  (void)std::system_category();
  (void)std::generic_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::error::get_misc_category();
}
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
  running_workers_ = n;
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      t_is_worker = true;
      // A handler that throws must not take the worker (and with it the process) down.
      for (;;) {
        try {
          io_.run();
          break;
        } catch (...) {
        }
      }
      std::lock_guard lock(exit_mu_);
      --running_workers_;
      workers_left_.notify_all();
    });
  }
  construct_error_categories();
  g_live.store(this, std::memory_order_release);
  static const bool hooked = std::atexit(&Runtime::stop_at_exit) == 0;
  (void)hooked;
}

void Runtime::stop_at_exit() {
  if (Runtime* r = g_live.load(std::memory_order_acquire)) r->stop_workers(std::chrono::seconds(1));
}

// Bounded: a worker blocked for good (on the interpreter lock of a finalized interpreter, on a
// device) must not hang the exit; it is then left as before.
void Runtime::stop_workers(std::chrono::milliseconds grace) {
  io_.stop();
  blocking_.stop();
  std::unique_lock lock(exit_mu_);
  const size_t self = t_is_worker ? 1 : 0;
  workers_left_.wait_for(lock, grace, [&] { return running_workers_ <= self; });
}

asio::any_io_executor executor() { return Runtime::get().executor(); }

}  // namespace vessik::runtime
