// Python objects <-> JSON values. Items of lists and dicts are held by strong references while
// they are converted: a conversion hook (__index__, __float__) may mutate the container and drop
// the container's own reference. Nesting is bounded both by the interpreter's recursion limit
// and by kMaxValueDepth, so deep input raises RecursionError instead of exhausting the stack.
#include "convert.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace vessik::py {
namespace {

constexpr const char* kRecursionWhere = " while converting a value to JSON";

// One level of nesting, released on every path.
class DepthGuard {
 public:
  explicit DepthGuard(int depth) {
    if (depth >= kMaxValueDepth) {
      PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while converting a value to JSON");
      return;
    }
    entered_ = Py_EnterRecursiveCall(kRecursionWhere) == 0;
  }
  ~DepthGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool ok() const { return entered_; }

 private:
  bool entered_ = false;
};

bool convert(PyObject* obj, Json* out, int depth);

enum class Outcome { kDone, kSkip, kError };

// The index protocol; kSkip (no error set) when it does not apply. Integers from 2^63 to 2^64-1
// stay exact as unsigned numbers; one outside the 64-bit ranges is refused with OverflowError
// rather than stored as a float that no longer equals it.
Outcome try_integer(PyObject* obj, Json* out) {
  if (!PyIndex_Check(obj)) return Outcome::kSkip;
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) {
    PyErr_Clear();
    return Outcome::kSkip;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return Outcome::kSkip;
    }
    *out = v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(static_cast<int64_t>(v));
    return Outcome::kDone;
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      *out = Json(static_cast<uint64_t>(u));
      return Outcome::kDone;
    }
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_OverflowError, "Cannot convert int to JSON: integers must lie between -2**63 and 2**64-1");
  return Outcome::kError;
}

// The float protocol. NaN and the infinities have no JSON form: refused with ValueError.
Outcome try_float(PyObject* obj, Json* out) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return Outcome::kSkip;
  }
  if (!std::isfinite(v)) {
    PyErr_Format(PyExc_ValueError, "Cannot convert %s to JSON: JSON numbers must be finite",
                 std::isnan(v) ? "NaN" : (v > 0 ? "infinity" : "-infinity"));
    return Outcome::kError;
  }
  *out = Json(v);
  return Outcome::kDone;
}

// A str as UTF-8; false with the interpreter's UnicodeEncodeError set for text with lone
// surrogates, as for keys.
bool try_text(PyObject* obj, Json* out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return false;
  *out = Json(std::string(s, static_cast<size_t>(n)));
  return true;
}

bool convert_list(PyObject* list, Json* out, int depth) {
  DepthGuard guard(depth);
  if (!guard.ok()) return false;
  Json array = Json::array();
  // Items appended during the walk are not visited; a list that shrinks ends it early.
  const Py_ssize_t start_len = PyList_Size(list);
  for (Py_ssize_t i = 0; i < start_len && i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    Json value;
    if (!convert(item.get(), &value, depth + 1)) return false;
    array.push_back(std::move(value));
  }
  *out = std::move(array);
  return true;
}

bool dict_changed(const char* what) {
  PyErr_Format(PyExc_RuntimeError, "dictionary %s during iteration", what);
  return false;
}

bool convert_dict(PyObject* dict, Json* out, int depth) {
  DepthGuard guard(depth);
  if (!guard.ok()) return false;
  Json object = Json::object();
  const Py_ssize_t start_len = PyDict_Size(dict);
  Py_ssize_t remaining = start_len;
  Py_ssize_t pos = 0;
  PyObject *borrowed_key = nullptr, *borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    if (remaining-- == 0) return dict_changed("keys changed");
    Ref key = Ref::borrow(borrowed_key);
    Ref value = Ref::borrow(borrowed_value);
    if (!PyUnicode_Check(key.get())) {
      Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(key.get())));
      if (!name) return false;
      PyErr_Format(PyExc_TypeError, "dict key of type '%U' cannot be converted to a string", name.get());
      return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key.get(), &n);
    if (!s) return false;
    std::string text(s, static_cast<size_t>(n));
    Json converted;
    if (!convert(value.get(), &converted, depth + 1)) return false;
    if (PyDict_Size(dict) != start_len) return dict_changed("changed size");
    // A later entry with the same text replaces the earlier one.
    object[std::move(text)] = std::move(converted);
  }
  if (remaining != 0) return dict_changed("keys changed");
  *out = std::move(object);
  return true;
}

bool unsupported(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "Unsupported type: cannot convert %U to JSON", name.get());
  return false;
}

bool convert(PyObject* obj, Json* out, int depth) {
  // The exact built-in types first: none of them answers another test, so the order below
  // decides only for subclasses and foreign objects.
  if (obj == Py_None) {
    *out = Json(nullptr);
    return true;
  }
  if (PyBool_Check(obj)) {
    *out = Json(obj == Py_True);
    return true;
  }
  if (PyUnicode_CheckExact(obj)) return try_text(obj, out);
  if (PyList_CheckExact(obj)) return convert_list(obj, out, depth);
  if (PyDict_CheckExact(obj)) return convert_dict(obj, out, depth);

  for (auto attempt : {&try_integer, &try_float}) {
    switch (attempt(obj, out)) {
      case Outcome::kDone: return true;
      case Outcome::kError: return false;
      case Outcome::kSkip: break;
    }
  }
  if (PyUnicode_Check(obj)) return try_text(obj, out);
  if (PyList_Check(obj)) return convert_list(obj, out, depth);
  if (PyDict_Check(obj)) return convert_dict(obj, out, depth);
  return unsupported(obj);
}

Ref to_py(const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null: return Ref::borrow(Py_None);
    case Json::value_t::boolean: return Ref::borrow(v.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_integer: return Ref::steal(PyLong_FromLongLong(v.get<int64_t>()));
    case Json::value_t::number_unsigned: return Ref::steal(PyLong_FromUnsignedLongLong(v.get<uint64_t>()));
    case Json::value_t::number_float: return Ref::steal(PyFloat_FromDouble(v.get<double>()));
    case Json::value_t::string: return make_str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (depth >= kMaxJsonDepth) break;
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return list;
      Py_ssize_t i = 0;
      for (const Json& item : v) {
        Ref converted = to_py(item, depth + 1);
        if (!converted) return converted;
        PyList_SetItem(list.get(), i++, converted.release());  // steals
      }
      return list;
    }
    case Json::value_t::object: {
      if (depth >= kMaxJsonDepth) break;
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return dict;
      for (auto it = v.begin(); it != v.end(); ++it) {
        Ref key = make_str(it.key());
        Ref converted = key ? to_py(it.value(), depth + 1) : Ref();
        if (!converted || PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) return Ref();
      }
      return dict;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: return Ref::borrow(Py_None);
  }
  PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while converting a JSON value");
  return Ref();
}

}  // namespace

std::optional<Json> py_to_json_value(PyObject* obj) {
  Json out;
  if (!convert(obj, &out, 0)) return std::nullopt;
  return out;
}

Ref json_value_to_py(const Json& value) { return to_py(value, 0); }

}  // namespace vessik::py
