// Test-only module `_probe`: exposes the module's inner pieces (argument binding and extraction,
// the JSON conversions, the error mapping, the log sink) so the tests can reach them without a
// database. It links the same objects as `_internal` but has its own copies of their state.
#include <Python.h>

#include <string>
#include <thread>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "args.h"
#include "bridge.h"
#include "bridge_call.h"
#include "convert.h"
#include "errors.h"
#include "gil.h"
#include "log_sink.h"
#include "method.h"
#include "types/log.h"

namespace vessik::py {
namespace {

// bind(method, names, required, *args, **kwargs) -> dict of the bound parameters
PyObject* bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The first three arguments are the method name, the parameter names and the count of required
  // ones; anything shorter is refused before reading any of them.
  if (nargs < 3) return PyErr_Format(PyExc_TypeError, "bind(method, names, required, ...)");
  std::string method;
  if (!text_of(args[0], &method)) return nullptr;
  std::vector<std::string> names;
  if (!extract_text_list(args[1], "names", &names)) return nullptr;
  // PyLong_AsSsize_t gives -1 with a Python exception set when the object is not an int or is out
  // of range, and any negative count is refused here.
  const Py_ssize_t required = PyLong_AsSsize_t(args[2]);
  if (required < 0) return nullptr;
  std::vector<const char*> cnames;
  // The pointers point into the strings held by `names`, so `names` must outlive `cnames` and
  // `sig`.
  for (const auto& n : names) cnames.push_back(n.c_str());
  // One slot per parameter name, in the same order; bind_args fills the slots it binds and leaves
  // the others empty.
  std::vector<Ref> out(names.size());
  const Signature sig{method, cnames, static_cast<size_t>(required)};
  // Everything after the three leading arguments, and every keyword, is what gets bound against
  // the signature.
  if (!bind_args(sig, args + 3, nargs - 3, kwnames, out)) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  for (size_t i = 0; i < out.size(); ++i) {
    // Empty slots are skipped, so a parameter that was not given is missing from the dict rather
    // than mapped to None.
    if (out[i] && PyDict_SetItemString(dict.get(), cnames[i], out[i].get()) < 0) return nullptr;
  }
  // release hands the dict's reference to the caller.
  return dict.release();
}

// extract(kind, name, value) -> the extracted value, as Python sees it again
PyObject* extract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  // `kind` picks the extractor; `name` is the parameter name the extractor is given for its error
  // messages.
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "extract(kind, name, value)");
  std::string kind, name;
  if (!text_of(args[0], &kind) || !text_of(args[1], &name)) return nullptr;
  PyObject* v = args[2];
  if (kind == "text") {
    std::string s;
    return extract_text(v, name.c_str(), &s) ? make_str(s).release() : nullptr;
  }
  if (kind == "optional_text") {
    std::optional<std::string> s;
    if (!extract_optional_text(v, name.c_str(), &s)) return nullptr;
    // An absent value comes back as None, so a test can tell it from an empty string.
    return s ? make_str(*s).release() : Ref::borrow(Py_None).release();
  }
  if (kind == "u64") {
    uint64_t u = 0;
    // Converted back as unsigned, so a value above 2**63 - 1 stays positive in Python.
    return extract_u64(v, name.c_str(), &u) ? PyLong_FromUnsignedLongLong(u) : nullptr;
  }
  if (kind == "f32") {
    float f = 0;
    // The value passes through a float and is widened to a double, so 0.1 comes back as
    // 0.10000000149011612 and the test sees the float rounding.
    return extract_f32(v, name.c_str(), &f) ? PyFloat_FromDouble(f) : nullptr;
  }
  if (kind == "flag") {
    bool b = false;
    return extract_flag(v, name.c_str(), &b) ? PyBool_FromLong(b) : nullptr;
  }
  // extract_list hands back no value here, so success is reported as True.
  if (kind == "list") return extract_list(v, name.c_str()) ? Ref::borrow(Py_True).release() : nullptr;
  if (kind == "f32_sequence") {
    std::vector<float> fs;
    if (!extract_f32_sequence(v, name.c_str(), &fs)) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    for (float f : fs) PyList_Append(list.get(), Ref::steal(PyFloat_FromDouble(f)).get());
    return list.release();
  }
  if (kind == "text_list") {
    std::vector<std::string> ts;
    if (!extract_text_list(v, name.c_str(), &ts)) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    for (const auto& t : ts) PyList_Append(list.get(), make_str(t).get());
    return list.release();
  }
  // No kind matched, so the name is reported as unknown.
  return PyErr_Format(PyExc_ValueError, "unknown kind %s", kind.c_str());
}

