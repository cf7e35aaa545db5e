// Events arrive on any thread, with or without the interpreter lock, and never while the facade
// holds its own lock; the sink takes the interpreter lock through the finalization gate and keeps
// any Python error pending on the calling thread intact.
#include "log_sink.h"

#include <Python.h>

#include <array>
#include <string>

#include "gil.h"
#include "ref.h"
#include "types/log.h"

namespace vessik::py {
namespace {

namespace vl = vessik::log;

// The three loggers, one per target; made once and never released.
std::array<PyObject*, 3> g_loggers{};

int python_level(vl::Level level) {
  switch (level) {
    case vl::Level::kTrace: return 5;
    case vl::Level::kDebug: return 10;
    case vl::Level::kInfo: return 20;
    case vl::Level::kWarn: return 30;
    case vl::Level::kError: return 40;
    case vl::Level::kOff: break;
  }
  return 100;
}

bool logger_enabled(PyObject* logger, int level) {
  Ref answer = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  if (!answer) {
    PyErr_Clear();
    return false;
  }
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) PyErr_Clear();
  return truth > 0;
}

// The lowest facade level that some logger would handle; kOff when none would.
vl::Level lowest_enabled_level() {
  for (int l = static_cast<int>(vl::Level::kTrace); l < static_cast<int>(vl::Level::kOff); ++l) {
    for (PyObject* logger : g_loggers) {
      if (logger && logger_enabled(logger, python_level(static_cast<vl::Level>(l)))) return static_cast<vl::Level>(l);
    }
  }
  return vl::Level::kOff;
}

// True when `handler` is a `logging.NullHandler`, which shows nothing: the package adds one so
// that its events stay quiet by default, and it does not count as the program's own handler.
bool is_null_handler(PyObject* handler) {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref null_type = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "NullHandler")) : Ref();
  if (!null_type) {
    PyErr_Clear();
    return false;
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(handler)) == null_type.get();
}

// What `logging` itself looks for before it falls back to its last-resort handler: some handler
// on the logger or on an ancestor it propagates to. NullHandlers do not count.
bool has_own_handler(PyObject* logger) {
  Ref current = Ref::borrow(logger);
  while (current && current.get() != Py_None) {
    Ref handlers = Ref::steal(PyObject_GetAttrString(current.get(), "handlers"));
    Ref items = handlers ? Ref::steal(PySequence_List(handlers.get())) : Ref();
    if (!items) {
      PyErr_Clear();
      return false;
    }
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      if (!is_null_handler(PyList_GetItem(items.get(), i))) return true;
    }
    Ref propagate = Ref::steal(PyObject_GetAttrString(current.get(), "propagate"));
    const int goes_on = propagate ? PyObject_IsTrue(propagate.get()) : -1;
    if (goes_on <= 0) {
      PyErr_Clear();
      return false;
    }
    current = Ref::steal(PyObject_GetAttrString(current.get(), "parent"));
    if (!current) PyErr_Clear();
  }
  return false;
}

// A program listens when a handler of its own would take the event, or when it disabled the
// level on the logger (that choice to hear nothing is kept).
bool listening(vl::Target target, vl::Level level) {
  WorkerGil gil;
  if (!gil.acquired()) return false;
  PyObject* logger = g_loggers[static_cast<int>(target)];
  if (!logger) return false;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  const bool heard = !logger_enabled(logger, python_level(level)) || has_own_handler(logger);
  PyErr_Restore(type, value, tb);
  return heard;
}

void forward(vl::Target target, vl::Level level, std::string_view message, const std::vector<vl::Field>& fields) {
  WorkerGil gil;
  if (!gil.acquired()) return;
  PyObject* logger = g_loggers[static_cast<int>(target)];
  if (!logger) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  const int py_level = python_level(level);
  if (logger_enabled(logger, py_level)) {
    Ref text = make_str(vl::event_text(message, fields));
    Ref done = text ? Ref::steal(PyObject_CallMethod(logger, "log", "iO", py_level, text.get())) : Ref();
    if (!done) PyErr_Clear();  // `logging` reports its own handler failures
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace

bool install_log_sink() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  constexpr std::array<const char*, 3> kNames = {"vessik.core", "vessik.cluster", "vessik.storage"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (g_loggers[i]) continue;
    PyObject* logger = PyObject_CallMethod(logging.get(), "getLogger", "s", kNames[i]);
    if (!logger) return false;
    g_loggers[i] = logger;
  }
  vl::set_sink(forward, lowest_enabled_level(), listening);
  return true;
}

void refresh_log_level() {
  if (interpreter_closing()) return;
  vl::set_min_level(lowest_enabled_level());
}

void uninstall_log_sink() { vl::set_sink(nullptr, vl::Level::kOff); }

}  // namespace vessik::py
