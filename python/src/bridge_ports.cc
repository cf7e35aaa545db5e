// The completion ports (see bridge_ports.h). While calls of a loop are in flight the loop also
// polls its port between its other callbacks (a round scheduled with `call_soon`). The port lives as
// long as the loop's registration: closing (or freeing) the loop drops the reader's handle, which
// closes the port and releases the calls still queued on it.
#include "bridge_ports.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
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

#include "errors.h"
#include "types/thread_annotations.h"

namespace vessik::py::bridge {

// A loop's wake-up descriptor and the calls finished for it. `mu` is a leaf lock: nothing takes
// the interpreter lock while holding it.
struct Port {
  int fd = -1;
  PyObject* loop_key = nullptr;  // the loop's identity in the port table; never dereferenced
  Mutex mu;
  std::vector<Ready> queue GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool polling GUARDED_BY(mu) = false;  // the loop polls the queue, so a finished call need not write fd
  // On the loop's thread only (interpreter lock held):
  bool poll_scheduled = false;                     // `polling` as last set by this thread (only this thread sets it)
  size_t in_flight = 0;                            // calls started on this port and not yet taken from its queue
  std::chrono::steady_clock::time_point progress;  // the last call started or taken

  ~Port() {
#if VESSIK_HAS_PORTS
    if (fd >= 0) ::close(fd);
#endif
  }
};

namespace {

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

// Interpreter lock held for both. Leaked at exit: workers may still hold ports.
auto& g_ports = *new std::unordered_map<PyObject*, PortPtr>();
// Loop types whose add_reader failed once: they take the general road. Each holds a reference
// so that its address cannot name another type later.
auto& g_portless_types = *new std::unordered_set<PyObject*>();

// Any thread: makes the port's descriptor readable, so the loop runs its reader callback.
void wake(Port& port) {
#if VESSIK_HAS_PORTS
  const uint64_t one = 1;
  (void)!::write(port.fd, &one, sizeof one);
#else
  (void)port;
#endif
}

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
    MutexLock lock(port.mu);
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

void poll_capsule_gone(PyObject* capsule) { delete static_cast<PortPtr*>(PyCapsule_GetPointer(capsule, kPollCapsule)); }

// Interpreter lock held, on the loop's thread: schedules the next round; false (no Python error
// set) when it could not.
bool schedule_poll(PyObject* loop, PyObject* capsule) {
  Ref handle = Ref::steal(PyObject_CallMethodObjArgs(loop, g_names.call_soon, g_port_poll, capsule, loop, nullptr));
  if (handle) return true;
  PyErr_Clear();
  return false;
}

// Interpreter lock held, on the loop's thread: the descriptor takes over. A call that finished
// after the last round found the queue empty wrote nothing, so the descriptor is woken for it here.
void stop_polling(Port& port) {
  bool waiting;
  {
    MutexLock lock(port.mu);
    port.polling = false;
    waiting = !port.queue.empty();
  }
  port.poll_scheduled = false;
  if (waiting) wake(port);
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
      MutexLock lock(port->mu);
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

}  // namespace

bool ports_ready() {
  if (!g_port_drain && !(g_port_drain = PyCFunction_New(&g_port_drain_def, nullptr))) return false;
  if (!g_port_poll && !(g_port_poll = PyCFunction_New(&g_port_poll_def, nullptr))) return false;
  return true;
}

void poll_port(const PortPtr& port, PyObject* loop) {
  ++port->in_flight;
  port->progress = std::chrono::steady_clock::now();
  if (port->poll_scheduled || port->in_flight > kPollMaxInFlight) return;
  {
    MutexLock lock(port->mu);
    if (port->closed) return;
    port->polling = true;
  }
  port->poll_scheduled = true;
  Ref capsule = port_capsule(port, kPollCapsule, &poll_capsule_gone);
  if (!capsule || !schedule_poll(loop, capsule.get())) stop_polling(*port);
}

void count_on_port(const PortPtr& port) {
  ++port->in_flight;
  port->progress = std::chrono::steady_clock::now();
}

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
  Ref added = fd_obj ? Ref::steal(PyObject_CallMethodObjArgs(loop, g_names.add_reader, fd_obj.get(), g_port_drain,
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

bool queue_on_port(Port& port, const SharedPtr& shared, std::exception_ptr fault, Outcome& out) {
  bool wake_loop = false;
  {
    MutexLock lock(port.mu);
    if (port.closed) return false;
    wake_loop = port.queue.empty() && !port.polling;
    port.queue.push_back(Ready{shared, fault, std::move(out)});
  }
  if (wake_loop) wake(port);
  return true;
}

void ports_after_fork_in_child() { new std::unordered_map<PyObject*, PortPtr>(std::exchange(g_ports, {})); }

}  // namespace vessik::py::bridge