// Converts Python to JSON and back; a null result from the first step means it refused the object,
// and its exception is returned as is.
PyObject* roundtrip(PyObject*, PyObject* obj) {
  auto json = py_to_json_value(obj);
  return json ? json_value_to_py(*json).release() : nullptr;
}

// The JSON text of the converted value, which shows the number forms (1, 1.0, -0.0).
PyObject* dump(PyObject*, PyObject* obj) {
  auto json = py_to_json_value(obj);
  return json ? make_str(json->dump()).release() : nullptr;
}

// The text is parsed without a check here; in the method table this function is called inside
// guarded.
PyObject* load(PyObject*, PyObject* text) {
  std::string s;
  if (!text_of(text, &s)) return nullptr;
  return json_value_to_py(Json::parse(s)).release();
}

// raise_error(kind, a, b, ts): raises error_to_pyerr of that DatabaseError kind
PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  if (nargs != 4) return PyErr_Format(PyExc_TypeError, "raise_error(kind, a, b, ts)");
  const long kind = PyLong_AsLong(args[0]);
  std::string a, b;
  if (!text_of(args[1], &a) || !text_of(args[2], &b)) return nullptr;
  const long long ts = PyLong_AsLongLong(args[3]);
  // One check covers the three integer conversions above, since `a` and `b` were already checked
  // by text_of.
  if (PyErr_Occurred()) return nullptr;
  // Kinds 0 to 5 pick one factory each; any other number, negative ones included, makes a time
  // error, and only kind 1 uses `b` and `ts`, while kind 0 also uses `b`.
  auto make = [&]() -> DatabaseError {
    switch (kind) {
      case 0: return DatabaseError::key_not_found(a, b);
      case 1: return DatabaseError::no_value_at_timestamp(a, b, ts);
      case 2: return DatabaseError::serialization(a);
      case 3: return DatabaseError::invalid_data(a);
      case 4: return DatabaseError::engine(a);
      case 5: return DatabaseError::storage(a);
      default: return DatabaseError::time(a);
    }
  };
  // raise_error hands back whatever raise_deferred returns for the mapped error.
  return raise_deferred(error_to_pyerr(make()));
}

PyObject* exception_class(PyObject*, PyObject* name) {
  std::string s;
  if (!text_of(name, &s)) return nullptr;
  // Every ExcClass index from 0 up to kExcClassCount is compared by name, and the first match is
  // returned.
  for (int i = 0; i < kExcClassCount; ++i) {
    if (s == exc_class_name(static_cast<ExcClass>(i)))
      return Ref::borrow(exception_type(static_cast<ExcClass>(i))).release();
  }
  // A name no class has raises KeyError carrying that name.
  return PyErr_Format(PyExc_KeyError, "%s", s.c_str());
}

// A C++ exception thrown inside an implementation, to see the call boundary turn it into a fault.
PyObject* fault(PyObject*) { throw Fault("broken invariant for the test"); }
// An allocation that fails inside an implementation, as an enormous argument would make it fail.
PyObject* out_of_memory(PyObject*) { throw std::bad_alloc(); }

// log_from_thread(target, level, message, fields): emits one event from a new native thread and
// waits for it with the interpreter lock released.
PyObject* log_from_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  if (nargs != 4) return PyErr_Format(PyExc_TypeError, "log_from_thread(target, level, message, fields)");
  const long target = PyLong_AsLong(args[0]);
  const long level = PyLong_AsLong(args[1]);
  std::string message;
  // The check catches a failed conversion of `target` or `level` before the message is read.
  if (PyErr_Occurred() || !text_of(args[2], &message)) return nullptr;
  std::vector<log::Field> fields;
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  // Each key and value of the fields dict must be text; the first that is not ends the call with
  // the exception text_of set.
  while (PyDict_Next(args[3], &pos, &k, &v)) {
    log::Field f;
    if (!text_of(k, &f.name) || !text_of(v, &f.value)) return nullptr;
    fields.push_back(std::move(f));
  }
  // The interpreter lock is dropped for the thread's whole life, so the worker's events run
  // without it, as they would from any native thread.
  Py_BEGIN_ALLOW_THREADS;
  // The lambda captures by reference, which works only because join below comes before these
  // locals go away.
  std::thread worker([&] {
    // dispatch is called directly, so the level check that decides whether the event goes out is
    // made here.
    if (!log::enabled(static_cast<log::Target>(target), static_cast<log::Level>(level))) return;
    log::detail::dispatch(static_cast<log::Target>(target), static_cast<log::Level>(level), message, fields);
  });
  worker.join();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

