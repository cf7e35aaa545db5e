// The `Database` class: a handle to one core database. Python cannot construct it directly;
// instances come from the asynchronous factories. Every call-time half here follows one order:
// bind the arguments, test the receiver, extract the parameters in order, clone the handle, run
// the JSON and date conversions last; only then is the future made. Nothing touches the store
// before the body runs.
#include <array>

#include "args.h"
#include "bodies.h"
#include "convert.h"
#include "database_graph.h"
#include "database_query.h"
#include "database_vector.h"
#include "errors.h"
#include "handles.h"
#include "identity_manager.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

// The part before "\n--\n\n" is the text signature that inspect.signature reads from the
// docstring; the rest is the help text shown for the class.
constexpr const char* kDoc = "Database()\n--\n\nPython wrapper for Vessik database";

// Direct construction never yields an instance. The arguments are bound first against an empty
// parameter list, so a call such as Database(1) fails with the binding error, and a call with no
// arguments always ends in the RuntimeError below.
PyObject* database_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const Signature sig{"Database.__new__", {}, 0};
    if (!bind_args(sig, args, kwargs, {})) return nullptr;
    PyErr_SetString(PyExc_RuntimeError, "Use Database.create() to initialize");
    return nullptr;
  });
}

// A fixed string: the representation names no path or state of the handle.
PyObject* database_repr(PyObject*) {
  return guarded([] { return PyUnicode_FromString("<Database instance>"); });
}

// ---- factories

PyObject* create(PyObject*) { return start_async_call(create_body()); }

// The path is extracted before any future exists, so a non-text path raises at call time and no
// database is created.
PyObject* create_with_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"path"};
  std::array<Ref, 1> a;
  if (!bind_call("Database.create_with_path", kNames, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!extract_text(a[0].get(), "path", &path)) return nullptr;
  return start_async_call(create_with_path_body(std::move(path)));
}

// ---- single keys

// (namespace, key) methods share their whole call-time half.
using KeyCall = PyObject* (*)(const DbHandle&, std::string, std::string);
using KeyBody = Body (*)(DbHandle, std::string, std::string);

// Adapts a body maker to the KeyCall shape, so delete, which needs nothing beyond starting its
// body, can share key_call with get, contains and history. Make takes the handle by value, so the
// body gets its own handle rather than the reference into the receiver.
template <KeyBody Make>
PyObject* started(const DbHandle& db, std::string ns, std::string key) {
  return start_async_call(Make(db, std::move(ns), std::move(key)));
}

// Steps run in a fixed order: binding first, so a wrong argument count is reported even for a bad
// receiver; then the receiver; then the two names. `method` is the name the binding errors
// mention.
template <KeyCall Call>
PyObject* key_call(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"namespace", "key"};
  std::array<Ref, 2> a;
  if (!bind_call(method, kNames, args, nargs, kwnames, a)) return nullptr;
  // Null with an error set when self is not a Database; the pointer refers into self's content.
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key;
  // The || short-circuits: a bad namespace is reported and the key is never examined.
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_text(a[1].get(), "key", &key)) return nullptr;
  return Call(*db, std::move(ns), std::move(key));
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return key_call<get_call>("Database.get", self, args, nargs, kwnames);
}
PyObject* del(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return key_call<started<delete_body>>("Database.delete", self, args, nargs, kwnames);
}
PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return key_call<contains_call>("Database.contains", self, args, nargs, kwnames);
}
PyObject* history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return key_call<history_call>("Database.history", self, args, nargs, kwnames);
}

// Same order as key_call, with the value converted last because py_to_json_value can run Python
// code through __index__ or __float__ hooks. Every cheap check fails first, and the handle used is
// the one copied before that code runs.
PyObject* put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"namespace", "key", "value"};
  std::array<Ref, 3> a;
  if (!bind_call("Database.put", kNames, args, nargs, kwnames, a)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key;
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_text(a[1].get(), "key", &key)) return nullptr;
  DbHandle handle = *db;
  // On failure the conversion's own error (TypeError, ValueError, OverflowError or RecursionError)
  // is left set, and no future is started.
  auto value = py_to_json_value(a[2].get());
  if (!value) return nullptr;
  return put_call(handle, std::move(ns), std::move(key), std::move(*value));
}

