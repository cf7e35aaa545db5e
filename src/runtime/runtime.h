// The process-wide async runtime: one io_context run by hardware_concurrency() worker threads for
// coroutines, sockets and timers, plus a separate blocking pool for file I/O, fsync and CPU-heavy
// bodies that never suspend, so network I/O and timers are never starved by them.
// Built on first use and never destroyed: its workers may be blocked (on the interpreter lock, on a
// device) when the process exits, and joining them from a static destructor could hang the exit.
// At exit the workers and the blocking pool are stopped and given a short while to park: a handler
// still running while static objects are destroyed (an error category, a logger, the crypto
// library's state) would touch freed memory.
// A forked child gets a runtime of its own on first use (see `fork_generation`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "quorl/src/primitives/thread_annotations.h"
#include "runtime/parked_handler.h"

namespace vessik::runtime {

class Runtime {
 public:
  static Runtime& get();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }
  size_t worker_count() const { return workers_.size(); }
  size_t blocking_thread_count() const { return blocking_threads_; }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime() = delete;

  static void stop_at_exit();
  void stop_workers(std::chrono::milliseconds grace);
  [[noreturn]] void park() REQUIRES(exit_mu_);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
  size_t blocking_threads_;
  asio::thread_pool blocking_;
  quorl::Mutex exit_mu_;
  quorl::CondVar workers_left_;
  quorl::CondVar parked_;  // never notified
  size_t running_workers_ GUARDED_BY(exit_mu_) = 0;
  size_t parked_blocking_ GUARDED_BY(exit_mu_) = 0;
};

// Shorthand for Runtime::get().executor().
asio::any_io_executor executor();

// How many times this process is a forked child of a process that had built the runtime. An
// object holding runtime state made under another generation belongs to the parent and must not
// be used: its tasks would wait for threads that do not exist here.
uint64_t fork_generation();

// Runs what it is given at once on the calling thread, even when asked for a later run. Only for
// handlers that do nothing, such as a detached task's end: posting those would wake another worker
// per task for no work at all.
struct InlineExecutor {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
  friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

// Starts a detached task on the runtime: nothing waits for it and its result or exception is
// dropped. `task` is an asio::awaitable<T> on the runtime's executor type.
template <class Awaitable>
void spawn(Awaitable&& task) {
  asio::co_spawn(executor(), std::forward<Awaitable>(task), asio::bind_executor(InlineExecutor{}, asio::detached));
}

namespace detail {
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}  // namespace detail

// Runs `body` on `where` (the blocking pool's executor, or a strand of it) and resumes the awaiting
// coroutine on its own executor with the result. An exception thrown by the body is rethrown in the
// awaiting coroutine, never on a pool thread. The body runs to its end even if the awaiting task is
// cancelled meanwhile.
template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(Executor where, F body) {
  using R = std::invoke_result_t<F&>;
  using V = detail::BlockingValue<R>;
  auto outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<V>)>(
          [](auto handler, Executor ex, F f) {
            ParkedHandler<std::exception_ptr, std::optional<V>> parked(std::move(handler));
            asio::post(ex, [f = std::move(f), p = std::move(parked)]() mutable {
              std::optional<V> value;
              std::exception_ptr error;
              try {
                if constexpr (std::is_void_v<R>) {
                  f();
                  value.emplace();
                } else {
                  value.emplace(f());
                }
              } catch (...) {
                error = std::current_exception();
              }
              p.post(std::move(error), std::move(value));
            });
          },
          asio::use_awaitable, std::move(where), std::move(body));
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

// run_on the blocking pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F body) {
  return run_on(Runtime::get().blocking_executor(), std::move(body));
}

}  // namespace vessik::runtime
