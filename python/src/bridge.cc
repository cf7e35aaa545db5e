// Call road: get_running_loop -> create_future -> add_done_callback -> queue the call for the
// launcher, a runtime worker that spawns every waiting call on a strand of its own (one wake-up per
// burst, none while a launcher lingers for the next call; a call cancelled before its task started
// never runs its body). The done-callback runs on the loop's thread and, for a cancelled future, posts the
// cancellation to the task's strand (Asio cancellation signals are not thread-safe).
//
// Completion: each loop that can watch a file descriptor gets one port, an eventfd registered
// once with `add_reader`. A worker queues the finished call on its loop's port and writes the
// eventfd only when the queue was empty and the loop is not polling it, without ever taking the
// interpreter lock; the reader callback (or a polling round, scheduled with `call_soon` while the
// loop's calls are in flight), on the loop's thread, empties the queue, asks `cancelled()`, builds
// each result and sets it. The port lives as long as the loop's registration: closing (or freeing) the loop drops
// the reader's handle, which closes the port and releases the calls still queued on it.
//
// Loops that cannot watch a descriptor, and calls that finish after their loop closed, take the
// general road: the outcome is queued for the loop and the first one of a burst takes the
// interpreter lock through the finalization gate (never while a core lock is held) and schedules
// one drain with `call_soon_threadsafe`; the calls of a loop that has closed are released quietly.
#include "bridge.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/eventfd.h>
#include <unistd.h>
#define VESSIK_HAS_PORTS 1
#else
#define VESSIK_HAS_PORTS 0
#endif

#include "gil.h"
#include "ref.h"
#include "runtime/runtime.h"

namespace vessik::py {
namespace {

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
  PortPtr port;  // null: the general road
  bool delivered = false;  // its result was set; on the loop's thread only

  explicit Shared(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  ~Shared() {
    // Normally released by the completion; here only when the interpreter was gone by then.
    loop.leak();
    future.leak();
  }
};

using SharedPtr = std::shared_ptr<Shared>;

// Calls made and not yet finished (their completion began), in every loop.
std::atomic<long> g_unfinished{0};

// A finished call waiting for its loop.
struct Ready {
  SharedPtr call;
  std::exception_ptr fault;
  Outcome out;
};

// A loop's wake-up descriptor and the calls finished for it. `mu` is a leaf lock: nothing takes
// the interpreter lock while holding it.
struct Port {
  int fd = -1;
  PyObject* loop_key = nullptr;  // the loop's identity in the port table; never dereferenced
  std::mutex mu;
  std::vector<Ready> queue;  // under mu
  bool closed = false;       // under mu
  bool polling = false;      // under mu: the loop polls the queue, so a finished call need not write fd
  // On the loop's thread only (interpreter lock held):
  bool poll_scheduled = false;  // `polling` as last set by this thread (only this thread sets it)
  size_t in_flight = 0;  // calls started on this port and not yet taken from its queue
  std::chrono::steady_clock::time_point progress;  // the last call started or taken

