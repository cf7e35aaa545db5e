// The asyncio bridge: every asynchronous method returns a future made by the caller's running loop
// and runs its body as a task on the runtime. The body is built on the calling thread from a call
// state that holds no Python object, so it runs without the interpreter lock; its outcome is
// turned into Python objects on the loop's thread, woken through a descriptor the loop watches
// (or `call_soon_threadsafe` for loops that watch none), unless the future was cancelled. Cancelling the future stops
// the body at its next wait. Reads the core can answer without waiting skip all of this: their future is made done on
// the calling thread (answer_now_or_start), and so do the first steps of a call that never wait
// (begin_now_or_start), whose end then comes straight from the thread that finished its work.
#pragma once

#include <Python.h>

#include <exception>
#include <functional>
#include <optional>

#include <asio.hpp>

#include "errors.h"
#include "ref.h"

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

namespace detail {
// Interpreter lock held, for answer_now_or_start.
Ref running_loop();
bool answers_now();
PyObject* completed_future(const Ref& loop, Outcome out);
PyObject* start_on_loop(Ref loop, Body body);
}  // namespace detail

// Interpreter lock held. Like start_async_call(later()), except that when `now()` gives an
// outcome (the core answered on this thread without waiting) the future returned is already done
// with it: awaiting it does not suspend, and no thread is woken. `now` runs only once the running
// loop was found, so a call without one fails as start_async_call's does and reads nothing.
template <class Now, class Later>
PyObject* answer_now_or_start(Now&& now, Later&& later) {
  Ref loop = detail::running_loop();
  if (!loop) return nullptr;
  if (detail::answers_now()) {
    if (std::optional<Outcome> out = now()) return detail::completed_future(loop, std::move(*out));
  }
  return detail::start_on_loop(std::move(loop), later());
}

// What finishes a call started by begin_now_or_start: called once, from any thread and without the
// interpreter lock, with the call's outcome (or the fault that stopped it).
using Complete = std::function<void(Outcome, std::exception_ptr)>;

// Interpreter lock held. For a call whose first steps run on this thread and never wait, and whose
// end comes from whichever thread finishes its work, with no task of its own: once the running loop
// was found and the future made, `begin(complete)` runs here. When it returns false (having done
// nothing) the call is started as start_async_call(later()) instead. A call completed before
// `begin` returned gets its future done at once, as answer_now_or_start's. Cancelling the future
// stops nothing of such a call; only its result is then not delivered.
PyObject* begin_now_or_start(const std::function<bool(Complete)>& begin, const std::function<Body()>& later);

// Inside `begin` (interpreter lock held): whether calls other than this one are still in flight.
bool other_calls_in_flight();

// A test switch (interpreter lock held): with false, answer_now_or_start always starts the body,
// so one test can run over both paths. Returns the previous setting.
bool set_answers_now(bool on);

// Registers what a forked child needs to start calls of its own (once per process, at import).
bool install_bridge_fork_handlers();

}  // namespace vessik::py
