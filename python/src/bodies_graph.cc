// Graph results become lists of new dicts whose keys are set in their documented order; a dict
// item or list entry that cannot be made is left out and the rest is still built.
#include "bodies_graph.h"

#include "convert.h"
#include "py_results.h"

namespace vessik::py {
namespace {

// Starts empty and appends each text, so an item that cannot be made or appended is skipped with
// its error cleared. If the list itself cannot be made, the null Ref is returned.
Ref str_list(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return list;
  for (const auto& text : texts) {
    Ref item = make_str(text);
    if (!item || PyList_Append(list.get(), item.get()) < 0) PyErr_Clear();
  }
  return list;
}

}  // namespace

Body put_with_causal_links_body(DbHandle db, std::string ns, std::string key, Json value,
                                std::vector<std::string> parent_keys) {
  auto linked =
      co_await db->put_with_causal_links(std::move(ns), std::move(key), std::move(value), std::move(parent_keys));
  // Only success or failure goes back. The core error is turned into its Python form on the
  // worker, before the lock is taken.
  if (!linked) co_return Outcome::failure(error_to_pyerr(linked.error()));
  co_return Outcome::none();
}

Body are_connected_body(DbHandle db, std::string ns, std::string key_a, std::string key_b) {
  // The core answers with a plain bool here, so this body has no failure path.
  const bool connected = co_await db->are_connected(std::move(ns), std::move(key_a), std::move(key_b));
  co_return Outcome::value([connected] { return PyBool_FromLong(connected); });
}

Body get_connection_path_body(DbHandle db, std::string ns, std::string key_a, std::string key_b) {
  auto path = co_await db->get_connection_path(std::move(ns), std::move(key_a), std::move(key_b));
  // The outcome is None when the core found no path, which keeps it apart from an empty list.
  // Otherwise it is a list of the path's keys.
  co_return Outcome::value([path = std::move(path)]() -> PyObject* {
    if (!path) Py_RETURN_NONE;
    return str_list(*path).release();
  });
}

Body get_highly_connected_body(DbHandle db, std::optional<std::string> ns, uint64_t k) {
  auto entries = co_await db->get_highly_connected(std::move(ns), k);
  co_return Outcome::value([entries = std::move(entries)] {
    return dict_list(entries, [](PyObject* dict, const graph::HighlyConnectedEntry& e) {
      set_item(dict, "namespace", make_str(e.ns));
      set_item(dict, "key", make_str(e.key));
      // The score goes into a Python int through unsigned long; parents and children become str
      // lists that skip any item that cannot be built.
      set_item(dict, "connection_score", Ref::steal(PyLong_FromUnsignedLong(e.connection_score)));
      set_item(dict, "parents", str_list(e.parents));
      set_item(dict, "children", str_list(e.children));
    });
  });
}

Body random_walk_combinations_body(DbHandle db, uint64_t n, uint64_t steps) {
  auto walks = co_await db->random_walk_combinations(n, steps);
  // This is the only graph read in this file whose core call can report an error; that error
  // becomes the future's failure instead of a list.
  if (!walks) co_return Outcome::failure(error_to_pyerr(walks.error()));
  co_return Outcome::value([walks = std::move(*walks)] {
    return dict_list(walks, [](PyObject* dict, const graph::WalkCombination& w) {
      set_item(dict, "start_namespace", make_str(w.start_ns));
      set_item(dict, "start_key", make_str(w.start_key));
      set_item(dict, "end_namespace", make_str(w.end_ns));
      set_item(dict, "end_key", make_str(w.end_key));
      set_item(dict, "path", str_list(w.path));
      set_item(dict, "novelty_score", Ref::steal(PyFloat_FromDouble(w.novelty_score)));
    });
  });
}

Body find_similar_unconnected_pairs_body(DbHandle db, std::optional<std::string> ns, uint64_t k, float threshold) {
  // `threshold` is passed to the core unchanged as a float, and the resulting pairs become dicts
  // with float similarity scores.
  auto pairs = co_await db->find_similar_unconnected_pairs(std::move(ns), k, threshold);
  co_return Outcome::value([pairs = std::move(pairs)] {
    return dict_list(pairs, [](PyObject* dict, const graph::UnconnectedPair& p) {
      set_item(dict, "namespace_a", make_str(p.namespace_a));
      set_item(dict, "key_a", make_str(p.key_a));
      set_item(dict, "namespace_b", make_str(p.namespace_b));
      set_item(dict, "key_b", make_str(p.key_b));
      set_item(dict, "similarity_score", Ref::steal(PyFloat_FromDouble(p.similarity_score)));
    });
  });
}

}  // namespace vessik::py
