// Blocks a plain thread (a test body, a benchmark's main, a command-line tool) until a coroutine
// has run to its end on the runtime, and hands back its result or rethrows its exception.
// Never call it from a runtime worker: the worker would wait on a task that may need that very
// worker to make progress, and with every worker waiting the process hangs. A task still running
// at the deadline is reported by an exception rather than waited for forever, so a stuck test
// fails with a message instead of hanging the run.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "runtime/runtime.h"

namespace vessik::runtime {

template <class T>
T run_sync(asio::awaitable<T> task, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  // The task and the promise travel as coroutine parameters, so they live in the spawned frame and
  // the caller's stack may unwind as soon as the result is in.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  spawn([](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done->set_value();
      } else {
        done->set_value(co_await std::move(task));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }(std::move(task), done));
  if (result.wait_for(deadline) != std::future_status::ready) {
    throw std::runtime_error("run_sync: the task did not finish within " + std::to_string(deadline.count()) + " s");
  }
  return result.get();
}

}  // namespace vessik::runtime
