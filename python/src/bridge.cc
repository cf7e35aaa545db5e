// Call road: get_running_loop -> create_future -> add_done_callback -> spawn on a strand of the
// runtime. The done-callback runs on the loop's thread and, for a cancelled future, posts the
// cancellation to the task's strand (Asio cancellation signals are not thread-safe). Completion
// runs on the strand: it takes the interpreter lock through the finalization gate (never while a
// core lock is held), asks `cancelled()`, builds the result and schedules the completer on the
// loop, which asks `cancelled()` once more before setting the result or exception.
#include "bridge.h"

#include <atomic>
#include <memory>
#include <string>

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

// completer(future, setter, value): runs on the loop's thread.
PyObject* completer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "completer takes 3 arguments");
    return nullptr;
  }
  Ref answer = Ref::steal(PyObject_CallMethod(args[0], "cancelled", nullptr));
  if (!answer) return nullptr;
  if (answer.get() == Py_True) Py_RETURN_NONE;
  return PyObject_CallFunctionObjArgs(args[1], args[2], nullptr);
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

PyMethodDef g_completer_def = {"_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&completer)),
                               METH_FASTCALL, nullptr};
PyMethodDef g_done_def = {"_on_done", &done_callback, METH_O, nullptr};
PyObject* g_completer = nullptr;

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

void complete(const SharedPtr& shared, std::exception_ptr fault, Outcome out) {
  WorkerGil gil;
  if (!gil.acquired()) return;  // the interpreter is closing: the references are leaked
  Shared& s = *shared;
  // Taken out of the shared state so they are released here, before the lock is let go.
  Ref loop = std::move(s.loop);
  Ref future = std::move(s.future);
  if (s.cancel_requested.load() || cancelled(future.get())) return;
  Ref setter, value;
  if (!build_delivery(future.get(), fault, out, &setter, &value)) {
    PyErr_WriteUnraisable(future.get());
    return;
  }
  Ref args = Ref::steal(Py_BuildValue("(OOOO)", g_completer, future.get(), setter.get(), value.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
  Ref call = Ref::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
  Ref done = args && kwargs && call ? Ref::steal(PyObject_Call(call.get(), args.get(), kwargs.get())) : Ref();
  // A closed loop: reported, and the future stays pending.
  if (!done) PyErr_WriteUnraisable(loop.get());
}

bool ensure_ready() {
  if (!g_get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    g_get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!g_get_running_loop) return false;
  }
  if (!g_completer) {
    g_completer = PyCFunction_New(&g_completer_def, nullptr);
    if (!g_completer) return false;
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
