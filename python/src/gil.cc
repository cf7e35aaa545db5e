// The gate between worker threads and the interpreter. A worker announces itself (`g_inside`)
// before it looks at the gate, and the exit hook closes the gate before it counts the workers
// inside; with both steps sequentially consistent, either the worker sees the closed gate or the
// hook sees the worker and waits for it (with the interpreter lock released, so it can finish).
#include "gil.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "ref.h"
#include "types/thread_annotations.h"

namespace vessik::py {
namespace {

std::atomic<bool> g_closed{false};
std::atomic<int> g_inside{0};
Mutex g_mu;  // taken around the notify and the wait on g_inside, so a notify is never missed
CondVar g_left;
void (*g_before_close)() = nullptr;  // set once, before the hook is registered

void leave() {
  if (g_inside.fetch_sub(1) == 1 && g_closed.load()) {
    MutexLock lock(g_mu);
    g_left.notify_all();
  }
}

PyObject* on_exit(PyObject*, PyObject*) {
  if (g_before_close) g_before_close();
  g_closed.store(true);
  Py_BEGIN_ALLOW_THREADS;
  MutexLock lock(g_mu);
  while (g_inside.load() != 0) g_left.wait(g_mu);
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

// Workers inside the gate at a fork stay in the parent; the child counts none.
void before_fork() ACQUIRE(g_mu) { g_mu.lock(); }
void after_fork_in_parent() RELEASE(g_mu) { g_mu.unlock(); }
void after_fork_in_child() RELEASE(g_mu) {
  g_mu.unlock();
  g_inside.store(0);
}

PyMethodDef g_exit_def = {"_vessik_exit_hook", on_exit, METH_NOARGS, nullptr};

}  // namespace

WorkerGil::WorkerGil() {
  g_inside.fetch_add(1);
  if (g_closed.load()) {
    leave();
    return;
  }
  state_ = PyGILState_Ensure();
  acquired_ = true;
}

WorkerGil::~WorkerGil() {
  if (!acquired_) return;
  PyGILState_Release(state_);
  leave();
}

bool interpreter_closing() { return g_closed.load(); }

bool install_exit_hook(void (*before_close)()) {
  g_before_close = before_close;
  if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "could not register the at-fork handlers");
    return false;
  }
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&g_exit_def, nullptr));
  if (!hook) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

}  // namespace vessik::py
