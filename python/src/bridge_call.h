// What the bridge's mechanisms share about one call: its state (owned by the task and the
// done-callback together), a finished call waiting for its loop, and the delivery of results on
// the loop's thread. Python references inside are dropped only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "bridge.h"
#include "ref.h"

namespace vessik::py::bridge {

struct Port;
using PortPtr = std::shared_ptr<Port>;

// What the task and the done-callback share. The Python references are dropped only with the
// interpreter lock held, and leaked once the interpreter is closing.
struct Shared {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  std::atomic<bool> cancel_requested{false};
  Ref loop;
  Ref future;
  PortPtr port;            // null: the general road
  bool delivered = false;  // its result was set; on the loop's thread only
  bool started = false;    // run_call began; on the strand only

  explicit Shared(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  ~Shared() {
    // Normally released by the completion; here only when the interpreter was gone by then.
    loop.leak();
    future.leak();
  }
};

using SharedPtr = std::shared_ptr<Shared>;

// A finished call waiting for its loop.
struct Ready {
  SharedPtr call;
  std::exception_ptr fault;
  Outcome out;
};

// Interned method names and the call keywords, made once (interpreter lock held) by
// ensure_names and kept for the process.
struct Names {
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* add_reader = nullptr;
  PyObject* call_soon = nullptr;
  PyObject* context_kwargs = nullptr;  // {"context": None}
};
extern Names g_names;

// Calls made and not yet finished (their completion began), in every loop.
extern std::atomic<long> g_unfinished;

// Interpreter lock held: true when `future` was cancelled (a failing question is reported).
bool cancelled(PyObject* future);

// Interpreter lock held: releases the call's Python references into `loop` and `future`.
void release_call(Shared& s, Ref* loop, Ref* future);

// Interpreter lock held: the result (or exception) object and the name of the future's setter
// that delivers it; false on a Python error.
bool build_delivery(std::exception_ptr fault, Outcome& out, PyObject** setter, Ref* value);

// Interpreter lock held, on the loop's thread: sets each result on its future.
void deliver(std::vector<Ready>& items);

// Worker thread, no interpreter lock: hands the outcome to the call's loop.
void complete(const SharedPtr& shared, std::exception_ptr fault, Outcome out);

}  // namespace vessik::py::bridge