// log_in_background(target, level, message): a detached native thread that emits events until
// the interpreter starts closing, to exercise the finalization gate.
PyObject* log_in_background(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "log_in_background(target, level, message)");
  const long target = PyLong_AsLong(args[0]);
  const long level = PyLong_AsLong(args[1]);
  std::string message;
  if (PyErr_Occurred() || !text_of(args[2], &message)) return nullptr;
  // The thread is detached and outlives this call, so it copies target, level and message by
  // value.
  std::thread([=] {
    // The closing flag is checked before every event, so the loop stops only after the interpreter
    // reports that it is closing.
    while (!interpreter_closing()) {
      log::event(static_cast<log::Target>(target), static_cast<log::Level>(level), message);
    }
  }).detach();
  Py_RETURN_NONE;
}

// Native threads that emit events while Python changes levels: `log_now(target, level, message,
// count)` emits at once, `log_later(...)` once `release_logs()` is called; `release_logs()` opens
// the gate and joins every such thread (without the interpreter lock), so that every event they
// made has reached `logging` when it returns.
std::mutex g_logs_mu;
// The condition variable wakes gated threads; it is used with g_logs_mu, which also guards the
// flag and the thread list.
std::condition_variable g_logs_cv;
bool g_logs_released = false;
std::vector<std::thread> g_log_threads;

// Shared by log_now and log_later, which differ only in `gated`; the thread is stored so
// release_logs can join it.
PyObject* start_logging(PyObject* const* args, Py_ssize_t nargs, bool gated) {
  if (nargs != 4) return PyErr_Format(PyExc_TypeError, "log_now/log_later(target, level, message, count)");
  const auto target = static_cast<log::Target>(PyLong_AsLong(args[0]));
  const auto level = static_cast<log::Level>(PyLong_AsLong(args[1]));
  const long count = PyLong_AsLong(args[3]);
  std::string message;
  if (PyErr_Occurred() || !text_of(args[2], &message)) return nullptr;
  std::lock_guard lock(g_logs_mu);
  // Each start clears the flag, so a log_later started after a release waits for the next
  // release_logs.
  g_logs_released = false;
  g_log_threads.emplace_back([=] {
    if (gated) {
      // A gated thread locks g_logs_mu, so it cannot begin waiting before start_logging has stored
      // it and returned; the predicate also covers a release made before the wait starts.
      std::unique_lock wait(g_logs_mu);
      g_logs_cv.wait(wait, [] { return g_logs_released; });
    }
    // The lock is dropped at the end of the gated block, so events are emitted without holding it;
    // a count of zero or less emits nothing.
    for (long i = 0; i < count; ++i) log::event(target, level, message);
  });
  Py_RETURN_NONE;
}

PyObject* log_now(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return start_logging(args, nargs, false);
}
PyObject* log_later(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return start_logging(args, nargs, true);
}

PyObject* release_logs(PyObject*) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(g_logs_mu);
    // Setting the flag and swapping the list out under one lock means threads started afterwards
    // go to a fresh list and wait for a later release.
    g_logs_released = true;
    threads.swap(g_log_threads);
  }
  // Notified after the lock is dropped, so woken threads can take g_logs_mu at once.
  g_logs_cv.notify_all();
  // Joining without the interpreter lock lets a thread that needs it to hand events to logging
  // finish; holding it here could wait forever.
  Py_BEGIN_ALLOW_THREADS;
  for (auto& t : threads) t.join();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

