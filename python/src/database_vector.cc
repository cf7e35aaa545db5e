// `Database` methods for embeddings, similarity search and expiry: arguments are taken in
// parameter order, vectors built and JSON values converted last, all before the future exists.
// An empty vector is refused with ValueError, and a `metadata` that cannot be converted raises
// its conversion error instead of being dropped.
#include "database_vector.h"

#include <array>

#include "args.h"
#include "bodies_vector.h"
#include "convert.h"
#include "handles.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

// A float sequence made into a Vector; an empty one is refused.
std::optional<Vector> vector_of(std::vector<float> data, std::string model) {
  // Checked only after every scalar argument was extracted, so embed("ns", "k", [], 5) reports the
  // model argument before the empty embedding.
  if (data.empty()) {
    PyErr_SetString(PyExc_ValueError, "Vector data cannot be empty");
    return std::nullopt;
  }
  return vector_new(std::move(data), std::move(model));
}

// Absent or None: no metadata. Anything else must convert.
bool metadata_of(PyObject* obj, std::optional<Json>* out) {
  // Omitted arguments reach here as a null Ref, so null and None are handled alike and leave `out`
  // empty.
  if (!obj || obj == Py_None) {
    out->reset();
    return true;
  }
  // Any other object goes through the same JSON conversion as values; its error propagates and the
  // call is refused, so metadata is never silently left out.
  auto value = py_to_json_value(obj);
  if (!value) return false;
  *out = std::move(*value);
  return true;
}

// namespace, key and ttl_seconds of the two expiring puts (the value comes third, converted last).
template <size_t N>
bool expiring_args(const std::array<Ref, N>& a, std::string* ns, std::string* key, uint64_t* ttl) {
  // Reads a[0], a[1] and a[3], skipping a[2], so both expiring puts must keep ttl_seconds fourth
  // in kNames and their value or content third.
  return extract_text(a[0].get(), "namespace", ns) && extract_text(a[1].get(), "key", key) &&
         extract_u64(a[3].get(), "ttl_seconds", ttl);
}

PyObject* embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 5> kNames{"namespace", "key", "embedding", "model", "metadata"};
  std::array<Ref, 5> a;
  // bind_call fills `a` in kNames order; the trailing 4 matches the four parameters without a
  // default in the docstring, leaving metadata optional.
  if (!bind_call("Database.embed", kNames, args, nargs, kwnames, a, 4)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key, model;
  std::vector<float> data;
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_text(a[1].get(), "key", &key) ||
      !extract_f32_sequence(a[2].get(), "embedding", &data) || !extract_text(a[3].get(), "model", &model))
    return nullptr;
  // The handle is copied out of the receiver before vector_of and metadata_of, the steps that run
  // last, and the copy is what the body receives.
  DbHandle handle = *db;
  auto vector = vector_of(std::move(data), std::move(model));
  std::optional<Json> metadata;
  // Short-circuits: an empty embedding returns before metadata is converted, so at most one error
  // is pending.
  if (!vector || !metadata_of(a[4].get(), &metadata)) return nullptr;
  return start_async_call(
      embed_body(std::move(handle), std::move(ns), std::move(key), std::move(*vector), std::move(metadata)));
}

// namespace and query are the two required parameters; top_k, threshold and model_filter may be
// omitted.
PyObject* similar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 5> kNames{"namespace", "query", "top_k", "threshold", "model_filter"};
  std::array<Ref, 5> a;
  if (!bind_call("Database.similar", kNames, args, nargs, kwnames, a, 2)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::optional<std::string> ns;
  std::vector<float> data;
  SearchOptions options;
  // top_k becomes 10 when omitted, the same default the docstring shows.
  if (!extract_optional_text(a[0].get(), "namespace", &ns) || !extract_f32_sequence(a[1].get(), "query", &data) ||
      !extract_u64_or(a[2].get(), "top_k", 10, &options.top_k))
    return nullptr;
  // threshold is written only when passed; otherwise options.threshold keeps whatever
  // SearchOptions starts with.
  if (a[3] && !extract_f32(a[3].get(), "threshold", &options.threshold)) return nullptr;
  if (!extract_optional_text(a[4].get(), "model_filter", &options.model_filter)) return nullptr;
  DbHandle handle = *db;
  // The query is wrapped with the fixed model name "query", and an empty list is refused here with
  // ValueError as in embed.
  auto query = vector_of(std::move(data), "query");
  if (!query) return nullptr;
  return start_async_call(similar_body(std::move(handle), std::move(ns), std::move(*query), std::move(options)));
}

