// Call-time halves of the `Database` methods that link keys causally and analyse the causal graph,
// with their docstrings; database.cc lists them in the class's method table.
#pragma once

#include <Python.h>

namespace vessik::py {

// Each of the six takes the receiver, a C array holding nargs positional arguments followed by the
// keyword values, and a tuple of keyword names or null. This is CPython's METH_FASTCALL |
// METH_KEYWORDS convention, so the table entry must declare those flags.
PyObject* database_put_with_causal_links(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_are_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_get_connection_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_get_highly_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_random_walk_combinations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_find_similar_unconnected_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames);

// The part before "\n--\n\n" is the text signature that CPython stores as __text_signature__ for
// inspect.signature, and only the rest becomes __doc__. The parameter names in it should stay
// those the call binds, since keyword callers go by them.
inline constexpr const char* kPutWithCausalLinksDoc =
    "put_with_causal_links($self, namespace, key, value, parent_keys=...)\n--\n\n"
    "Store a value with causal parent links in the graph.\n"
    "\n"
    "This establishes causal relationships in the graph while storing the value.\n"
    "Use this when a distinction is caused by prior distinctions.\n"
    "\n"
    "# Arguments\n"
    "* `namespace` - The namespace to store in\n"
    "* `key` - The key for this value\n"
    "* `value` - The value to store\n"
    "* `parent_keys` - List of parent keys that caused this distinction\n"
    "\n"
    "# Example\n"
    "```python\n"
    "# Store inference with causal link to observation\n"
    "await db.put_with_causal_links(\n"
    "    \"concepts\",\n"
    "    \"inference_weather\",\n"
    "    {\"conclusion\": \"rain\"},\n"
    "    [\"observation_sky\"]  # Causal parent\n"
    ")\n"
    "```";
// All three parameters carry no default in the signature, so the text presents each as required.
inline constexpr const char* kAreConnectedDoc =
    "are_connected($self, namespace, key_a, key_b)\n--\n\n"
    "Check if two distinctions are causally connected\n"
    "\n"
    "Returns True if there is a causal path between the two distinctions.";
inline constexpr const char* kGetConnectionPathDoc =
    "get_connection_path($self, namespace, key_a, key_b)\n--\n\n"
    "Get the causal connection path between two distinctions\n"
    "\n"
    "Returns a list of distinction IDs representing the path, or None if not connected.";
// The defaults shown here, namespace=None and k=10, exist only in this text; the call-time half
// has to apply the same ones for the signature to hold.
inline constexpr const char* kGetHighlyConnectedDoc =
    "get_highly_connected($self, namespace=None, k=10)\n--\n\n"
    "Get the most highly-connected distinctions\n"
    "\n"
    "Returns a list of dictionaries with distinction info and connection scores.";
// Unlike the other graph methods, this signature takes no namespace parameter.
inline constexpr const char* kRandomWalkCombinationsDoc =
    "random_walk_combinations($self, n=5, steps=10)\n--\n\n"
    "Generate random walk combinations for dream-phase creative synthesis\n"
    "\n"
    "Performs random walks through the causal graph to discover novel combinations.\n"
    "Returns a list of dictionaries with start/end info and novelty scores.";
// threshold=0.7 is stated here only as text, like the other defaults in these strings.
inline constexpr const char* kFindSimilarUnconnectedPairsDoc =
    "find_similar_unconnected_pairs($self, namespace=None, k=10, threshold=0.7)\n--\n\n"
    "Find similar distinctions that are not causally connected\n"
    "\n"
    "These pairs are candidates for synthesis. Returns a list of dictionaries\n"
    "with pair info and similarity scores.";

}  // namespace vessik::py