// Bodies for the bridge tests. `g_events` counts bodies that ran (`call_note`) or saw their
// cancellation (`call_wait`), `g_waits` the `call_wait` bodies that started; `wait_events(n)` and
// `wait_waits(n)` block, without the interpreter lock, until n (TimeoutError after a minute, so a
// lost event fails the test instead of hanging it).
std::mutex g_events_mu;
std::condition_variable g_events_cv;
long g_events = 0;
long g_waits = 0;

// Both counters share one condition variable, so every waiter is woken and rechecks its own
// counter.
void note(long& counter) {
  std::lock_guard lock(g_events_mu);
  ++counter;
  g_events_cv.notify_all();
}

void note_event() { note(g_events); }

// The counter is passed by reference and read only under g_events_mu, inside the predicate.
PyObject* wait_for_count(const long& counter, PyObject* n_obj, const char* what) {
  const long n = PyLong_AsLong(n_obj);
  if (PyErr_Occurred()) return nullptr;
  bool reached;
  Py_BEGIN_ALLOW_THREADS;
  std::unique_lock lock(g_events_mu);
  // The predicate is checked first and after each wakeup, so n at or below the current count
  // returns at once; the result is false only if n was not reached within 60 s.
  reached = g_events_cv.wait_for(lock, std::chrono::seconds(60), [&] { return counter >= n; });
  Py_END_ALLOW_THREADS;
  if (!reached) return PyErr_Format(PyExc_TimeoutError, "%s: the events did not arrive within 60 s", what);
  Py_RETURN_NONE;
}

// The Python object is built later by the stored callable, not inside the coroutine body, and the
// JSON is moved into it.
Body value_body(Json v) {
  co_return Outcome::value([v = std::move(v)] { return json_value_to_py(v).release(); });
}

Body error_body(DeferredError e) { co_return Outcome::failure(std::move(e)); }

// The unreachable co_return makes this a coroutine, so the throw comes from inside the coroutine
// body rather than from an ordinary call.
Body fault_body() {
  throw Fault("body broke");
  co_return Outcome::none();
}

Body out_of_memory_body() {
  throw std::bad_alloc();
  co_return Outcome::none();
}

Body note_body() {
  note_event();
  co_return Outcome::none();
}

// g_waits is counted first, so a test can wait_waits until the body is running before it cancels
// the call.
Body wait_body() {
  note(g_waits);
  // An hour-long timer means the body ends in practice only by cancellation.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    // Any exception from the wait, a cancellation among them, is counted as an event and then
    // rethrown so the call still ends with it.
    note_event();
    throw;
  }
  co_return Outcome::none();
}

// A body that ends (with the result 1) only once `open_gate()` was called.
std::atomic<bool> g_gate_open{false};

Body gated_body() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls the gate every millisecond instead of waiting on a signal.
  while (!g_gate_open.load()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return Outcome::value([] { return PyLong_FromLong(1); });
}

PyObject* call_gated(PyObject*) {
  // Closing the gate first keeps an earlier open_gate from letting this call finish at once.
  g_gate_open.store(false);
  return start_async_call(gated_body());
}

PyObject* open_gate(PyObject*) {
  g_gate_open.store(true);
  Py_RETURN_NONE;
}

PyObject* call_value(PyObject*, PyObject* obj) {
  auto json = py_to_json_value(obj);
  return json ? start_async_call(value_body(std::move(*json))) : nullptr;
}

PyObject* call_error(PyObject*, PyObject* text) {
  std::string s;
  if (!text_of(text, &s)) return nullptr;
  // The error is always key_not_found in the namespace "ns", with the given text as the key.
  return start_async_call(error_body(error_to_pyerr(DatabaseError::key_not_found("ns", s))));
}

PyObject* call_fault(PyObject*) { return start_async_call(fault_body()); }
PyObject* call_out_of_memory(PyObject*) { return start_async_call(out_of_memory_body()); }
PyObject* call_note(PyObject*) { return start_async_call(note_body()); }
PyObject* call_wait(PyObject*) { return start_async_call(wait_body()); }

PyObject* wait_events(PyObject*, PyObject* n) { return wait_for_count(g_events, n, "wait_events"); }
PyObject* wait_waits(PyObject*, PyObject* n) { return wait_for_count(g_waits, n, "wait_waits"); }