// The timestamp must be text and is parsed here, at call time, so a malformed timestamp raises
// ValueError before any future exists.
PyObject* get_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"namespace", "key", "timestamp"};
  std::array<Ref, 3> a;
  if (!bind_call("Database.get_at", kNames, args, nargs, kwnames, a)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key, text;
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_text(a[1].get(), "key", &key) ||
      !extract_text(a[2].get(), "timestamp", &text))
    return nullptr;
  std::string why;
  // On failure `why` receives the parser's reason, which becomes the tail of the message, e.g.
  // "Invalid timestamp: " followed by that reason.
  auto at = Timestamp::parse_rfc3339(text, &why);
  if (!at) {
    const std::string message = "Invalid timestamp: " + why;
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  return get_at_call(*db, std::move(ns), std::move(key), *at);
}

// ---- listings and counts

PyObject* list_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A single required parameter; the namespace is checked only for being text, and an empty string
  // passes.
  static constexpr std::array<const char*, 1> kNames{"namespace"};
  std::array<Ref, 1> a;
  if (!bind_call("Database.list_keys", kNames, args, nargs, kwnames, a)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns;
  if (!extract_text(a[0].get(), "namespace", &ns)) return nullptr;
  return list_keys_call(*db, std::move(ns));
}

// No arguments to bind; only the receiver is checked.
PyObject* list_namespaces(PyObject* self) {
  const DbHandle* db = database_receiver(self);
  return db ? list_namespaces_call(*db) : nullptr;
}

// As list_namespaces: the receiver check is the only call-time step.
PyObject* stats(PyObject* self) {
  const DbHandle* db = database_receiver(self);
  return db ? stats_call(*db) : nullptr;
}

// ---- batches

// The walk of a batch list: its length is read once and again before each item, so items removed
// meanwhile end the walk early and items appended are not visited. Every item is held by a strong
// reference while it is converted (a conversion hook may mutate the list).
struct BatchShape {
  // Compared exactly against each tuple's size, so a (namespace, key, value) tuple handed to
  // put_batch_in_ns is refused rather than read in part.
  size_t arity;  // 3: (namespace, key, value); 2: (key, value)
  // Both messages are raised as ValueError and carry no item index, unlike conversion failures.
  const char* not_tuple;
  const char* wrong_length;
};

// kFullItems serves put_batch, kNsItems serves put_batch_in_ns.
constexpr BatchShape kFullItems{3, "Each item must be a tuple of (namespace, key, value)",
                                "Each tuple must have exactly 3 elements: (namespace, key, value)"};
constexpr BatchShape kNsItems{2, "Each item must be a tuple of (key, value)",
                              "Each tuple must have exactly 2 elements: (key, value)"};

// One tuple of the right length into `out`. On failure `*failed` names the element at fault.
bool convert_batch_item(PyObject* tuple, const std::string* ns, BatchFold* out, const char** failed) {
  // Element positions shift with `ns`. With a namespace given, key is element 0 and value element
  // 1; without one, namespace 0, key 1, value 2. The caller has already checked the tuple length,
  // so each index is in range.
  std::string item_ns, key;
  size_t next = 0;
  *failed = "namespace";
  if (ns) {
    item_ns = *ns;
  } else if (!text_of(PyTuple_GetItem(tuple, next++), &item_ns)) {
    return false;
  }
  *failed = "key";
  if (!text_of(PyTuple_GetItem(tuple, next++), &key)) return false;
  *failed = "value";
  // `next` now indexes the value slot: 1 with a fixed namespace, 2 without.
  auto value = py_to_json_value(PyTuple_GetItem(tuple, next));
  if (!value) return false;
  // The item is moved into the fold as soon as it is converted; nothing is kept here.
  out->add(std::move(item_ns), std::move(key), std::move(*value));
  return true;
}

