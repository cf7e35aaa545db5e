// `Database.query` and the view methods, call-time halves: the query or the view definition is
// built here from the arguments, under the interpreter lock, and nothing the caller wrote is
// dropped or changed on the way: a malformed filter or sort item, an unknown operator or an
// unconvertible filter value refuses the whole call (TypeError or ValueError), and nothing runs.
// Order: bind, receiver, the scalar parameters in order, the handle, then the filter and sort walks
// (which run the JSON conversions) last.
#include "database_query.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "bodies_query.h"
#include "convert.h"
#include "handles.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

bool raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return false;
}

std::string item_text(const char* argument, Py_ssize_t index) {
  return "argument '" + std::string(argument) + "': item " + std::to_string(index);
}

// Omitted or None: absent; otherwise an unsigned 64-bit integer (OverflowError when negative or
// too large, TypeError when not an integer).
bool extract_optional_u64(PyObject* obj, const char* name, std::optional<uint64_t>* out) {
  out->reset();
  if (!obj || obj == Py_None) return true;
  uint64_t v = 0;
  if (!extract_u64(obj, name, &v)) return false;
  *out = v;
  return true;
}

// The entry under `key` (a new reference), or null when the dict lacks it; lookups go straight
// to the dict's entries, so a dict subclass's __getitem__ is not consulted.
Ref entry(PyObject* dict, const char* key) { return Ref::borrow(PyDict_GetItemString(dict, key)); }

// A required entry: ValueError when missing.
bool required_entry(PyObject* dict, const char* key, const std::string& where, Ref* out) {
  *out = entry(dict, key);
  return *out || raise(PyExc_ValueError, where + " has no '" + key + "'");
}

bool str_entry(PyObject* value, const char* key, const std::string& where, std::string* out) {
  if (PyUnicode_Check(value)) return text_of(value, out);
  return raise(PyExc_TypeError, where + ": '" + key + "' must be a str, not " + type_qualname(value));
}

// Walks the list argument (None or omitted: no items; anything else but a list: TypeError). The
// items are read by position and each is held while it is read, since a conversion hook may change
// the list. A list that shrinks meanwhile is refused: ending the walk early would drop a filter and
// answer with rows the caller excluded. Items appended meanwhile are not visited.
template <class F>
bool walk_items(PyObject* list, const char* argument, F&& each) {
  if (!list || list == Py_None) return true;
  if (!extract_list(list, argument)) return false;
  const Py_ssize_t start_len = PyList_Size(list);
  for (Py_ssize_t i = 0; i < start_len; ++i) {
    if (PyList_Size(list) < start_len) {
      return raise(PyExc_RuntimeError, "argument '" + std::string(argument) + "': list changed size during iteration");
    }
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!item) return false;
    const std::string where = item_text(argument, i);
    if (!PyDict_Check(item.get()))
      return raise(PyExc_TypeError, where + " must be a dict, not " + type_qualname(item.get()));
    if (!each(item.get(), where)) return false;
  }
  return true;
}

constexpr std::array<std::pair<const char*, FilterKind>, 6> kOps{{{"eq", FilterKind::kEq},
                                                                  {"ne", FilterKind::kNe},
                                                                  {"gt", FilterKind::kGt},
                                                                  {"gte", FilterKind::kGte},
                                                                  {"lt", FilterKind::kLt},
                                                                  {"lte", FilterKind::kLte}}};

// {"field": str, "op": str, "value": any}; with `views_only`, "op" may be missing and, when given,
// must be "eq".
bool read_filter_item(PyObject* dict, const std::string& where, bool views_only, std::vector<Filter>* out) {
  Ref field_obj, op_obj = entry(dict, "op"), value_obj;
  if (!required_entry(dict, "field", where, &field_obj)) return false;
  if (!views_only && !op_obj) return raise(PyExc_ValueError, where + " has no 'op'");
  if (!required_entry(dict, "value", where, &value_obj)) return false;
  std::string field, op = "eq";
  if (!str_entry(field_obj.get(), "field", where, &field)) return false;
  if (op_obj && !str_entry(op_obj.get(), "op", where, &op)) return false;
  std::optional<FilterKind> kind;
  for (const auto& [name, k] : kOps) {
    if (op == name) kind = k;
  }
  if (views_only && kind != FilterKind::kEq) {
    return raise(PyExc_ValueError,
                 where + ": views filter by equality only, so 'op' must be 'eq', not '" + clip_for_message(op) + "'");
  }
  if (!kind) {
    return raise(PyExc_ValueError, where + ": unknown op '" + clip_for_message(op) +
                                       "' (expected one of 'eq', 'ne', 'gt', 'gte', 'lt', 'lte')");
  }
  auto value = py_to_json_value(value_obj.get());
  if (!value) return false;
  out->push_back(Filter::compare(*kind, std::move(field), std::move(*value)));
  return true;
}

