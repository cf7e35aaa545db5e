// Method bodies. Each runs on a runtime worker without the interpreter lock; the Python result is
// built by the Outcome's builder under the lock at completion, from data the builder owns (copies
// and shared values of the store), so no core lock is ever held while the lock is taken.
#include "bodies.h"

#include "convert.h"
#include "handles.h"
#include "py_results.h"
#include "pyclass.h"
#include "runtime/runtime.h"

namespace vessik::py {
namespace {

Outcome failed(const DatabaseError& err) { return Outcome::failure(error_to_pyerr(err)); }

Outcome new_database(DbHandle db) {
  return Outcome::value(
      [db = std::move(db)]() -> PyObject* { return new_instance(database_class(), DatabaseContent{db}); });
}

Outcome json_result(JsonPtr value) {
  return Outcome::value([value = std::move(value)]() -> PyObject* {
    if (!value) Py_RETURN_NONE;
    return json_value_to_py(*value).release();
  });
}

Outcome text_list(std::vector<std::string> texts) {
  return Outcome::value([texts = std::move(texts)]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < texts.size(); ++i) {
      Ref item = make_str(texts[i]);
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
    }
    return list.release();
  });
}

Outcome lookup_result(Result<VersionedValue> found) {
  if (!found) return failed(found.error());
  return json_result(std::move(found->value));
}

Outcome presence_result(bool present) {
  return Outcome::value([present] { return PyBool_FromLong(present); });
}

Outcome stats_result(const DatabaseStats& stats) {
  return Outcome::value([stats]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    set_item(dict.get(), "key_count", Ref::steal(PyLong_FromUnsignedLongLong(stats.key_count)));
    set_item(dict.get(), "total_versions", Ref::steal(PyLong_FromUnsignedLongLong(stats.total_versions)));
    set_item(dict.get(), "namespace_count", Ref::steal(PyLong_FromUnsignedLongLong(stats.namespace_count)));
    return dict.release();
  });
}

Outcome history_result(Result<std::vector<HistoryEntry>> entries) {
  if (!entries) return failed(entries.error());
  return Outcome::value([entries = std::move(*entries)]() -> PyObject* {
    return dict_list(entries, [](PyObject* dict, const HistoryEntry& e) {
      set_item(dict, "value", json_value_to_py(e.value));
      set_item(dict, "timestamp", make_str(e.timestamp.to_rfc3339_offset()));
      set_item(dict, "version_id", make_str(e.version_id));
    });
  });
}

// The outcome of a read answered at once, or none when the core could not answer without waiting.
template <class T, class Make>
std::optional<Outcome> now_or_none(std::optional<T> answer, Make make) {
  if (!answer) return std::nullopt;
  return make(std::move(*answer));
}

Outcome count_result(uint64_t n) {
  return Outcome::value([n] { return PyLong_FromUnsignedLongLong(n); });
}

}  // namespace

Body create_body() {
  std::shared_ptr<Vessik> db = co_await Vessik::open_in_memory();
  co_return new_database(std::move(db));
}

Body create_with_path_body(std::string path) {
  auto opened = co_await Vessik::open_with_persistence(std::move(path));
  if (!opened) co_return failed(opened.error());
  co_return new_database(std::move(*opened));
}

Body put_body(DbHandle db, std::string ns, std::string key, Json value) {
  auto stored = co_await db->put_value(std::move(ns), std::move(key), std::move(value));
  if (!stored) co_return failed(stored.error());
  co_return Outcome::none();
}

Body get_body(DbHandle db, std::string ns, std::string key) {
  co_return lookup_result(co_await db->lookup_tiered(std::move(ns), std::move(key)));
}

Body get_at_body(DbHandle db, std::string ns, std::string key, Timestamp at) {
  co_return lookup_result(co_await db->get_at(std::move(ns), std::move(key), at));
}

Body delete_body(DbHandle db, std::string ns, std::string key) {
  auto done = co_await db->delete_key(std::move(ns), std::move(key));
  if (!done) co_return failed(done.error());
  co_return Outcome::none();
}