// Each converted item goes straight to `out`, which folds full chunks on the pool meanwhile.
bool walk_batch(PyObject* list, const BatchShape& shape, const std::string* ns, BatchFold* out) {
  const Py_ssize_t start_len = PyList_Size(list);
  for (Py_ssize_t i = 0; i < start_len && i < PyList_Size(list); ++i) {
    // PyList_GetItem yields null with an error set if the index is out of range; the strong
    // reference keeps the item alive while its elements are converted.
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!item) return false;
    // PyTuple_Check also accepts tuple subclasses.
    if (!PyTuple_Check(item.get())) {
      PyErr_SetString(PyExc_ValueError, shape.not_tuple);
      return false;
    }
    if (static_cast<size_t>(PyTuple_Size(item.get())) != shape.arity) {
      PyErr_SetString(PyExc_ValueError, shape.wrong_length);
      return false;
    }
    const char* failed = nullptr;
    if (!convert_batch_item(item.get(), ns, out, &failed)) {
      // In a batch of thousands, an error that does not say which item is of little use.
      prepend_to_type_error("argument 'items': item " + std::to_string(i) + ", " + failed + ": ");
      return false;
    }
  }
  return true;
}

// A conversion that fails leaves nothing stored: the batch is dropped before its store step.
PyObject* start_batch(DbHandle handle, PyObject* list, const BatchShape& shape, const std::string* ns) {
  // The list's length at this moment is passed as a size; the walk may then visit fewer items if
  // the list shrinks.
  auto batch = handle->begin_batch(static_cast<size_t>(PyList_Size(list)), false);
  if (!walk_batch(list, shape, ns, batch.get())) {
    // The error from the walk is already set; abandoning the fold keeps the partial batch from
    // reaching the store.
    batch->abandon();
    return nullptr;
  }
  // Only a fully walked batch is finished and handed, with the handle, to the body; the future is
  // made after that.
  batch->finish();
  return start_async_call(put_batch_body(std::move(handle), std::move(batch)));
}

// The items list is checked only after the receiver, through the short-circuit, and is then walked
// in place rather than copied.
PyObject* put_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"items"};
  std::array<Ref, 1> a;
  if (!bind_call("Database.put_batch", kNames, args, nargs, kwnames, a)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db || !extract_list(a[0].get(), "items")) return nullptr;
  DbHandle handle = *db;
  return start_batch(std::move(handle), a[0].get(), kFullItems, nullptr);
}

// The namespace is filled into every item and the batch runs the same logged path as put_batch,
// so its items reach the log, the hot tier, the peers and the views like any other write.
PyObject* put_batch_in_ns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"namespace", "items"};
  std::array<Ref, 2> a;
  if (!bind_call("Database.put_batch_in_ns", kNames, args, nargs, kwnames, a)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns;
  // The namespace is extracted before the items are checked, so a bad namespace is reported first.
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_list(a[1].get(), "items")) return nullptr;
  DbHandle handle = *db;
  // Passing a pointer to the local is enough: convert_batch_item copies the namespace into each
  // item during this synchronous walk.
  return start_batch(std::move(handle), a[1].get(), kNsItems, &ns);
}

// ---- handles

PyObject* workspace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Unlike most methods this returns at once, with a Workspace instance rather than a future;
  // nothing reaches the store here.
  static constexpr std::array<const char*, 1> kNames{"name"};
  std::array<Ref, 1> a;
  if (!bind_call("Database.workspace", kNames, args, nargs, kwnames, a)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string name;
  if (!extract_text(a[0].get(), "name", &name)) return nullptr;
  PyObject* type = workspace_class();
  // workspace_class() may fail with an error set, and then the result is null.
  return type ? new_instance(type, WorkspaceContent{std::move(name), *db}) : nullptr;
}