bool read_filters(PyObject* list, bool views_only, std::vector<Filter>* out) {
  return walk_items(list, "filters", [&](PyObject* dict, const std::string& where) {
    return read_filter_item(dict, where, views_only, out);
  });
}

// {"field": str, "order"?: "asc" | "Asc" | "desc" | "Desc"}; without "order", ascending.
bool read_sort(PyObject* list, std::vector<SortBy>* out) {
  return walk_items(list, "sort", [&](PyObject* dict, const std::string& where) {
    Ref field_obj, order_obj = entry(dict, "order");
    if (!required_entry(dict, "field", where, &field_obj)) return false;
    SortBy sort_by;
    if (!str_entry(field_obj.get(), "field", where, &sort_by.field)) return false;
    if (order_obj) {
      std::string order;
      if (!str_entry(order_obj.get(), "order", where, &order)) return false;
      if (order != "asc" && order != "Asc" && order != "desc" && order != "Desc") {
        return raise(PyExc_ValueError, where + ": 'order' must be 'asc' or 'desc'");
      }
      sort_by.order = order[0] == 'd' || order[0] == 'D' ? SortOrder::kDesc : SortOrder::kAsc;
    }
    out->push_back(std::move(sort_by));
    return true;
  });
}

using NameBody = Body (*)(DbHandle, std::string);

// (name) methods share their whole call-time half.
template <NameBody Make>
PyObject* name_call(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"name"};
  std::array<Ref, 1> a;
  if (!bind_call(method, kNames, args, nargs, kwnames, a, 1)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string name;
  if (!extract_text(a[0].get(), "name", &name)) return nullptr;
  return start_async_call(Make(*db, std::move(name)));
}

}  // namespace

PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 5> kNames{"namespace", "filters", "sort", "limit", "offset"};
  std::array<Ref, 5> a;
  if (!bind_call("Database.query", kNames, args, nargs, kwnames, a, 1)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns;
  Query query;
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_optional_u64(a[3].get(), "limit", &query.limit) ||
      !extract_optional_u64(a[4].get(), "offset", &query.offset))
    return nullptr;
  DbHandle handle = *db;
  if (!read_filters(a[1].get(), false, &query.filters) || !read_sort(a[2].get(), &query.sort)) return nullptr;
  return start_async_call(query_body(std::move(handle), std::move(ns), std::move(query)));
}

PyObject* db_create_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 5> kNames{"name", "source_collection", "filters", "description",
                                                     "auto_refresh"};
  std::array<Ref, 5> a;
  if (!bind_call("Database.create_view", kNames, args, nargs, kwnames, a, 2)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  ViewDefinition definition;
  if (!extract_text(a[0].get(), "name", &definition.name) ||
      !extract_text(a[1].get(), "source_collection", &definition.source_collection) ||
      !extract_optional_text(a[3].get(), "description", &definition.description) ||
      (a[4] && !extract_flag(a[4].get(), "auto_refresh", &definition.auto_refresh)))
    return nullptr;
  // The time of the call, not of the body's run.
  definition.created_at = Timestamp::now();
  DbHandle handle = *db;
  if (!read_filters(a[2].get(), true, &definition.query.filters)) return nullptr;
  return start_async_call(create_view_body(std::move(handle), std::move(definition)));
}

PyObject* db_refresh_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return name_call<refresh_view_body>("Database.refresh_view", self, args, nargs, kwnames);
}

PyObject* db_query_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return name_call<query_view_body>("Database.query_view", self, args, nargs, kwnames);
}

PyObject* db_delete_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return name_call<delete_view_body>("Database.delete_view", self, args, nargs, kwnames);
}

PyObject* db_list_views(PyObject* self) {
  const DbHandle* db = database_receiver(self);
  return db ? start_async_call(list_views_body(*db)) : nullptr;
}

}  // namespace vessik::py
