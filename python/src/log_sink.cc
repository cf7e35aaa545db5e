// Events arrive on any thread, with or without the interpreter lock, and never while the facade
// holds its own lock; the sink takes the interpreter lock through the finalization gate and keeps
// any Python error pending on the calling thread intact. What watches `logging` for level changes
// is read and written only with the interpreter lock held.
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

// What tells that the levels read last are still `logging`'s (all of it under the interpreter
// lock). `logging` empties the `_cache` of every logger at once whenever a level changes
// (setLevel, basicConfig, dictConfig with a level, disable), so a mark of ours left in the first
// logger's cache is gone exactly then; `disabled`, which `logging` checks without caching, is
// compared with what it was for each logger. Both are looked up in the loggers' own attribute
// dictionaries, where `logging` keeps them: the check runs at every call from Python and costs
// four dictionary look-ups.
struct LevelWatch {
  PyObject* mark = nullptr;  // a key no level equals; made once, never released
  PyObject* cache_name = nullptr;
  PyObject* disabled_name = nullptr;
  std::array<PyObject*, 3> attributes{};  // each logger's `__dict__`; never released
  std::array<int, 3> disabled{};
  // A reading can let the interpreter lock go (the loggers are Python code): while one is under
  // way the mark may be newer than the facade's level, and of readings that overlap only the
  // last one begun stores what it read.
  int readings_under_way = 0;
  uint64_t readings_begun = 0;
};
LevelWatch g_watch;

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

bool make_watch() {
  if (g_watch.mark) return true;
  g_watch.cache_name = PyUnicode_InternFromString("_cache");
  g_watch.disabled_name = PyUnicode_InternFromString("disabled");
  for (size_t i = 0; i < g_loggers.size(); ++i) {
    g_watch.attributes[i] = PyObject_GenericGetDict(g_loggers[i], nullptr);
    if (!g_watch.attributes[i]) return false;
  }
  g_watch.mark = PyUnicode_FromString("vessik: levels read");
  return g_watch.cache_name && g_watch.disabled_name && g_watch.mark;
}

// The logger's attribute from its own dictionary, or else the ordinary way (a subclass may keep
// it elsewhere); null with no error left set when it has none.
Ref logger_attribute(size_t i, PyObject* name) {
  PyObject* own = PyDict_GetItemWithError(g_watch.attributes[i], name);
  if (own) return Ref::borrow(own);
  Ref found = PyErr_Occurred() ? Ref() : Ref::steal(PyObject_GetAttr(g_loggers[i], name));
  if (!found) PyErr_Clear();
  return found;
}

// -1 when the flag cannot be read.
int logger_disabled(size_t i) {
  Ref flag = logger_attribute(i, g_watch.disabled_name);
  if (flag.get() == Py_False) return 0;
  if (flag.get() == Py_True) return 1;
  const int truth = flag ? PyObject_IsTrue(flag.get()) : -1;
  if (truth < 0) PyErr_Clear();
  return truth;
}

bool cache_marked(size_t i) {
  Ref cache = logger_attribute(i, g_watch.cache_name);
  if (cache && PyDict_Check(cache.get()) && PyDict_GetItemWithError(cache.get(), g_watch.mark)) return true;
  PyErr_Clear();
  return false;
}

void mark_cache(size_t i) {
  Ref cache = logger_attribute(i, g_watch.cache_name);
  if (!cache || !PyDict_Check(cache.get()) || PyDict_SetItem(cache.get(), g_watch.mark, Py_True) < 0) PyErr_Clear();
}

bool levels_current() {
  if (!g_watch.mark) return true;  // nothing installed: nothing to keep current
  if (g_watch.readings_under_way > 0 || !cache_marked(0)) return false;
  for (size_t i = 0; i < g_loggers.size(); ++i) {
    if (logger_disabled(i) != g_watch.disabled[i]) return false;
  }
  return true;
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
  if (!make_watch()) return false;
  vl::set_sink(forward, vl::Level::kOff, listening);
  refresh_log_level();
  return true;
}

void refresh_log_level() {
  if (interpreter_closing() || !g_watch.mark) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  const uint64_t reading = ++g_watch.readings_begun;
  ++g_watch.readings_under_way;
  // Marked before the levels are read: a change made meanwhile takes the mark away again.
  mark_cache(0);
  for (size_t i = 0; i < g_loggers.size(); ++i) g_watch.disabled[i] = logger_disabled(i);
  const vl::Level lowest = lowest_enabled_level();
  --g_watch.readings_under_way;
  if (reading == g_watch.readings_begun) vl::set_min_level(lowest);
  PyErr_Restore(type, value, tb);
}

void sync_log_level() {
  if (!levels_current()) refresh_log_level();
}

void uninstall_log_sink() { vl::set_sink(nullptr, vl::Level::kOff); }

}  // namespace vessik::py
