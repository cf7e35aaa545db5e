// Call road: get_running_loop -> create_future -> add_done_callback -> queue the call for the
// launcher (bridge_launcher.h). The done-callback runs on the loop's thread and, for a cancelled
// future, posts the cancellation to the task's strand (Asio cancellation signals are not
// thread-safe). Completion goes through the loop's port (bridge_ports.h) or, for loops that cannot
// watch a descriptor and calls finished after their loop closed, the general road
// (bridge_general_road.h); either way the results are built and set on the loop's thread.
#include "bridge.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bridge_call.h"
#include "bridge_general_road.h"
#include "bridge_launcher.h"
#include "bridge_ports.h"
#include "ref.h"
#include "runtime/runtime.h"

namespace vessik::py {
namespace bridge {

Names g_names;
std::atomic<long> g_unfinished{0};

namespace {

// Kept for the process (made once, interpreter lock held).
PyObject* g_get_running_loop = nullptr;  // asyncio.get_running_loop

// The done-callback of one call: a callable holding the call's shared state, one small object
// per call (no tracking by the cycle collector: it refers to no Python object). Called with the
// future; for a cancelled one, posts the cancellation to the task's strand.
struct DoneCallback {
  PyObject_HEAD SharedPtr call;
};

PyObject* done_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* future = PyTuple_GetItem(args, 0);
    if (!future) return nullptr;
    if (kwargs && PyDict_Size(kwargs) > 0) {
      PyErr_SetString(PyExc_TypeError, "the done-callback takes no keyword arguments");
      return nullptr;
    }
    const SharedPtr& call = reinterpret_cast<DoneCallback*>(self)->call;
    // A future the bridge completed itself was not cancelled: no need to ask it.
    if (!call->delivered && cancelled(future) && !call->cancel_requested.exchange(true)) {
      SharedPtr keep = call;
      asio::post(keep->strand, [keep] { keep->cancel.emit(asio::cancellation_type::terminal); });
    }
    Py_RETURN_NONE;
  });
}

void done_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<DoneCallback*>(self)->call.~SharedPtr();
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyType_Slot g_done_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&done_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&done_dealloc)},
    {0, nullptr},
};
PyType_Spec g_done_spec = {"vessik._internal._DoneCallback", sizeof(DoneCallback), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_done_slots};
PyTypeObject* g_done_type = nullptr;

// A new done-callback for `call`; null with a Python error set.
PyObject* new_done_callback(SharedPtr call) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_done_type, Py_tp_alloc));
  PyObject* obj = alloc(g_done_type, 0);
  if (!obj) return nullptr;
  new (&reinterpret_cast<DoneCallback*>(obj)->call) SharedPtr(std::move(call));
  return obj;
}

}  // namespace

bool cancelled(PyObject* future) {
  Ref answer = Ref::steal(PyObject_CallMethodObjArgs(future, g_names.cancelled, nullptr));
  if (!answer) {
    PyErr_WriteUnraisable(future);
    return false;
  }
  return answer.get() == Py_True;
}

bool build_delivery(std::exception_ptr fault, Outcome& out, PyObject** setter, Ref* value) {
  *setter = g_names.set_result;
  if (fault) {
    std::string text = "internal fault in an asynchronous call";
    // Running out of memory is the caller's to handle (a smaller request may succeed), not a fault.
    PyObject* type = task_fault_type();
    try {
      std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
      type = PyExc_MemoryError;
      text = "out of memory in an asynchronous call";
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {}
    *setter = g_names.set_exception;
    Ref msg = make_str(text);
    *value = msg && type ? Ref::steal(PyObject_CallFunctionObjArgs(type, msg.get(), nullptr)) : Ref();
  } else if (out.error) {
    *setter = g_names.set_exception;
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
      *setter = g_names.set_exception;
    }
  }
  return static_cast<bool>(*value);
}

// Interpreter lock held: releases the call's Python references.
void release_call(Shared& s, Ref* loop, Ref* future) {
  *loop = std::move(s.loop);
  *future = std::move(s.future);
}