// Read under g_events_mu so the count matches what note wrote.
PyObject* events(PyObject*) {
  std::lock_guard lock(g_events_mu);
  return PyLong_FromLong(g_events);
}

PyObject* waits(PyObject*) {
  std::lock_guard lock(g_events_mu);
  return PyLong_FromLong(g_waits);
}

// Calls started and not yet completed, in every loop.
PyObject* unfinished(PyObject*) { return PyLong_FromLong(bridge::g_unfinished.load()); }

// The lowest of the facade's levels, and the level of each target.
PyObject* min_level(PyObject*) { return PyLong_FromLong(log::detail::g_lowest_level.load()); }
// The three per-target levels are loaded one by one, so the tuple is not one snapshot if they
// change meanwhile.
PyObject* min_levels(PyObject*) {
  const auto& l = log::detail::g_min_levels;
  return Py_BuildValue("(iii)", l[0].load(), l[1].load(), l[2].load());
}

PyObject* refresh(PyObject*) {
  refresh_log_level();
  Py_RETURN_NONE;
}

// The fast-call functions are cast through void(*)() to the PyCFunction type the table needs;
// entries with no wrapper, such as roundtrip, are called directly.
PyMethodDef g_methods[] = {
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<bind>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"extract", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<extract>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<raise_error>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"log_from_thread", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<log_from_thread>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"log_in_background", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<log_in_background>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"log_now", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<log_now>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"log_later", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<log_later>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"release_logs", &noargs_wrapper<release_logs>, METH_NOARGS, nullptr},
    {"call_value", [](PyObject* s, PyObject* o) { return guarded([&] { return call_value(s, o); }); }, METH_O, nullptr},
    {"call_error", [](PyObject* s, PyObject* o) { return guarded([&] { return call_error(s, o); }); }, METH_O, nullptr},
    {"call_fault", &noargs_wrapper<call_fault>, METH_NOARGS, nullptr},
    {"call_out_of_memory", &noargs_wrapper<call_out_of_memory>, METH_NOARGS, nullptr},
    {"call_gated", &noargs_wrapper<call_gated>, METH_NOARGS, nullptr},
    {"open_gate", &noargs_wrapper<open_gate>, METH_NOARGS, nullptr},
    {"call_note", &noargs_wrapper<call_note>, METH_NOARGS, nullptr},
    {"call_wait", &noargs_wrapper<call_wait>, METH_NOARGS, nullptr},
    {"wait_events", wait_events, METH_O, nullptr},
    {"events", &noargs_wrapper<events>, METH_NOARGS, nullptr},
    {"wait_waits", wait_waits, METH_O, nullptr},
    {"waits", &noargs_wrapper<waits>, METH_NOARGS, nullptr},
    {"unfinished", &noargs_wrapper<unfinished>, METH_NOARGS, nullptr},
    {"roundtrip", roundtrip, METH_O, nullptr},
    {"dump", dump, METH_O, nullptr},
    {"load", [](PyObject* s, PyObject* o) { return guarded([&] { return load(s, o); }); }, METH_O, nullptr},
    {"exception_class", exception_class, METH_O, nullptr},
    {"fault", &noargs_wrapper<fault>, METH_NOARGS, nullptr},
    {"out_of_memory", &noargs_wrapper<out_of_memory>, METH_NOARGS, nullptr},
    {"min_level", [](PyObject* s, PyObject*) { return min_level(s); }, METH_NOARGS, nullptr},
    {"min_levels", [](PyObject* s, PyObject*) { return min_levels(s); }, METH_NOARGS, nullptr},
    {"refresh_log_level", [](PyObject* s, PyObject*) { return refresh(s); }, METH_NOARGS, nullptr},
    kMethodsEnd,
};

// No per-module state (size 0); the name "_probe" must match the PyInit__probe symbol.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_probe", nullptr, 0, g_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vessik::py

PyMODINIT_FUNC PyInit__probe() {
  PyObject* m = PyModule_Create(&vessik::py::g_def);
  if (!m) return nullptr;
  // If the log sink or its exit hook cannot be installed, the new module is dropped and the import
  // fails.
  if (!vessik::py::install_log_sink() || !vessik::py::install_exit_hook(&vessik::py::uninstall_log_sink)) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
