// Query and view bodies. Result rows share the stored values; they are converted only when the
// Python result is built, on the loop's thread, with no core lock held.
#include "bodies_query.h"

#include <string_view>
#include <unordered_map>

#include "convert.h"

namespace vessik::py {
namespace {

Outcome failed(const DatabaseError& err) { return Outcome::failure(error_to_pyerr(err)); }

// Sets one dict item; a failure leaves the item out and raises nothing.
void set_item(PyObject* dict, PyObject* key, Ref value) {
  if (!value || !key || PyDict_SetItem(dict, key, value.get()) < 0) PyErr_Clear();
}

// The str objects of the top-level member names of a result's rows: rows of one namespace
// mostly share their names, so each distinct name is made (and hashed) once per result.
// The views point into the rows' values, which the result keeps alive while it is built.
class MemberNames {
 public:
  PyObject* get(const std::string& name) {
    auto it = names_.find(name);
    if (it != names_.end()) return it->second.get();
    Ref made = make_str(name);
    if (!made) return nullptr;
    return names_.emplace(name, std::move(made)).first->second.get();
  }

 private:
  std::unordered_map<std::string_view, Ref> names_;
};

Ref row_value_to_py(const Json& value, MemberNames& names) {
  if (!value.is_object()) return json_value_to_py(value);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    PyObject* key = names.get(name);
    Ref converted = key ? json_value_to_py(member) : Ref();
    if (!converted || PyDict_SetItem(dict.get(), key, converted.get()) < 0) return Ref();
  }
  return dict;
}

// {"total_count": int, "records": [{"key", "value", "timestamp", "version_id"}, ...]}.
Outcome query_result(QueryResult result) {
  return Outcome::value([result = std::move(result)]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    Ref records = Ref::steal(PyList_New(0));
    if (!dict || !records) return nullptr;
    // One key object per name for the whole result, not one per record.
    const Ref key = make_str("key"), value = make_str("value"), timestamp = make_str("timestamp"),
              version_id = make_str("version_id");
    MemberNames names;
    for (const QueryRecord& r : result.records) {
      Ref row = Ref::steal(PyDict_New());
      if (!row) {
        PyErr_Clear();
        continue;
      }
      set_item(row.get(), key.get(), make_str(r.key));
      set_item(row.get(), value.get(), r.value ? row_value_to_py(*r.value, names) : Ref::borrow(Py_None));
      set_item(row.get(), timestamp.get(), make_str(r.timestamp.to_rfc3339_offset()));
      set_item(row.get(), version_id.get(), make_str(r.version_id));
      if (PyList_Append(records.get(), row.get()) < 0) PyErr_Clear();
    }
    set_item(dict.get(), make_str("total_count").get(), Ref::steal(PyLong_FromUnsignedLongLong(result.total_count)));
    set_item(dict.get(), make_str("records").get(), std::move(records));
    return dict.release();
  });
}

}  // namespace

Body query_body(DbHandle db, std::string ns, Query query) {
  QueryResult result = co_await db->query(std::move(ns), std::move(query));
  co_return query_result(std::move(result));
}

Body create_view_body(DbHandle db, ViewDefinition definition) {
  auto created = co_await db->create_view(std::move(definition));
  if (!created) co_return failed(created.error());
  co_return Outcome::none();
}

Body refresh_view_body(DbHandle db, std::string name) {
  auto refreshed = co_await db->refresh_view(std::move(name));
  if (!refreshed) co_return failed(refreshed.error());
  co_return Outcome::none();
}

Body query_view_body(DbHandle db, std::string name) {
  auto cached = db->query_view(name);
  if (!cached) co_return failed(cached.error());
  co_return query_result(std::move(*cached));
}

Body delete_view_body(DbHandle db, std::string name) {
  auto deleted = co_await db->delete_view(std::move(name));
  if (!deleted) co_return failed(deleted.error());
  co_return Outcome::none();
}

// [{"name", "source_collection", "created_at", "description" ("" when none), "auto_refresh"}].
Body list_views_body(DbHandle db) {
  co_return Outcome::value([views = db->list_views()]() -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const ViewInfo& v : views) {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) {
        PyErr_Clear();
        continue;
      }
      set_item(dict.get(), make_str("name").get(), make_str(v.name));
      set_item(dict.get(), make_str("source_collection").get(), make_str(v.source_collection));
      set_item(dict.get(), make_str("created_at").get(), make_str(v.created_at.to_rfc3339_offset()));
      set_item(dict.get(), make_str("description").get(), make_str(v.description.value_or("")));
      set_item(dict.get(), make_str("auto_refresh").get(), Ref::borrow(v.auto_refresh ? Py_True : Py_False));
      if (PyList_Append(list.get(), dict.get()) < 0) PyErr_Clear();
    }
    return list.release();
  });
}

}  // namespace vessik::py