// Interpreter lock held, on the loop's thread: sets each result on its future.
void deliver(std::vector<Ready>& items) {
  for (Ready& r : items) {
    Ref loop, future;
    release_call(*r.call, &loop, &future);
    if (r.call->cancel_requested.load() || cancelled(future.get())) continue;
    PyObject* setter = nullptr;
    Ref value;
    if (!build_delivery(r.fault, r.out, &setter, &value)) {
      PyErr_WriteUnraisable(future.get());
      continue;
    }
    r.call->delivered = true;
    Ref done = Ref::steal(PyObject_CallMethodObjArgs(future.get(), setter, value.get(), nullptr));
    if (!done) PyErr_WriteUnraisable(future.get());
  }
}

void complete(const SharedPtr& shared, std::exception_ptr fault, Outcome out) {
  g_unfinished.fetch_sub(1, std::memory_order_relaxed);
  if (Port* port = shared->port.get()) {
    if (queue_on_port(*port, shared, fault, out)) return;
  }
  complete_by_call_soon(shared, fault, std::move(out));
}

namespace {

// The child of a fork has none of the parent's threads. The calls waiting for a launcher or for a
// loop are the parent's and are leaked; the locks, taken by the forking thread across the fork,
// are free again.
void before_fork() {
  launcher_before_fork();
  general_road_before_fork();
}

void after_fork_in_parent() {
  general_road_after_fork_in_parent();
  launcher_after_fork_in_parent();
}

void after_fork_in_child() {
  general_road_after_fork_in_child();
  launcher_after_fork_in_child();
  ports_after_fork_in_child();
}

PyObject* intern(const char* name) { return PyUnicode_InternFromString(name); }

bool ensure_ready() {
  if (g_names.context_kwargs) return true;
  if (!g_get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    g_get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!g_get_running_loop) return false;
  }
  for (auto [slot, name] : {std::pair{&g_names.create_future, "create_future"},
                            {&g_names.add_done_callback, "add_done_callback"},
                            {&g_names.cancelled, "cancelled"},
                            {&g_names.set_result, "set_result"},
                            {&g_names.set_exception, "set_exception"},
                            {&g_names.call_soon_threadsafe, "call_soon_threadsafe"},
                            {&g_names.add_reader, "add_reader"},
                            {&g_names.call_soon, "call_soon"}}) {
    if (!*slot && !(*slot = intern(name))) return false;
  }
  if (!g_done_type && !(g_done_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_done_spec)))) return false;
  if (!general_road_ready() || !ports_ready()) return false;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
  if (!kwargs) return false;
  g_names.context_kwargs = kwargs.release();
  return true;
}

}  // namespace
}  // namespace bridge

using namespace bridge;

Outcome Outcome::none() { return Outcome{nullptr, std::nullopt}; }

bool install_bridge_fork_handlers() {
  return pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
}

namespace detail {

namespace {
bool g_answers_now = true;
}  // namespace

bool answers_now() { return g_answers_now; }

Ref running_loop() {
  if (!ensure_ready()) return Ref();
  return Ref::steal(PyObject_CallNoArgs(g_get_running_loop));
}

PyObject* completed_future(const Ref& loop, Outcome out) {
  Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), g_names.create_future, nullptr));
  if (!future) return nullptr;
  PyObject* setter = nullptr;
  Ref value;
  if (!build_delivery(nullptr, out, &setter, &value)) return nullptr;
  Ref done = Ref::steal(PyObject_CallMethodObjArgs(future.get(), setter, value.get(), nullptr));
  if (!done) return nullptr;
  return future.release();
}

}  // namespace detail

bool set_answers_now(bool on) { return std::exchange(detail::g_answers_now, on); }

PyObject* start_async_call(Body body) {
  Ref loop = detail::running_loop();
  if (!loop) return nullptr;
  return detail::start_on_loop(std::move(loop), std::move(body));
}

