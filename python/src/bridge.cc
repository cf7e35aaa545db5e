// Call road: get_running_loop -> create_future -> add_done_callback -> spawn on a strand of the
// runtime. The done-callback runs on the loop's thread and, for a cancelled future, posts the
// cancellation to the task's strand (Asio cancellation signals are not thread-safe). Completion
// queues the outcome for the call's loop; the first outcome of a burst takes the interpreter lock
// through the finalization gate (never while a core lock is held) and schedules one drain with
// `call_soon_threadsafe`. The drain, on the loop's thread, asks `cancelled()`, builds each result
// and sets it on its future.
#include "bridge.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gil.h"
#include "ref.h"
#include "runtime/runtime.h"

namespace vessik::py {
namespace {

// What the task and the done-callback share. The Python references are dropped only with the
// interpreter lock held, and leaked once the interpreter is closing.
struct Shared {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  std::atomic<bool> cancel_requested{false};
  Ref loop;
  Ref future;

  explicit Shared(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  ~Shared() {
    // Normally released by the completion; here only when the interpreter was gone by then.
    loop.leak();
    future.leak();
  }
};

using SharedPtr = std::shared_ptr<Shared>;

constexpr const char* kCapsuleName = "vessik.call";

PyObject* g_get_running_loop = nullptr;  // asyncio.get_running_loop, kept for the process

bool cancelled(PyObject* future) {
  Ref answer = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!answer) {
    PyErr_WriteUnraisable(future);
    return false;
  }
  return answer.get() == Py_True;
}

// done_callback(future): the capsule `self` holds the call's shared state.
PyObject* done_callback(PyObject* capsule, PyObject* future) {
  return guarded([&]() -> PyObject* {
    auto* shared = static_cast<SharedPtr*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (!shared) return nullptr;
    if (cancelled(future) && !(*shared)->cancel_requested.exchange(true)) {
      SharedPtr keep = *shared;
      asio::post(keep->strand, [keep] { keep->cancel.emit(asio::cancellation_type::terminal); });
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_done_def = {"_on_done", &done_callback, METH_O, nullptr};

// The result (or exception) object and the future's setter that delivers it; false on a Python
// error.
bool build_delivery(PyObject* future, std::exception_ptr fault, Outcome& out, Ref* setter, Ref* value) {
  const char* method = "set_result";
  if (fault) {
    std::string text = "internal fault in an asynchronous call";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {
    }
    method = "set_exception";
    Ref msg = make_str(text);
    PyObject* type = task_fault_type();
    *value = msg && type ? Ref::steal(PyObject_CallFunctionObjArgs(type, msg.get(), nullptr)) : Ref();
  } else if (out.error) {
    method = "set_exception";
    *value = Ref::steal(make_exception(*out.error));
  } else {
    *value = out.make ? Ref::steal(out.make()) : Ref::borrow(Py_None);
    if (!*value) {
      // The builder failed: deliver its Python error as the future's exception.
      PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_NormalizeException(&t, &v, &tb);
      if (tb && v) PyException_SetTraceback(v, tb);
      Py_XDECREF(t);
      Py_XDECREF(tb);
      if (!v) return false;
      *value = Ref::steal(v);
      method = "set_exception";
    }
  }
  if (!*value) return false;
  *setter = Ref::steal(PyObject_GetAttrString(future, method));
  return static_cast<bool>(*setter);
}

// Finished calls waiting for their loop, by loop. The first call queued for a loop schedules one
// drain there; calls that finish before the drain runs only join the queue, so a burst of results
// costs one interpreter-lock hold on a worker and one loop wake-up. Each queued call holds a
// reference to its loop, so a loop in this map is alive and its address names it.
struct Ready {
  SharedPtr call;
  std::exception_ptr fault;
  Outcome out;
};
std::mutex g_ready_mu;
std::unordered_map<PyObject*, std::vector<Ready>> g_ready;

std::vector<Ready> take_ready(PyObject* loop) {
  std::lock_guard lock(g_ready_mu);
  auto it = g_ready.find(loop);
  if (it == g_ready.end()) return {};
  std::vector<Ready> items = std::move(it->second);
  g_ready.erase(it);
  return items;
}

// Interpreter lock held: releases the call's Python references.
void release_call(Shared& s, Ref* loop, Ref* future) {
  *loop = std::move(s.loop);
  *future = std::move(s.future);
}

// drain(loop): runs on the loop's thread and delivers every queued result of that loop.
PyObject* drain(PyObject*, PyObject* loop_arg) {
  std::vector<Ready> items = take_ready(loop_arg);
  for (Ready& r : items) {
    Ref loop, future;
    release_call(*r.call, &loop, &future);
    if (r.call->cancel_requested.load() || cancelled(future.get())) continue;
    Ref setter, value;
    if (!build_delivery(future.get(), r.fault, r.out, &setter, &value)) {
      PyErr_WriteUnraisable(future.get());
      continue;
    }
    Ref done = Ref::steal(PyObject_CallFunctionObjArgs(setter.get(), value.get(), nullptr));
    if (!done) PyErr_WriteUnraisable(future.get());
  }
  Py_RETURN_NONE;
}

PyMethodDef g_drain_def = {"_drain", &drain, METH_O, nullptr};
PyObject* g_drain = nullptr;

// Worker thread, no interpreter lock: queues the result and, for the first one of a burst,
// schedules the drain on the call's loop.
void complete(const SharedPtr& shared, std::exception_ptr fault, Outcome out) {
  PyObject* loop_key = shared->loop.get();
  bool first;
  {
    std::lock_guard lock(g_ready_mu);
    auto& queue = g_ready[loop_key];
    first = queue.empty();
    queue.push_back(Ready{shared, fault, std::move(out)});
  }
  if (!first) return;
  WorkerGil gil;
  if (!gil.acquired()) return;  // the interpreter is closing: the queued references are leaked
  Ref args = Ref::steal(Py_BuildValue("(OO)", g_drain, loop_key));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
  Ref call = Ref::steal(PyObject_GetAttrString(loop_key, "call_soon_threadsafe"));
  Ref done = args && kwargs && call ? Ref::steal(PyObject_Call(call.get(), args.get(), kwargs.get())) : Ref();
  if (done) return;
  // A closed loop: reported, and the futures stay pending.
  PyErr_WriteUnraisable(loop_key);
  std::vector<Ready> dropped = take_ready(loop_key);
  for (Ready& r : dropped) {
    Ref loop, future;
    release_call(*r.call, &loop, &future);
  }
}

bool ensure_ready() {
  if (!g_get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    g_get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!g_get_running_loop) return false;
  }
  if (!g_drain) {
    g_drain = PyCFunction_New(&g_drain_def, nullptr);
    if (!g_drain) return false;
  }
  return true;
}

}  // namespace

Outcome Outcome::none() { return Outcome{nullptr, std::nullopt}; }

PyObject* start_async_call(Body body) {
  if (!ensure_ready()) return nullptr;
  Ref loop = Ref::steal(PyObject_CallNoArgs(g_get_running_loop));
  if (!loop) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  auto shared = std::make_shared<Shared>(asio::make_strand(runtime::executor()));
  auto* holder = new SharedPtr(shared);
  Ref capsule = Ref::steal(PyCapsule_New(holder, kCapsuleName, [](PyObject* c) {
    delete static_cast<SharedPtr*>(PyCapsule_GetPointer(c, kCapsuleName));
  }));
  if (!capsule) {
    delete holder;
    return nullptr;
  }
  Ref callback = Ref::steal(PyCFunction_New(&g_done_def, capsule.get()));
  if (!callback) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;

  shared->loop = std::move(loop);
  shared->future = future;
  asio::co_spawn(shared->strand, std::move(body),
                 asio::bind_cancellation_slot(shared->cancel.slot(),
                                              [shared](std::exception_ptr fault, Outcome out) mutable {
                                                complete(shared, fault, std::move(out));
                                              }));
  return future.release();
}

}  // namespace vessik::py
