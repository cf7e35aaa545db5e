// The asyncio bridge: every asynchronous method returns a future made by the caller's running loop
// and runs its body as a task on the runtime. The body is built on the calling thread from a call
// state that holds no Python object, so it runs without the interpreter lock; its outcome is
// turned into Python objects on the loop's thread, woken through a descriptor the loop watches
// (or `call_soon_threadsafe` for loops that watch none), unless the future was cancelled. Cancelling the future stops the body at its next wait.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>

#include <asio.hpp>

#include "errors.h"

namespace vessik::py {

// What a body hands back: a builder of the Python result, run later with the interpreter lock
// held (null from it means a Python error is set), or a core error to raise.
struct Outcome {
  std::function<PyObject*()> make;
  std::optional<DeferredError> error;

  static Outcome none();
  static Outcome value(std::function<PyObject*()> make) { return Outcome{std::move(make), std::nullopt}; }
  static Outcome failure(DeferredError err) { return Outcome{nullptr, std::move(err)}; }
};

using Body = asio::awaitable<Outcome>;

// Interpreter lock held. Starts `body` and returns the new future; with no running loop (or when
// the future cannot be made) returns null with the Python error set, and the body never runs.
PyObject* start_async_call(Body body);

// Registers what a forked child needs to start calls of its own (once per process, at import).
bool install_bridge_fork_handlers();

}  // namespace vessik::py
