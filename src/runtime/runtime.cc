// The runtime is built on first use. A forked child inherits the parent's runtime object but none of
// its threads, so an at-fork handler drops it in the child (leaked: its locks may be held by threads
// that no longer exist) and the child builds a fresh one on its next use. Objects made before the
// fork compare their generation with `fork_generation` and refuse to run in the child.
#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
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

std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<uint64_t> g_generation{0};
// Taken to build the runtime; held across fork so the child never inherits it locked.
quorl::Mutex g_build_mu;

void before_fork() ACQUIRE(g_build_mu) { g_build_mu.lock(); }
void after_fork_in_parent() RELEASE(g_build_mu) { g_build_mu.unlock(); }
void after_fork_in_child() RELEASE(g_build_mu) {
  g_build_mu.unlock();
  g_runtime.store(nullptr);
  g_live.store(nullptr);  // the parent's runtime has no threads here: exit must not wait on it
  g_generation.fetch_add(1);
}
}  // namespace

Runtime& Runtime::get() {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
  quorl::MutexLock lock(g_build_mu);
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
  static const bool registered = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  (void)registered;
  // Deliberately leaked: see the header's file comment.
  Runtime* r = new Runtime();
  g_runtime.store(r, std::memory_order_release);
  return *r;
}

uint64_t fork_generation() { return g_generation.load(std::memory_order_acquire); }

Runtime::Runtime()
    : keep_running_(asio::make_work_guard(io_)), blocking_threads_(blocking_threads()), blocking_(blocking_threads_) {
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
        } catch (...) {}
      }
      quorl::MutexLock lock(exit_mu_);
      --running_workers_;
      workers_left_.notify_all();
      park();
    });
    // Never joined (see the header): detached, a worker that leaves at exit is not a leaked thread.
    workers_.back().detach();
  }
  construct_error_categories();
  g_live.store(this, std::memory_order_release);
  static const bool hooked = std::atexit(&Runtime::stop_at_exit) == 0;
  (void)hooked;
}

void Runtime::stop_at_exit() {
  if (Runtime* r = g_live.load(std::memory_order_acquire)) r->stop_workers(std::chrono::seconds(1));
}

// A stopped thread parks instead of leaving: a leaving thread runs its thread-local destructors
// (the crypto library's per-thread state among them), and those would race the exit handlers
// registered before ours, which run after it. Parked, it is simply gone with the process.
void Runtime::park() {
  for (;;) parked_.wait(exit_mu_);
}

// Bounded: a thread blocked for good (on the interpreter lock of a finalized interpreter, on a
// device) must not hang the exit; it is then left as before.
void Runtime::stop_workers(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  io_.stop();
  // Pool threads park too, each on a job queued behind what the pool already holds, so a job
  // still running (a proof of work, a sync) ends before any later exit handler frees what it uses.
  for (size_t i = 0; i < blocking_threads_; ++i) {
    asio::post(blocking_, [this] {
      quorl::MutexLock lock(exit_mu_);
      ++parked_blocking_;
      workers_left_.notify_all();
      park();
    });
  }
  quorl::MutexLock lock(exit_mu_);
  const size_t self_worker = t_is_worker ? 1 : 0;
  const size_t self_blocking = blocking_.get_executor().running_in_this_thread() ? 1 : 0;
  while (running_workers_ > self_worker || parked_blocking_ + self_blocking < blocking_threads_) {
    if (!workers_left_.wait_until(exit_mu_, deadline)) break;
  }
}

asio::any_io_executor executor() { return Runtime::get().executor(); }

}  // namespace vessik::runtime
