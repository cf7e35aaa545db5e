// The graph methods' call-time halves, in the common order: bind, test the receiver, extract each
// parameter in declaration order, clone the handle, convert the JSON value last, start the body.
#include "database_graph.h"

#include <array>

#include "args.h"
#include "bodies_graph.h"
#include "convert.h"
#include "handles.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

// (namespace, key_a, key_b) methods share their whole call-time half.
using PairBody = Body (*)(DbHandle, std::string, std::string, std::string);

// The trailing 3 in bind_call makes all three parameters required, in contrast with the other
// graph methods.
template <PairBody Make>
PyObject* pair_call(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"namespace", "key_a", "key_b"};
  std::array<Ref, 3> a;
  if (!bind_call(method, kNames, args, nargs, kwnames, a, 3)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key_a, key_b;
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_text(a[1].get(), "key_a", &key_a) ||
      !extract_text(a[2].get(), "key_b", &key_b))
    return nullptr;
  // Make takes the handle by value, so the body holds its own copy and not the reference into the
  // receiver.
  return start_async_call(Make(*db, std::move(ns), std::move(key_a), std::move(key_b)));
}

}  // namespace

PyObject* database_put_with_causal_links(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kNames{"namespace", "key", "value", "parent_keys"};
  std::array<Ref, 4> a;
  // Three of the four parameters are required; parent_keys may be omitted and then its slot stays
  // null.
  if (!bind_call("Database.put_with_causal_links", kNames, args, nargs, kwnames, a, 3)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key;
  std::vector<std::string> parent_keys;
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_text(a[1].get(), "key", &key)) return nullptr;
  // An omitted list is empty; an explicit None is not a sequence and is refused.
  if (a[3] && !extract_text_list(a[3].get(), "parent_keys", &parent_keys)) return nullptr;
  // The handle is copied before the value conversion, which can run Python hooks, and that copy
  // goes to the body.
  DbHandle handle = *db;
  auto value = py_to_json_value(a[2].get());
  if (!value) return nullptr;
  return start_async_call(put_with_causal_links_body(std::move(handle), std::move(ns), std::move(key),
                                                     std::move(*value), std::move(parent_keys)));
}

PyObject* database_are_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pair_call<are_connected_body>("Database.are_connected", self, args, nargs, kwnames);
}

PyObject* database_get_connection_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pair_call<get_connection_path_body>("Database.get_connection_path", self, args, nargs, kwnames);
}

PyObject* database_get_highly_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"namespace", "k"};
  std::array<Ref, 2> a;
  // No parameter is required: an absent namespace stays empty (no namespace given) and an absent k
  // becomes 10.
  if (!bind_call("Database.get_highly_connected", kNames, args, nargs, kwnames, a, 0)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::optional<std::string> ns;
  uint64_t k = 0;
  // extract_u64_or refuses values that are not unsigned 64-bit integers; its third argument is the
  // default used when k is absent.
  if (!extract_optional_text(a[0].get(), "namespace", &ns) || !extract_u64_or(a[1].get(), "k", 10, &k)) return nullptr;
  return start_async_call(get_highly_connected_body(*db, std::move(ns), k));
}

PyObject* database_random_walk_combinations(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"n", "steps"};
  std::array<Ref, 2> a;
  if (!bind_call("Database.random_walk_combinations", kNames, args, nargs, kwnames, a, 0)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  uint64_t n = 0, steps = 0;
  // Defaults: n is 5 and steps is 10 when omitted.
  if (!extract_u64_or(a[0].get(), "n", 5, &n) || !extract_u64_or(a[1].get(), "steps", 10, &steps)) return nullptr;
  return start_async_call(random_walk_combinations_body(*db, n, steps));
}

PyObject* database_find_similar_unconnected_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"namespace", "k", "threshold"};
  std::array<Ref, 3> a;
  if (!bind_call("Database.find_similar_unconnected_pairs", kNames, args, nargs, kwnames, a, 0)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::optional<std::string> ns;
  uint64_t k = 0;
  // Only a given threshold replaces the 0.7 default, through extract_f32; an omitted one is never
  // converted.
  float threshold = 0.7f;  // held as a 32-bit float, as a given threshold is
  if (!extract_optional_text(a[0].get(), "namespace", &ns) || !extract_u64_or(a[1].get(), "k", 10, &k)) return nullptr;
  if (a[2] && !extract_f32(a[2].get(), "threshold", &threshold)) return nullptr;
  // k defaults to 10 here, as in get_highly_connected.
  return start_async_call(find_similar_unconnected_pairs_body(*db, std::move(ns), k, threshold));
}

}  // namespace vessik::py
