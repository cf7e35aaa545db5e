// The general road (see bridge_general_road.h). Queued calls hold a reference to their loop, so a
// loop named in the queue table is alive and its address names it. `g_ready_mu` is a leaf lock.
#include "bridge_general_road.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.h"
#include "gil.h"
#include "types/thread_annotations.h"

namespace vessik::py::bridge {
namespace {

// Finished calls waiting for a loop without a port, by loop. The first call queued for a loop
// schedules one drain there; calls that finish before the drain runs only join the queue.
Mutex g_ready_mu;
auto& g_ready GUARDED_BY(g_ready_mu) = *new std::unordered_map<PyObject*, std::vector<Ready>>();

std::vector<Ready> take_ready(PyObject* loop) {
  MutexLock lock(g_ready_mu);
  auto it = g_ready.find(loop);
  if (it == g_ready.end()) return {};
  std::vector<Ready> items = std::move(it->second);
  g_ready.erase(it);
  return items;
}

// drain(loop): runs on the loop's thread and delivers every queued result of that loop.
PyObject* drain(PyObject*, PyObject* loop_arg) {
  return guarded([&]() -> PyObject* {
    std::vector<Ready> items = take_ready(loop_arg);
    deliver(items);
    Py_RETURN_NONE;
  });
}

PyMethodDef g_drain_def = {"_drain", &drain, METH_O, nullptr};
PyObject* g_drain = nullptr;

// Worker thread: drops the call's references, delivering nothing.
void release_quietly(const SharedPtr& shared) {
  WorkerGil gil;
  if (!gil.acquired()) return;  // the interpreter is closing: the references are leaked
  Ref loop, future;
  release_call(*shared, &loop, &future);
}

// Interpreter lock held, with the error of `call_soon_threadsafe` pending. A loop that closed
// while calls were in flight (the program left through an exception) has nobody to tell: its
// calls are released quietly. Any other failure is reported.
void report_unless_closed(PyObject* loop) {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  Ref closed = Ref::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
  const bool quiet = closed && closed.get() == Py_True;
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
  if (quiet) {
    PyErr_Clear();
  } else {
    PyErr_WriteUnraisable(loop);
  }
}

}  // namespace

void complete_by_call_soon(const SharedPtr& shared, std::exception_ptr fault, Outcome out) {
  if (shared->cancel_requested.load()) {
    // Nothing to deliver (its loop may well be closed by now): only the references to drop.
    release_quietly(shared);
    return;
  }
  PyObject* loop_key = shared->loop.get();
  bool first;
  {
    MutexLock lock(g_ready_mu);
    auto& queue = g_ready[loop_key];
    first = queue.empty();
    queue.push_back(Ready{shared, fault, std::move(out)});
  }
  if (!first) return;
  WorkerGil gil;
  if (!gil.acquired()) return;  // the interpreter is closing: the queued references are leaked
  Ref call = Ref::steal(PyObject_GetAttr(loop_key, g_names.call_soon_threadsafe));
  Ref args = Ref::steal(PyTuple_Pack(2, g_drain, loop_key));
  Ref done = call && args ? Ref::steal(PyObject_Call(call.get(), args.get(), g_names.context_kwargs)) : Ref();
  if (done) return;
  // The futures stay pending; a closed loop is not worth a report (see report_unless_closed).
  report_unless_closed(loop_key);
  std::vector<Ready> dropped = take_ready(loop_key);
  for (Ready& r : dropped) {
    Ref loop, future;
    release_call(*r.call, &loop, &future);
  }
}

bool general_road_ready() { return g_drain || (g_drain = PyCFunction_New(&g_drain_def, nullptr)); }

void general_road_before_fork() ACQUIRE(g_ready_mu) { g_ready_mu.lock(); }
void general_road_after_fork_in_parent() RELEASE(g_ready_mu) { g_ready_mu.unlock(); }

// The calls waiting for a loop are the parent's (they hold the parent's core objects): leaked.
void general_road_after_fork_in_child() RELEASE(g_ready_mu) {
  new std::unordered_map<PyObject*, std::vector<Ready>>(std::exchange(g_ready, {}));
  g_ready_mu.unlock();
}

}  // namespace vessik::py::bridge
