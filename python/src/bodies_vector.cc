// Vector and expiry bodies. Searches run their scan on the blocking pool (through the database
// object), never on the caller's thread; results are copied out before the interpreter lock is
// taken, so no core lock is held while building Python objects.
#include "bodies_vector.h"

#include "convert.h"

namespace vessik::py {
namespace {

// Wraps a core error as the deferred Python error that the bridge raises on the future when the
// call completes.
Outcome failed(const DatabaseError& err) { return Outcome::failure(error_to_pyerr(err)); }

// A value that failed to convert, or an insertion that fails, leaves the item out and clears the
// error, so one bad field never fails the whole result.
void set_item(PyObject* dict, const char* key, Ref value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) PyErr_Clear();
}

// Only what a Python row needs of a search result, copied out of the core's results so the builder
// keeps nothing of them.
struct Hit {
  std::string ns;
  std::string key;
  float score;
};

// Builds [{"namespace", "key", "score"}, ...] in the order of the results; a row whose dict cannot
// be made or appended is skipped, so the list can be shorter than the results.
Outcome hit_list(const std::vector<VectorSearchResult>& results) {
  std::vector<Hit> hits;
  hits.reserve(results.size());
  for (const auto& r : results) hits.push_back(Hit{r.ns, r.key, r.score});
  return Outcome::value([hits = std::move(hits)]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const Hit& hit : hits) {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) {
        PyErr_Clear();
        continue;
      }
      set_item(dict.get(), "namespace", make_str(hit.ns));
      set_item(dict.get(), "key", make_str(hit.key));
      // Python floats are doubles, so the score is widened before conversion.
      set_item(dict.get(), "score", Ref::steal(PyFloat_FromDouble(static_cast<double>(hit.score))));
      if (PyList_Append(list.get(), dict.get()) < 0) PyErr_Clear();
    }
    return list.release();
  });
}

// A successful write resolves the future to None; the returned stored version is not passed to
// Python.
Outcome stored_or_error(const Result<VersionedValue>& stored) {
  if (!stored) return failed(stored.error());
  return Outcome::none();
}

}  // namespace

Body embed_body(DbHandle db, std::string ns, std::string key, Vector vector, std::optional<Json> metadata) {
  auto embedding = db->embed(std::move(ns), std::move(key), std::move(vector), std::move(metadata));
  co_return stored_or_error(co_await std::move(embedding));
}

Body put_similar_body(DbHandle db, std::string ns, std::string key, Json content, std::optional<Json> metadata) {
  auto embedding = db->put_similar_content(std::move(ns), std::move(key), std::move(content), std::move(metadata));
  co_return stored_or_error(co_await std::move(embedding));
}

Body similar_body(DbHandle db, std::optional<std::string> ns, Vector query, SearchOptions options) {
  auto searching = db->search_similar(std::move(ns), std::move(query), std::move(options));
  co_return hit_list(co_await std::move(searching));
}

Body find_similar_body(DbHandle db, std::optional<std::string> ns, Json content, uint64_t top_k) {
  auto searching = db->find_similar_content(std::move(ns), std::move(content), top_k);
  co_return hit_list(co_await std::move(searching));
}

Body put_with_ttl_body(DbHandle db, std::string ns, std::string key, Json value, uint64_t ttl) {
  auto putting = db->put_expiring(std::move(ns), std::move(key), std::move(value), ttl);
  co_return stored_or_error(co_await std::move(putting));
}

Body put_similar_with_ttl_body(DbHandle db, std::string ns, std::string key, Json content, uint64_t ttl,
                               std::optional<Json> metadata) {
  auto putting = db->put_similar_expiring(std::move(ns), std::move(key), std::move(content), ttl, std::move(metadata));
  co_return stored_or_error(co_await std::move(putting));
}

Body cleanup_expired_body(DbHandle db) {
  auto cleaning = db->cleanup_expired();
  // The count of removed entries; the builder captures only this number.
  const uint64_t removed = co_await std::move(cleaning);
  co_return Outcome::value([removed] { return PyLong_FromUnsignedLongLong(removed); });
}

Body get_ttl_remaining_body(DbHandle db, std::string ns, std::string key) {
  auto reading = db->get_ttl_remaining(std::move(ns), std::move(key));
  const std::optional<uint64_t> remaining = co_await std::move(reading);
  // An empty answer from the core becomes None; any other becomes the remaining amount as a Python
  // int.
  co_return Outcome::value([remaining]() -> PyObject* {
    if (!remaining) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*remaining);
  });
}

Body list_expiring_soon_body(DbHandle db, uint64_t within) {
  // This call is not awaited: its result is captured as returned and converted only when the
  // builder runs.
  auto items = db->list_expiring_soon(within);
  co_return Outcome::value([items = std::move(items)]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& item : items) {
      // Each item becomes a (namespace, key, remaining) tuple; an item any part of which cannot be
      // made is dropped and its error cleared.
      Ref ns = make_str(item.ns), key = make_str(item.key);
      Ref remaining = Ref::steal(PyLong_FromUnsignedLongLong(item.remaining));
      if (!ns || !key || !remaining) {
        PyErr_Clear();
        continue;
      }
      // PyTuple_Pack takes its own references, so these Refs still release theirs at the end of
      // the iteration.
      Ref tuple = Ref::steal(PyTuple_Pack(3, ns.get(), key.get(), remaining.get()));
      if (!tuple || PyList_Append(list.get(), tuple.get()) < 0) PyErr_Clear();
    }
    return list.release();
  });
}

}  // namespace vessik::py
