// The two conversions between Python objects and JSON values. Both need the interpreter lock and
// keep no state; the JSON value made here follows the shared invariants (non-negative integers
// unsigned, negative ones signed, floats finite, object keys in byte order).
#pragma once

#include <Python.h>

#include <optional>

#include "quorl/src/primitives/json.h"
#include "ref.h"

namespace vessik::py {

using quorl::Json;

// Deepest nesting of lists and dicts handed out, whatever the recursion limit says: it bounds
// the native stack used by the conversion.
inline constexpr int kMaxJsonDepth = 1000;
// Deepest nesting taken from Python. The strict reader of log lines and peer messages refuses
// documents nested deeper than 128, and a stored value sits a few levels down inside those
// records: a deeper value would be acknowledged now and refused at replay, that is lost.
inline constexpr int kMaxValueDepth = 100;

// A new JSON value, or none with a Python error set: TypeError for an unsupported object or a
// non-str dict key, ValueError for NaN and the infinities, RecursionError for nesting deeper than kMaxValueDepth.
std::optional<Json> py_to_json_value(PyObject* obj);

// New Python objects (None, bool, int, float, str, list, dict) equal to the value; null with an
// error set only when memory runs out or the value is nested deeper than kMaxJsonDepth.
Ref json_value_to_py(const Json& value);

}  // namespace vessik::py
