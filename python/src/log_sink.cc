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

// What keeps the facade's levels no higher than `logging`'s (all of it under the interpreter lock).
// `logging` empties the `_cache` of every logger at once whenever a level changes (setLevel,
// basicConfig, dictConfig with a level, disable), so one of our loggers gets a cache of our own
// whose emptying lowers every target to kTrace at once: no event that `logging` would take is
// dropped early while the change settles. The first event that `logging` then refuses (under the
// interpreter lock, on the thread that made it) settles the levels to `logging`'s again. `disabled`,
// which `logging` checks without caching and changes without emptying the caches, is compared with
// what it was for each logger at the entry of every call. The check costs four dictionary look-ups.
struct LevelWatch {
  PyObject* cache_name = nullptr;
  PyObject* disabled_name = nullptr;
  std::array<PyObject*, 3> attributes{};  // each logger's `__dict__`; never released
  std::array<int, 3> disabled{};
  PyTypeObject* cache_type = nullptr;  // made once, never released
  PyObject* cache = nullptr;           // our cache, in the `_cache` of g_loggers[watched]
  size_t watched = 0;
  // Counts the changes seen: a settling that a change overtook stores nothing (reading the
  // loggers runs Python code, which can let the interpreter lock go).
  uint64_t changes = 0;
};
LevelWatch g_watch;

void levels_changed() {
  ++g_watch.changes;
  vl::set_min_level(vl::Level::kTrace);
}

PyObject* cache_clear(PyObject* self, PyObject*) {
  PyDict_Clear(self);
  levels_changed();
  Py_RETURN_NONE;
}

void cache_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<destructor>(PyType_GetSlot(&PyDict_Type, Py_tp_dealloc))(self);
  Py_DECREF(type);
}

PyMethodDef g_cache_methods[] = {
    {"clear", cache_clear, METH_NOARGS, "Empties the cache and tells Vessik that a level changed."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_cache_slots[] = {
    {Py_tp_methods, g_cache_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(&cache_dealloc)},
    {0, nullptr},
};
PyType_Spec g_cache_spec = {"vessik.LevelCache", 0, 0, Py_TPFLAGS_DEFAULT, g_cache_slots};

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

// The lowest facade level that the logger would handle; kOff when it would handle none.
vl::Level lowest_enabled_level(PyObject* logger) {
  for (int l = static_cast<int>(vl::Level::kTrace); l < static_cast<int>(vl::Level::kOff); ++l) {
    if (logger_enabled(logger, python_level(static_cast<vl::Level>(l)))) return static_cast<vl::Level>(l);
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
  if (g_watch.cache_type) return true;
  g_watch.cache_name = PyUnicode_InternFromString("_cache");
  g_watch.disabled_name = PyUnicode_InternFromString("disabled");
  for (size_t i = 0; i < g_loggers.size(); ++i) {
    g_watch.attributes[i] = PyObject_GenericGetDict(g_loggers[i], nullptr);
    if (!g_watch.attributes[i]) return false;
  }
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyDict_Type)));
  if (!bases) return false;
  g_watch.cache_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&g_cache_spec, bases.get()));
  return g_watch.cache_name && g_watch.disabled_name && g_watch.cache_type;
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

bool cache_in_place() {
  return g_watch.cache && logger_attribute(g_watch.watched, g_watch.cache_name).get() == g_watch.cache;
}

// Puts our cache in place of the plain one of the first of our loggers that still has a plain one
// (another copy of this module, a test's, may watch through the first). False when none has.
bool place_cache() {
  if (!g_watch.cache) {
    g_watch.cache = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(g_watch.cache_type));
    if (!g_watch.cache) {
      PyErr_Clear();
      return false;
    }
  }
  // A cache taken out of its logger missed every emptying since: the answers it holds may be
  // stale, and `logging` would trust them over the levels.
  PyDict_Clear(g_watch.cache);
  for (size_t i = 0; i < g_loggers.size(); ++i) {
    Ref cache = logger_attribute(i, g_watch.cache_name);
    if (cache.get() != g_watch.cache && !(cache && PyDict_CheckExact(cache.get()))) continue;
    if (PyObject_SetAttr(g_loggers[i], g_watch.cache_name, g_watch.cache) < 0) {
      PyErr_Clear();
      continue;
    }
    g_watch.watched = i;
    return true;
  }
  return false;
}

// The lowest facade level of each target that its logger would handle, as `logging` says now.
void settle_levels() {
  if (interpreter_closing() || !g_watch.cache_type) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  const uint64_t changes = g_watch.changes;
  // The flags first: one changed while the levels are read is seen as a change at the next call.
  for (size_t i = 0; i < g_loggers.size(); ++i) g_watch.disabled[i] = logger_disabled(i);
  vl::TargetLevels levels{};
  for (size_t i = 0; i < g_loggers.size(); ++i) levels[i] = lowest_enabled_level(g_loggers[i]);
  if (changes == g_watch.changes) vl::set_min_levels(levels);
  PyErr_Restore(type, value, tb);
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
  } else {
    // The facade let through what `logging` refuses: a level went up since the last settling.
    settle_levels();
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
  place_cache();
  vl::set_sink(forward, vl::Level::kOff, listening);
  settle_levels();
  return true;
}

void refresh_log_level() { settle_levels(); }

void sync_log_level() {
  if (!g_watch.cache_type) return;  // nothing installed: nothing to keep current
  bool changed = false;
  if (!cache_in_place()) {
    // Without our cache in place a change goes unseen until the next call: every call counts
    // as one.
    place_cache();
    changed = true;
  }
  for (size_t i = 0; i < g_loggers.size(); ++i) {
    const int disabled = logger_disabled(i);
    if (disabled != g_watch.disabled[i]) {
      g_watch.disabled[i] = disabled;
      changed = true;
    }
  }
  if (changed) levels_changed();
}

void uninstall_log_sink() { vl::set_sink(nullptr, vl::Level::kOff); }

}  // namespace vessik::py