// A function-local static: built on the first call, and the returned pointer stays valid for the
// process. kMethodsEnd must stay the last entry, since it terminates the table.
PyMethodDef* methods() {
  static PyMethodDef table[] = {
      static_method<create>("create", "create()\n--\n\nCreate and initialize a database (async factory)"),
      instance_method<put>("put", "put($self, namespace, key, value)\n--\n\nStore a value"),
      database_vector_method(0),  // put_similar
      database_vector_method(1),  // find_similar
      instance_method<put_batch>("put_batch", "put_batch($self, items)\n--\n\nStore multiple values as a batch"),
      instance_method<put_batch_in_ns>("put_batch_in_ns",
                                       "put_batch_in_ns($self, namespace, items)\n--\n\nStore multiple values in a "
                                       "single namespace (simplified API)"),
      instance_method<get>("get", "get($self, namespace, key)\n--\n\nRetrieve a value"),
      instance_method<get_at>(
          "get_at", "get_at($self, namespace, key, timestamp)\n--\n\nGet value at specific timestamp (time travel)"),
      instance_method<history>("history", "history($self, namespace, key)\n--\n\nGet history for a key"),
      database_vector_method(2),  // embed
      database_vector_method(3),  // similar
      instance_method<list_keys>("list_keys", "list_keys($self, namespace)\n--\n\nList all keys in a namespace"),
      instance_method<list_namespaces>("list_namespaces", "list_namespaces($self)\n--\n\nList all namespaces"),
      instance_method<contains>("contains", "contains($self, namespace, key)\n--\n\nCheck if key exists"),
      instance_method<del>("delete", "delete($self, namespace, key)\n--\n\nDelete a key (stores null as tombstone)"),
      instance_method<stats>("stats", "stats($self)\n--\n\nGet database statistics"),
      instance_method<db_query>(
          "query",
          "query($self, namespace, filters=None, sort=None, limit=None, offset=None)\n--\n\nQuery data with filters"),
      instance_method<db_create_view>("create_view",
                                      "create_view($self, name, source_collection, filters=None, description=None, "
                                      "auto_refresh=False)\n--\n\nCreate a materialized view"),
      instance_method<db_refresh_view>("refresh_view", "refresh_view($self, name)\n--\n\nRefresh a materialized view"),
      instance_method<db_query_view>("query_view", "query_view($self, name)\n--\n\nQuery a materialized view"),
      instance_method<db_list_views>("list_views", "list_views($self)\n--\n\nList all views"),
      instance_method<db_delete_view>("delete_view", "delete_view($self, name)\n--\n\nDelete a view"),
      instance_method<workspace>("workspace", "workspace($self, name)\n--\n\nGet a workspace handle"),
      instance_method<database_identities>("identities", "identities($self)\n--\n\nGet identity manager"),
      database_expiry_method(0),  // put_with_ttl
      database_expiry_method(1),  // put_similar_with_ttl
      database_expiry_method(2),  // cleanup_expired
      database_expiry_method(3),  // get_ttl_remaining
      database_expiry_method(4),  // list_expiring_soon
      static_method<create_with_path>(
          "create_with_path", "create_with_path(path)\n--\n\nCreate a database with persistence at the given path"),
      // Causal links and graph analytics (database_graph.cc).
      instance_method<database_put_with_causal_links>("put_with_causal_links", kPutWithCausalLinksDoc),
      instance_method<database_are_connected>("are_connected", kAreConnectedDoc),
      instance_method<database_get_connection_path>("get_connection_path", kGetConnectionPathDoc),
      instance_method<database_get_highly_connected>("get_highly_connected", kGetHighlyConnectedDoc),
      instance_method<database_random_walk_combinations>("random_walk_combinations", kRandomWalkCombinationsDoc),
      instance_method<database_find_similar_unconnected_pairs>("find_similar_unconnected_pairs",
                                                               kFindSimilarUnconnectedPairsDoc),
      kMethodsEnd,
  };
  return table;
}

}  // namespace

// The returned pointer points into self's content and is only valid while self is; callers copy
// the handle before running Python code.
const DbHandle* database_receiver(PyObject* self) {
  if (!check_receiver(self, database_class(), "Database")) return nullptr;
  return &content_of<DatabaseContent>(self).db;
}

// The class is created on first use, including the first receiver check. A null result is not
// cached, so a failed creation is tried again on the next call.
PyObject* database_class() {
  static PyObject* type = nullptr;
  if (!type) {
    type = make_content_class<DatabaseContent>(
        {.name = "Database", .doc = kDoc, .construct = &database_new, .repr = &database_repr, .methods = methods()});
  }
  return type;
}

}  // namespace vessik::py