  ~Port() {
#if VESSIK_HAS_PORTS
    if (fd >= 0) ::close(fd);
#endif
  }
};

constexpr const char* kPortCapsule = "vessik.port";
constexpr const char* kPollCapsule = "vessik.port.poll";

// While calls of a loop are in flight the loop polls its port between its other callbacks instead
// of sleeping until the descriptor wakes it: a program that awaits one call at a time would
// otherwise pay a wake-up of its own thread per call. Polling stops as soon as no call is in
// flight, or when none finished for this long (a call waiting on the disk is left to the
// descriptor). With many calls in flight (a gather) the loop has work of its own and one wake-up
// delivers many results, so it does not poll then.
constexpr auto kPollBudget = std::chrono::microseconds(200);
constexpr size_t kPollMaxInFlight = 8;

// Kept for the process (made once, interpreter lock held).
PyObject* g_get_running_loop = nullptr;  // asyncio.get_running_loop
PyObject* g_create_future = nullptr;     // interned method names
PyObject* g_add_done_callback = nullptr;
PyObject* g_cancelled = nullptr;
PyObject* g_set_result = nullptr;
PyObject* g_set_exception = nullptr;
PyObject* g_call_soon_threadsafe = nullptr;
PyObject* g_add_reader = nullptr;
PyObject* g_call_soon = nullptr;
PyObject* g_context_kwargs = nullptr;  // {"context": None}

// Interpreter lock held for both. Leaked at exit: workers may still hold ports.
auto& g_ports = *new std::unordered_map<PyObject*, PortPtr>();
// Loop types whose add_reader failed once: they take the general road. Each holds a reference
// so that its address cannot name another type later.
auto& g_portless_types = *new std::unordered_set<PyObject*>();

bool cancelled(PyObject* future) {
  Ref answer = Ref::steal(PyObject_CallMethodObjArgs(future, g_cancelled, nullptr));
  if (!answer) {
    PyErr_WriteUnraisable(future);
    return false;
  }
  return answer.get() == Py_True;
}

// The done-callback of one call: a callable holding the call's shared state, one small object
// per call (no tracking by the cycle collector: it refers to no Python object). Called with the
// future; for a cancelled one, posts the cancellation to the task's strand.
struct DoneCallback {
  PyObject_HEAD
  SharedPtr call;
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

// The result (or exception) object and the name of the future's setter that delivers it; false
// on a Python error.
bool build_delivery(std::exception_ptr fault, Outcome& out, PyObject** setter, Ref* value) {
  *setter = g_set_result;
  if (fault) {
    std::string text = "internal fault in an asynchronous call";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {
    }
    *setter = g_set_exception;
    Ref msg = make_str(text);
    PyObject* type = task_fault_type();
    *value = msg && type ? Ref::steal(PyObject_CallFunctionObjArgs(type, msg.get(), nullptr)) : Ref();
  } else if (out.error) {
    *setter = g_set_exception;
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
      *setter = g_set_exception;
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

// ---- ports

// A capsule holding a reference to `port` that `gone` releases; null (no Python error set) when
// it cannot be made.
Ref port_capsule(const PortPtr& port, const char* name, PyCapsule_Destructor gone) {
  auto* holder = new PortPtr(port);
  Ref capsule = Ref::steal(PyCapsule_New(holder, name, gone));
  if (!capsule) {
    delete holder;
    PyErr_Clear();
  }
  return capsule;
}

// On the loop's thread: the calls finished for the port, counted off its calls in flight.
std::vector<Ready> take_port_queue(Port& port) {
  std::vector<Ready> items;
  {
    std::lock_guard lock(port.mu);
    items.swap(port.queue);
  }
  if (!items.empty()) {
    port.in_flight -= std::min(port.in_flight, items.size());
    port.progress = std::chrono::steady_clock::now();
  }
  return items;
}

// port_drain(capsule): the reader callback, on the loop's thread.
PyObject* port_drain(PyObject*, PyObject* capsule) {
  return guarded([&]() -> PyObject* {
    auto* holder = static_cast<PortPtr*>(PyCapsule_GetPointer(capsule, kPortCapsule));
    if (!holder) return nullptr;
    Port& port = **holder;
#if VESSIK_HAS_PORTS
    // Reset the counter before taking the queue: a call queued after the take writes it again.
    uint64_t count = 0;
    (void)!::read(port.fd, &count, sizeof count);
#endif
    std::vector<Ready> items = take_port_queue(port);
    deliver(items);
    Py_RETURN_NONE;
  });
}

PyMethodDef g_port_drain_def = {"_port_drain", &port_drain, METH_O, nullptr};
PyObject* g_port_drain = nullptr;

// port_poll(capsule, loop): one round of a loop's polling, scheduled with call_soon.
PyObject* port_poll(PyObject*, PyObject* args);
PyMethodDef g_port_poll_def = {"_port_poll", &port_poll, METH_VARARGS, nullptr};
PyObject* g_port_poll = nullptr;

void poll_capsule_gone(PyObject* capsule) {
  delete static_cast<PortPtr*>(PyCapsule_GetPointer(capsule, kPollCapsule));
}

// Interpreter lock held, on the loop's thread: schedules the next round; false (no Python error
// set) when it could not.
bool schedule_poll(PyObject* loop, PyObject* capsule) {
  Ref handle = Ref::steal(PyObject_CallMethodObjArgs(loop, g_call_soon, g_port_poll, capsule, loop, nullptr));
  if (handle) return true;
  PyErr_Clear();
  return false;
}

// Interpreter lock held, on the loop's thread: the descriptor takes over. A call that finished
// after the last round found the queue empty wrote nothing, so the descriptor is woken for it here.
void stop_polling(Port& port) {
  bool waiting;
  {
    std::lock_guard lock(port.mu);
    port.polling = false;
    waiting = !port.queue.empty();
  }
  port.poll_scheduled = false;
#if VESSIK_HAS_PORTS
  if (waiting) {
    const uint64_t one = 1;
    (void)!::write(port.fd, &one, sizeof one);
  }
#else
  (void)waiting;
#endif
}

PyObject* port_poll(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* capsule = PyTuple_GetItem(args, 0);
    PyObject* loop = PyTuple_GetItem(args, 1);
    if (!capsule || !loop) return nullptr;
    auto* holder = static_cast<PortPtr*>(PyCapsule_GetPointer(capsule, kPollCapsule));
    if (!holder) return nullptr;
    PortPtr port = *holder;
    std::vector<Ready> items = take_port_queue(*port);
    deliver(items);
    const bool more = port->in_flight > 0 && port->in_flight <= kPollMaxInFlight &&
                      std::chrono::steady_clock::now() - port->progress < kPollBudget;
    if (!more || !schedule_poll(loop, capsule)) stop_polling(*port);
    Py_RETURN_NONE;
  });
}

// Interpreter lock held, on the loop's thread, for a call just started on `port`: starts the
// loop's polling unless it runs already.
void poll_port(const PortPtr& port, PyObject* loop) {
  ++port->in_flight;
  port->progress = std::chrono::steady_clock::now();
  if (port->poll_scheduled || port->in_flight > kPollMaxInFlight) return;
  {
    std::lock_guard lock(port->mu);
    if (port->closed) return;
    port->polling = true;
  }
  port->poll_scheduled = true;
  Ref capsule = port_capsule(port, kPollCapsule, &poll_capsule_gone);
  if (!capsule || !schedule_poll(loop, capsule.get())) stop_polling(*port);
}

// The reader's handle was dropped (the loop closed or was freed): no drain will run again, so the
// port refuses further calls and the queued ones are released.
void port_gone(PyObject* capsule) {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  auto* holder = static_cast<PortPtr*>(PyCapsule_GetPointer(capsule, kPortCapsule));
  if (holder) {
    PortPtr port = std::move(*holder);
    delete holder;
    std::vector<Ready> dropped;
    {
      std::lock_guard lock(port->mu);
      port->closed = true;
      dropped.swap(port->queue);
    }
    auto it = g_ports.find(port->loop_key);
    if (it != g_ports.end() && it->second == port) g_ports.erase(it);
    for (Ready& r : dropped) {
      Ref loop, future;
      release_call(*r.call, &loop, &future);
    }
  }
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

// Interpreter lock held, on the loop's thread: the loop's port, made and registered on its first
// call; null when the loop cannot watch a descriptor (no Python error set either way).
PortPtr port_for(PyObject* loop) {
#if VESSIK_HAS_PORTS
  auto it = g_ports.find(loop);
  if (it != g_ports.end()) return it->second;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (g_portless_types.count(type)) return nullptr;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;  // out of descriptors: this call takes the general road
  auto port = std::make_shared<Port>();
  port->fd = fd;
  port->loop_key = loop;
  Ref capsule = port_capsule(port, kPortCapsule, &port_gone);
  if (!capsule) return nullptr;
  Ref fd_obj = Ref::steal(PyLong_FromLong(fd));
  Ref added = fd_obj ? Ref::steal(PyObject_CallMethodObjArgs(loop, g_add_reader, fd_obj.get(), g_port_drain,
                                                             capsule.get(), nullptr))
                     : Ref();
  if (!added) {
    PyErr_Clear();
    Py_INCREF(type);
    g_portless_types.insert(type);
    return nullptr;
  }
  g_ports[loop] = port;
  return port;
#else
  (void)loop;
  return nullptr;
#endif
}

// ---- the general road

// Finished calls waiting for a loop without a port, by loop. The first call queued for a loop
// schedules one drain there; calls that finish before the drain runs only join the queue. Each
// queued call holds a reference to its loop, so a loop in this map is alive and its address names
// it.
std::mutex g_ready_mu;
auto& g_ready = *new std::unordered_map<PyObject*, std::vector<Ready>>();

std::vector<Ready> take_ready(PyObject* loop) {
  std::lock_guard lock(g_ready_mu);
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

void complete_by_call_soon(const SharedPtr& shared, std::exception_ptr fault, Outcome out) {
  if (shared->cancel_requested.load()) {
    // Nothing to deliver (its loop may well be closed by now): only the references to drop.
    release_quietly(shared);
    return;
  }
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
  Ref call = Ref::steal(PyObject_GetAttr(loop_key, g_call_soon_threadsafe));
  Ref args = Ref::steal(PyTuple_Pack(2, g_drain, loop_key));
  Ref done = call && args ? Ref::steal(PyObject_Call(call.get(), args.get(), g_context_kwargs)) : Ref();
  if (done) return;
  // The futures stay pending; a closed loop is not worth a report (see report_unless_closed).
  report_unless_closed(loop_key);
  std::vector<Ready> dropped = take_ready(loop_key);
  for (Ready& r : dropped) {
    Ref loop, future;
    release_call(*r.call, &loop, &future);
  }
}

// Worker thread, no interpreter lock: hands the outcome to the call's loop.
void complete(const SharedPtr& shared, std::exception_ptr fault, Outcome out) {
  g_unfinished.fetch_sub(1, std::memory_order_relaxed);
  if (Port* port = shared->port.get()) {
    bool queued = false, wake = false;
    {
      std::lock_guard lock(port->mu);
      if (!port->closed) {
        wake = port->queue.empty() && !port->polling;
        port->queue.push_back(Ready{shared, fault, std::move(out)});
        queued = true;
      }
    }
    if (queued) {
#if VESSIK_HAS_PORTS
      if (wake) {
        const uint64_t one = 1;
        (void)!::write(port->fd, &one, sizeof one);
      }
#endif
      return;
    }
  }
  complete_by_call_soon(shared, fault, std::move(out));
}

// The task, on its strand: the body, then its completion without a further hop. A call cancelled
// before it started never runs its body (the cancellation may have been emitted before the task
// could hear it).
asio::awaitable<void> run_call(SharedPtr shared, Body body) {
  std::exception_ptr fault;
  Outcome out;
  if (!shared->cancel_requested.load()) {
    try {
      out = co_await std::move(body);
    } catch (...) {
      fault = std::current_exception();
    }
  }
  complete(shared, fault, std::move(out));
}

// Calls made on Python threads and not yet spawned. The first call of a burst posts one launcher,
// which takes every waiting call at once: each call but the last is posted to its own strand, so
// the runtime's workers run the bodies of a burst side by side; the last one starts inline on the
// launcher's worker when no other call is running, so a lone call pays no second wake-up. The
// launcher then lingers a moment:
// a program that awaits its calls one at a time makes its next call about when the last one
// completes, and a launcher still awake takes it without the wake-up of a sleeping worker.
struct Launch {
  SharedPtr call;
  Body body;
};
std::mutex g_inbound_mu;
auto& g_inbound = *new std::vector<Launch>();  // under g_inbound_mu
bool g_launching = false;                     // a launcher is posted or lingering and will take g_inbound; under g_inbound_mu
std::atomic<bool> g_inbound_waiting{false};   // g_inbound is not empty; written under g_inbound_mu

constexpr auto kLauncherLinger = std::chrono::microseconds(100);

// Starts the call's task on its strand, inline when the strand is free on this worker. The task's
// end does nothing (the completion is its last step), so it completes inline, not posted.
void spawn_call(SharedPtr call, Body body) {
  SharedPtr keep = call;
  try {
    asio::co_spawn(keep->strand, run_call(std::move(call), std::move(body)),
                   asio::bind_cancellation_slot(keep->cancel.slot(),
                                                asio::bind_executor(runtime::InlineExecutor{}, asio::detached)));
  } catch (...) {
    complete(keep, std::current_exception(), Outcome::none());
  }
}

void launch_burst(std::vector<Launch>& launches) {
  // Only a call that no earlier call is still running beside starts inline: calls made while
  // others run (a gather) are spread even when they come one by one to a lingering launcher.
  const bool alone = g_unfinished.load(std::memory_order_relaxed) <= static_cast<long>(launches.size());
  const size_t posted = alone ? launches.size() - 1 : launches.size();
  for (size_t i = 0; i < posted; ++i) {
    Launch& l = launches[i];
    SharedPtr call = l.call;
    try {
      asio::post(call->strand, [l = std::move(l)]() mutable { spawn_call(std::move(l.call), std::move(l.body)); });
    } catch (...) {
      complete(call, std::current_exception(), Outcome::none());
    }
  }
  if (alone) spawn_call(std::move(launches.back().call), std::move(launches.back().body));
  launches.clear();
}

// Under g_inbound_mu: every waiting call.
std::vector<Launch> take_inbound() {
  std::vector<Launch> launches;
  launches.swap(g_inbound);
  g_inbound_waiting.store(false, std::memory_order_relaxed);
  return launches;
}

void launch_inbound() {
  std::vector<Launch> launches;
  {
    std::lock_guard lock(g_inbound_mu);
    launches = take_inbound();
    // Calls made from here on post a launcher of their own: a body that runs long before its
    // first wait holds up only the calls of its own burst, never every later call of the process.
    g_launching = false;
  }
  while (!launches.empty()) {
    launch_burst(launches);
    {
      std::lock_guard lock(g_inbound_mu);
      if (g_launching) return;  // calls came while the burst ran and posted a launcher of their own
      if (g_inbound.empty()) {
        g_launching = true;  // lingering: calls made now only queue
      } else {
        launches = take_inbound();
        continue;
      }
    }
    const auto until = std::chrono::steady_clock::now() + kLauncherLinger;
    while (!g_inbound_waiting.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::lock_guard lock(g_inbound_mu);
    launches = take_inbound();
    g_launching = false;
  }
}

void launch(SharedPtr call, Body body) {
  bool post;
  {
    std::lock_guard lock(g_inbound_mu);
    g_unfinished.fetch_add(1, std::memory_order_relaxed);
    g_inbound.push_back(Launch{std::move(call), std::move(body)});
    g_inbound_waiting.store(true, std::memory_order_release);
    post = !std::exchange(g_launching, true);
  }
  if (post) asio::post(runtime::executor(), &launch_inbound);
}

// ---- fork

// The child of a fork has none of the parent's threads. The calls waiting for a launcher or for a
// loop are the parent's (their bodies hold the parent's core objects) and are leaked, never run
// or released here; the locks, taken by the forking thread across the fork, are free again.
void before_fork() {
  g_inbound_mu.lock();
  g_ready_mu.lock();
}

void after_fork_in_parent() {
  g_ready_mu.unlock();
  g_inbound_mu.unlock();
}

void after_fork_in_child() {
  g_ready_mu.unlock();
  g_inbound_mu.unlock();
  new std::vector<Launch>(std::exchange(g_inbound, {}));
  g_launching = false;
  g_inbound_waiting.store(false);
  g_unfinished.store(0);
  new std::unordered_map<PyObject*, std::vector<Ready>>(std::exchange(g_ready, {}));
  // The ports' descriptors are shared with the parent: each loop gets a new one on its next call.
  new std::unordered_map<PyObject*, PortPtr>(std::exchange(g_ports, {}));
}

PyObject* intern(const char* name) { return PyUnicode_InternFromString(name); }

bool ensure_ready() {
  if (g_context_kwargs) return true;
  if (!g_get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    g_get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!g_get_running_loop) return false;
  }
  for (auto [slot, name] : {std::pair{&g_create_future, "create_future"},
                            {&g_add_done_callback, "add_done_callback"},
                            {&g_cancelled, "cancelled"},
                            {&g_set_result, "set_result"},
                            {&g_set_exception, "set_exception"},
                            {&g_call_soon_threadsafe, "call_soon_threadsafe"},
                            {&g_add_reader, "add_reader"},
                            {&g_call_soon, "call_soon"}}) {
    if (!*slot && !(*slot = intern(name))) return false;
  }
  if (!g_done_type && !(g_done_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_done_spec)))) return false;
  if (!g_drain && !(g_drain = PyCFunction_New(&g_drain_def, nullptr))) return false;
  if (!g_port_drain && !(g_port_drain = PyCFunction_New(&g_port_drain_def, nullptr))) return false;
  if (!g_port_poll && !(g_port_poll = PyCFunction_New(&g_port_poll_def, nullptr))) return false;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
  if (!kwargs) return false;
  g_context_kwargs = kwargs.release();
  return true;
}

}  // namespace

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
  Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), g_create_future, nullptr));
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

PyObject* detail::start_on_loop(Ref loop, Body body) {
  Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), g_create_future, nullptr));
  if (!future) return nullptr;

  auto shared = std::make_shared<Shared>(asio::make_strand(runtime::executor()));
  Ref callback = Ref::steal(new_done_callback(shared));
  if (!callback) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethodObjArgs(future.get(), g_add_done_callback, callback.get(), nullptr));
  if (!added) return nullptr;

  shared->port = port_for(loop.get());
  if (shared->port) poll_port(shared->port, loop.get());
  shared->loop = std::move(loop);
  shared->future = future;
  launch(std::move(shared), std::move(body));
  return future.release();
}

}  // namespace vessik::py