PyObject* put_similar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kNames{"namespace", "key", "content", "metadata"};
  std::array<Ref, 4> a;
  // Three required parameters: namespace, key and content; metadata alone may be omitted.
  if (!bind_call("Database.put_similar", kNames, args, nargs, kwnames, a, 3)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key;
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_text(a[1].get(), "key", &key)) return nullptr;
  DbHandle handle = *db;
  // content is converted before metadata, so a call where both would fail raises the content's
  // error.
  auto content = py_to_json_value(a[2].get());
  std::optional<Json> metadata;
  if (!content || !metadata_of(a[3].get(), &metadata)) return nullptr;
  return start_async_call(
      put_similar_body(std::move(handle), std::move(ns), std::move(key), std::move(*content), std::move(metadata)));
}

// Unlike similar, the query here is arbitrary content converted to JSON, not a float sequence, so
// no empty check applies.
PyObject* find_similar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> kNames{"namespace", "query", "top_k"};
  std::array<Ref, 3> a;
  if (!bind_call("Database.find_similar", kNames, args, nargs, kwnames, a, 2)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::optional<std::string> ns;
  // Initialised to 10 as well as defaulted by extract_u64_or, so top_k holds 10 when omitted.
  uint64_t top_k = 10;
  if (!extract_optional_text(a[0].get(), "namespace", &ns) || !extract_u64_or(a[2].get(), "top_k", 10, &top_k))
    return nullptr;
  DbHandle handle = *db;
  auto content = py_to_json_value(a[1].get());
  if (!content) return nullptr;
  return start_async_call(find_similar_body(std::move(handle), std::move(ns), std::move(*content), top_k));
}

PyObject* put_with_ttl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kNames{"namespace", "key", "value", "ttl_seconds"};
  std::array<Ref, 4> a;
  // All four parameters are required; ttl_seconds has no default.
  if (!bind_call("Database.put_with_ttl", kNames, args, nargs, kwnames, a, 4)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key;
  uint64_t ttl = 0;
  // A negative or oversized ttl_seconds fails here, before the value is converted, so in that case
  // the value object is never looked at.
  if (!expiring_args(a, &ns, &key, &ttl)) return nullptr;
  DbHandle handle = *db;
  auto value = py_to_json_value(a[2].get());
  if (!value) return nullptr;
  return start_async_call(put_with_ttl_body(std::move(handle), std::move(ns), std::move(key), std::move(*value), ttl));
}

PyObject* put_similar_with_ttl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 5> kNames{"namespace", "key", "content", "ttl_seconds", "metadata"};
  std::array<Ref, 5> a;
  if (!bind_call("Database.put_similar_with_ttl", kNames, args, nargs, kwnames, a, 4)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key;
  uint64_t ttl = 0;
  // Same helper as put_with_ttl; it works only because ttl_seconds sits at index 3 in both name
  // lists, with metadata after it here.
  if (!expiring_args(a, &ns, &key, &ttl)) return nullptr;
  DbHandle handle = *db;
  auto content = py_to_json_value(a[2].get());
  std::optional<Json> metadata;
  if (!content || !metadata_of(a[4].get(), &metadata)) return nullptr;
  return start_async_call(put_similar_with_ttl_body(std::move(handle), std::move(ns), std::move(key),
                                                    std::move(*content), ttl, std::move(metadata)));
}

// Only the receiver is checked before the body starts; null from database_receiver is returned
// with its error.
PyObject* cleanup_expired(PyObject* self) {
  const DbHandle* db = database_receiver(self);
  return db ? start_async_call(cleanup_expired_body(*db)) : nullptr;
}

PyObject* get_ttl_remaining(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"namespace", "key"};
  std::array<Ref, 2> a;
  if (!bind_call("Database.get_ttl_remaining", kNames, args, nargs, kwnames, a, 2)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  std::string ns, key;
  // No JSON conversion follows, so the handle is passed straight from the receiver without an
  // earlier copy.
  if (!extract_text(a[0].get(), "namespace", &ns) || !extract_text(a[1].get(), "key", &key)) return nullptr;
  return start_async_call(get_ttl_remaining_body(*db, std::move(ns), std::move(key)));
}