namespace {

// Who delivers a call begun on the loop's thread: that thread, when the call finished before it
// returned the future, or the finishing thread through complete().
struct Handoff {
  enum Phase : int { kBeginning, kPending, kDone };
  explicit Handoff(SharedPtr c) : call(std::move(c)) {}
  SharedPtr call;
  std::atomic<int> phase{kBeginning};
  std::atomic<bool> finished{false};  // a second finish (a fault thrown after the first) is dropped
  // Written by the finisher before it sets kDone, read by the beginner after it sees kDone.
  Outcome out;
  std::exception_ptr fault;

  void finish(Outcome o, std::exception_ptr f) {
    if (finished.exchange(true, std::memory_order_relaxed)) return;
    out = std::move(o);
    fault = std::move(f);
    if (phase.exchange(kDone, std::memory_order_acq_rel) == kPending) complete_elsewhere();
  }

  // As complete(), from a thread that must not wait on the interpreter lock (the log's flusher,
  // with every append behind it): the general road, which takes it, goes through a runtime worker.
  void complete_elsewhere() {
    g_unfinished.fetch_sub(1, std::memory_order_relaxed);
    if (Port* port = call->port.get()) {
      if (queue_on_port(*port, call, fault, out)) return;
    }
    asio::post(runtime::executor(),
               [c = call, f = fault, o = std::move(out)]() mutable { complete_by_call_soon(c, f, std::move(o)); });
  }
};

// A new future on `loop` and the call state that its done-callback signals; null with the Python
// error set when either cannot be made (then nothing runs).
SharedPtr new_call(PyObject* loop, Ref& future) {
  future = Ref::steal(PyObject_CallMethodObjArgs(loop, g_names.create_future, nullptr));
  if (!future) return nullptr;
  auto shared = std::make_shared<Shared>(asio::make_strand(runtime::executor()));
  Ref callback = Ref::steal(new_done_callback(shared));
  if (!callback) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethodObjArgs(future.get(), g_names.add_done_callback, callback.get(), nullptr));
  if (!added) return nullptr;
  shared->future = future;
  return shared;
}

}  // namespace

PyObject* begin_now_or_start(const std::function<bool(Complete)>& begin, const std::function<Body()>& later) {
  Ref loop = detail::running_loop();
  if (!loop) return nullptr;
  if (!detail::answers_now()) return detail::start_on_loop(std::move(loop), later());
  Ref future;
  SharedPtr shared = new_call(loop.get(), future);
  if (!shared) return nullptr;
  PortPtr port = port_for(loop.get());
  shared->port = port;
  shared->loop = loop;

  auto handoff = std::make_shared<Handoff>(shared);
  g_unfinished.fetch_add(1, std::memory_order_relaxed);
  bool begun = true;
  try {
    begun = begin([handoff](Outcome out, std::exception_ptr fault) { handoff->finish(std::move(out), fault); });
  } catch (...) {
    handoff->finish(Outcome::none(), std::current_exception());
  }
  if (!begun) {
    g_unfinished.fetch_sub(1, std::memory_order_relaxed);
    if (port) poll_port(port, loop.get());
    launch(std::move(shared), later());
    return future.release();
  }
  if (handoff->phase.exchange(Handoff::kPending, std::memory_order_acq_rel) == Handoff::kDone) {
    g_unfinished.fetch_sub(1, std::memory_order_relaxed);
    std::vector<Ready> items;
    items.push_back(Ready{shared, handoff->fault, std::move(handoff->out)});
    deliver(items);
    return future.release();
  }
  if (port) count_on_port(port);
  return future.release();
}

bool other_calls_in_flight() { return g_unfinished.load(std::memory_order_relaxed) > 1; }

PyObject* detail::start_on_loop(Ref loop, Body body) {
  Ref future;
  SharedPtr shared = new_call(loop.get(), future);
  if (!shared) return nullptr;
  shared->port = port_for(loop.get());
  if (shared->port) poll_port(shared->port, loop.get());
  shared->loop = std::move(loop);
  launch(std::move(shared), std::move(body));
  return future.release();
}

}  // namespace vessik::py