Body contains_body(DbHandle db, std::string ns, std::string key) { co_return presence_result(db->contains(ns, key)); }

Body history_body(DbHandle db, std::string ns, std::string key) {
  co_return history_result(co_await db->history(std::move(ns), std::move(key)));
}

Body list_keys_body(DbHandle db, std::string ns) { co_return text_list(co_await db->list_keys(std::move(ns))); }

Body list_namespaces_body(DbHandle db) { co_return text_list(co_await db->list_namespaces()); }

Body stats_body(DbHandle db) { co_return stats_result(db->stats()); }

constexpr uint64_t kFreeElsewhereItems = 256;

Body put_batch_body(DbHandle db, std::shared_ptr<BatchFold> batch) {
  const uint64_t count = batch->size();
  auto stored = co_await db->put_batch_count(batch);
  if (!stored) co_return failed(stored.error());
  // Only the count goes back. Freeing a big batch's keys and texts here would hold up the answer
  // (0.5 ms or more per thousand), so another worker frees them after it; a small batch is not
  // worth the wake-up.
  if (count >= kFreeElsewhereItems) asio::post(runtime::executor(), [batch = std::move(batch)] {});
  co_return count_result(count);
}

}  // namespace vessik::py

namespace vessik::py {

PyObject* get_call(const DbHandle& db, std::string ns, std::string key) {
  return answer_now_or_start([&] { return now_or_none(db->lookup_now(ns, key), lookup_result); },
                             [&] { return get_body(db, std::move(ns), std::move(key)); });
}

PyObject* put_call(const DbHandle& db, std::string ns, std::string key, Json value) {
  return begin_now_or_start(
      [&](Complete complete) {
        // Begun here, a put saves the two thread hand-offs that a lone durable put waits on, but its
        // work (fold, store) runs on the loop's thread with the interpreter lock held. An in-memory
        // put waits on nothing else, puts issued together would run one after another here, and a
        // long value's fold would stall the loop (put_value_now declines it): those go to the workers.
        if (!db->db_path() || other_calls_in_flight()) return false;
        return db->put_value_now(
            ns, key, value, [complete = std::move(complete)](Result<VersionedValue> stored, std::exception_ptr fault) {
              complete(stored ? Outcome::none() : failed(stored.error()), fault);
            });
      },
      [&] { return put_body(db, std::move(ns), std::move(key), std::move(value)); });
}

PyObject* contains_call(const DbHandle& db, std::string ns, std::string key) {
  return answer_now_or_start([&] { return now_or_none(db->contains_now(ns, key), presence_result); },
                             [&] { return contains_body(db, std::move(ns), std::move(key)); });
}

PyObject* get_at_call(const DbHandle& db, std::string ns, std::string key, Timestamp at) {
  return answer_now_or_start([&] { return now_or_none(db->get_at_now(ns, key, at), lookup_result); },
                             [&] { return get_at_body(db, std::move(ns), std::move(key), at); });
}

PyObject* history_call(const DbHandle& db, std::string ns, std::string key) {
  return answer_now_or_start([&] { return now_or_none(db->history_now(ns, key), history_result); },
                             [&] { return history_body(db, std::move(ns), std::move(key)); });
}

PyObject* list_keys_call(const DbHandle& db, std::string ns) {
  return answer_now_or_start([&] { return now_or_none(db->list_keys_now(ns), text_list); },
                             [&] { return list_keys_body(db, std::move(ns)); });
}

PyObject* list_namespaces_call(const DbHandle& db) {
  return answer_now_or_start([&] { return now_or_none(db->list_namespaces_now(), text_list); },
                             [&] { return list_namespaces_body(db); });
}

PyObject* stats_call(const DbHandle& db) {
  return answer_now_or_start([&] { return now_or_none(db->stats_now(), stats_result); },
                             [&] { return stats_body(db); });
}

}  // namespace vessik::py