PyObject* list_expiring_soon(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"within_seconds"};
  std::array<Ref, 1> a;
  if (!bind_call("Database.list_expiring_soon", kNames, args, nargs, kwnames, a, 1)) return nullptr;
  const DbHandle* db = database_receiver(self);
  if (!db) return nullptr;
  uint64_t within = 0;
  // within_seconds is required and must fit an unsigned 64-bit integer.
  if (!extract_u64(a[0].get(), "within_seconds", &within)) return nullptr;
  return start_async_call(list_expiring_soon_body(*db, within));
}

}  // namespace

// i picks one entry in the order the header lists: 0 to 2 pick put_similar, find_similar and
// embed, and any other value, negative ones included, gives similar. The table must therefore ask
// for exactly indices 0 to 3 to avoid a duplicate.
PyMethodDef database_vector_method(int i) {
  switch (i) {
    case 0:
      // instance_method takes the function as a template argument and pairs it with the name and
      // the docstring, whose part before "\n--\n\n" serves as the text signature.
      return instance_method<put_similar>("put_similar",
                                          "put_similar($self, namespace, key, content, metadata=None)\n--\n\n"
                                          "Store content with automatic distinction-based embedding\n\n"
                                          "This is the simplified API for semantic storage. The embedding is\n"
                                          "synthesized from the content structure using distinction calculus.");
    case 1:
      return instance_method<find_similar>("find_similar",
                                           "find_similar($self, namespace, query, top_k=10)\n--\n\n"
                                           "Find similar content using semantic search\n\n"
                                           "Searches for content similar to the provided query using\n"
                                           "distinction-based embeddings and cosine similarity.");
    case 2:
      return instance_method<embed>("embed",
                                    "embed($self, namespace, key, embedding, model, metadata=None)\n--\n\n"
                                    "Store a vector embedding with explicit vector data");
    default:
      // The threshold=0.0 shown here is text only; when the argument is omitted, the call leaves
      // the threshold to SearchOptions.
      return instance_method<similar>(
          "similar",
          "similar($self, namespace, query, top_k=10, threshold=0.0, model_filter=None)\n--\n\n"
          "Search for similar vectors");
  }
}

// Same scheme as database_vector_method: 0 to 3 pick put_with_ttl through get_ttl_remaining, and
// every other i yields list_expiring_soon.
PyMethodDef database_expiry_method(int i) {
  switch (i) {
    case 0:
      return instance_method<put_with_ttl>(
          "put_with_ttl",
          "put_with_ttl($self, namespace, key, value, ttl_seconds)\n--\n\n"
          "Store a value with TTL (time-to-live) in seconds\n\n"
          "The value will be automatically deleted after the specified number of seconds.\n"
          "This is useful for temporary data, sessions, cache entries, etc.\n\n"
          "# Example\n"
          "```python\n"
          "# Store a session that expires in 1 hour\n"
          "await db.put_with_ttl(\"sessions\", \"user_123\", {\"user\": \"alice\"}, 3600)\n"
          "```");
    case 1:
      return instance_method<put_similar_with_ttl>(
          "put_similar_with_ttl",
          "put_similar_with_ttl($self, namespace, key, content, ttl_seconds, metadata=None)\n--\n\n"
          "Store content with TTL and automatic distinction-based embedding\n\n"
          "Combines semantic storage with automatic expiration.");
    case 2:
      // Its signature lists only $self, matching the receiver-only cleanup_expired above.
      return instance_method<cleanup_expired>("cleanup_expired",
                                              "cleanup_expired($self)\n--\n\n"
                                              "Clean up all expired TTL values\n\n"
                                              "Returns the number of items that were removed.");
    case 3:
      return instance_method<get_ttl_remaining>("get_ttl_remaining",
                                                "get_ttl_remaining($self, namespace, key)\n--\n\n"
                                                "Get remaining TTL for a key in seconds\n\n"
                                                "Returns None if the key doesn't exist or has no TTL.");
    default:
      return instance_method<list_expiring_soon>("list_expiring_soon",
                                                 "list_expiring_soon($self, within_seconds)\n--\n\n"
                                                 "List keys expiring soon (within the given seconds)\n\n"
                                                 "Returns a list of (namespace, key, seconds_remaining) tuples.");
  }
}

}  // namespace vessik::py
