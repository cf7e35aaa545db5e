// Argument binding and extraction. Values are held by strong references from the moment they are
// bound: extraction may run Python code (__index__, __float__, sequence items) that could drop
// the caller's last reference to another argument.
#include "args.h"

#include <cmath>
#include <limits>

#include "pyclass.h"

namespace vessik::py {
namespace {

// double -> float without the undefined behaviour of an out-of-range cast: beyond the float
// range the result is the infinity of that sign, as an IEEE narrowing gives.
float narrow(double v) {
  // kMax is the largest finite float, and the comparisons are made in double before any cast. For
  // example, 1e39 exceeds kMax and becomes +infinity. A NaN fails both comparisons and reaches the
  // cast.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

std::string call_name(const Signature& sig) { return std::string(sig.method) + "()"; }

// Always returns false, so a caller can end with `return fail_type(...)` and report failure with
// the TypeError set.
bool fail_type(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// With 3 names, 1 required and 4 given, this builds "m() takes from 1 to 3 positional arguments
// but 4 were given". When every parameter is required, the "from ... to" part is left out.
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  std::string m = call_name(sig) + " takes ";
  if (sig.required < sig.names.size()) m += "from " + std::to_string(sig.required) + " to ";
  m += std::to_string(sig.names.size()) + " positional arguments but " + std::to_string(given);
  m += given == 1 ? " was given" : " were given";
  return fail_type(m);
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string join_quoted(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names are joined by " and ". With three or more, each later name is preceded by ", " and
    // the last by ", and ". For 'a','b','c', i=1 adds ", " and i=2 adds ", and ".
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

// Only the first `required` slots are checked, and missing names are listed in parameter order.
// For example: "f() missing 2 required positional arguments: 'a' and 'b'".
bool check_missing(const Signature& sig, std::span<Ref> out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.required; ++i)
    if (!out[i]) missing.push_back(sig.names[i]);
  if (missing.empty()) return true;
  std::string m = call_name(sig) + " missing " + std::to_string(missing.size()) + " required positional argument";
  if (missing.size() > 1) m += "s";
  return fail_type(m + ": " + join_quoted(missing));
}

// Binds one keyword argument; `key` is a str (the interpreter guarantees it).
bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, std::span<Ref> out) {
  // Linear scan over the parameter names. A slot already filled, whether positionally or by an
  // earlier keyword, gives the "multiple values" error rather than being overwritten.
  for (size_t i = 0; i < sig.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) != 0) continue;
    if (out[i]) return fail_type(call_name(sig) + " got multiple values for argument '" + sig.names[i] + "'");
    out[i] = Ref::borrow(value);
    return true;
  }
  // Reached only for an unknown keyword. If the key cannot be read as UTF-8, text_of's error is
  // left in place of this TypeError.
  std::string name;
  if (!text_of(key, &name)) return false;
  return fail_type(call_name(sig) + " got an unexpected keyword argument '" + name + "'");
}

bool cannot_convert(PyObject* obj, const char* target) {
  return fail_type("'" + type_qualname(obj) + "' object cannot be converted to '" + target + "'");
}

// Returns true when obj is usable. A str would pass PySequence_Check and split into characters, so
// it is refused first with its own message.
bool not_a_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj)) return fail_type("a str is not taken as a sequence of items");
  if (!PySequence_Check(obj)) return cannot_convert(obj, "Sequence");
  return true;
}

// Walks a sequence item by item; `each` extracts one item (false stops with its error).
template <class F>
bool for_each_item(PyObject* seq, F&& each) {
  // The length is read once, and each item is held by `item` while `each` runs Python code on it.
  // An item that cannot be fetched stops the walk with the fetch's error.
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item || !each(item.get())) return false;
  }
  return true;
}

}  // namespace

bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<Ref> out) {
  // Positionals are bound before keywords, so a keyword naming a parameter already given
  // positionally hits the duplicate error. Under the fast-call layout, the value of kwnames[k]
  // sits at args[nargs + k].
  if (static_cast<size_t>(nargs) > sig.names.size()) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = Ref::borrow(args[i]);
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!bind_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
  }
  return check_missing(sig, out);
}

bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out) {
  // A null tuple counts as no positionals. The dict's keys and values are borrowed during
  // PyDict_Next, and bind_keyword gives each bound slot its own reference.
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (static_cast<size_t>(nargs) > sig.names.size()) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = Ref::borrow(PyTuple_GetItem(args, i));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, out)) return false;
    }
  }
  return check_missing(sig, out);
}

namespace {

// Replaces the pending exception of class `kind` by one of the same class whose text starts with
// `prefix`, chained to the original; any other pending exception is left alone.
void prepend_to_error(PyObject* kind, const std::string& prefix) {
  // PyErr_ExceptionMatches also accepts subclasses of `kind`. The replacement is always built from
  // `kind` itself, so a subclass's instance becomes the base class, with the original kept as its
  // cause.
  if (!PyErr_ExceptionMatches(kind)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Normalizing makes `value` an exception instance. The traceback is attached to it so the
  // chained cause keeps it, and the fetched type is dropped because the new error is built from
  // `kind`.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  Py_XDECREF(type);
  Ref cause = Ref::steal(value);
  std::string reason;
  // If str() of the cause or its UTF-8 form fails, `reason` stays empty. That secondary error is
  // cleared so it is not pending when the replacement is raised.
  if (cause) {
    Ref text = Ref::steal(PyObject_Str(cause.get()));
    Py_ssize_t n = 0;
    const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
    if (s) reason.assign(s, static_cast<size_t>(n));
    PyErr_Clear();
  }
  const std::string message = prefix + reason;
  Ref msg = make_str(message);
  // On either early return the fetched original is not restored; only what the failing step left
  // pending remains.
  if (!msg) return;
  PyObject* replacement = PyObject_CallFunctionObjArgs(kind, msg.get(), nullptr);
  if (!replacement) return;
  // PyException_SetCause steals its argument, hence release(). PyErr_SetObject keeps its own
  // reference, so ours is dropped afterwards.
  if (cause) PyException_SetCause(replacement, cause.release());
  PyErr_SetObject(kind, replacement);
  Py_DECREF(replacement);
}

}  // namespace

void prefix_type_error(const char* name) { prepend_to_type_error("argument '" + std::string(name) + "': "); }

void prefix_overflow_error(const char* name) {
  prepend_to_error(PyExc_OverflowError, "argument '" + std::string(name) + "': ");
}

void prepend_to_type_error(const std::string& prefix) { prepend_to_error(PyExc_TypeError, prefix); }

// The length comes from `n`, so a str with embedded NUL characters is copied whole into the
// std::string.
bool text_of(PyObject* obj, std::string* out) {
  if (!PyUnicode_Check(obj)) return cannot_convert(obj, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return false;
  out->assign(s, static_cast<size_t>(n));
  return true;
}

bool extract_text(PyObject* obj, const char* name, std::string* out) {
  if (text_of(obj, out)) return true;
  prefix_type_error(name);
  return false;
}

bool extract_optional_text(PyObject* obj, const char* name, std::optional<std::string>* out) {
  // An omitted argument (null slot) and an explicit None both give an empty optional.
  if (!obj || obj == Py_None) {
    out->reset();
    return true;
  }
  std::string text;
  if (!extract_text(obj, name, &text)) return false;
  *out = std::move(text);
  return true;
}

bool extract_u64(PyObject* obj, const char* name, uint64_t* out) {
  // PyNumber_Index takes int or any object with __index__; a float or None is refused with a
  // TypeError.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) {
    prefix_type_error(name);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 is also the valid value 2**64-1, so only a pending error marks failure.
  // 18446744073709551615 is accepted, while -1 or 2**64 raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative or beyond 64 bits: an OverflowError, named like every other argument error.
    prefix_overflow_error(name);
    return false;
  }
  *out = v;
  return true;
}

bool extract_u64_or(PyObject* obj, const char* name, uint64_t fallback, uint64_t* out) {
  // Only a null slot takes the fallback; an explicit None goes on to extract_u64 and is refused
  // there.
  if (!obj) {
    *out = fallback;
    return true;
  }
  return extract_u64(obj, name, out);
}

bool extract_f32(PyObject* obj, const char* name, float* out) {
  // -1.0 is a legal value, so PyErr_Occurred decides whether this failed. A value beyond float
  // range is narrowed to infinity rather than refused. An int too large for double raises
  // OverflowError, which the prefix step leaves unprefixed.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  *out = narrow(v);
  return true;
}

bool extract_flag(PyObject* obj, const char* name, bool* out) {
  // Only the two bool objects pass, so 1 or 0 are refused. cannot_convert sets the TypeError
  // first, then prefix_type_error rewrites it.
  if (!PyBool_Check(obj)) {
    cannot_convert(obj, "bool");
    prefix_type_error(name);
    return false;
  }
  *out = obj == Py_True;
  return true;
}

bool extract_list(PyObject* obj, const char* name) {
  if (PyList_Check(obj)) return true;
  cannot_convert(obj, "list");
  prefix_type_error(name);
  return false;
}

namespace {

// A lazy sequence (a range) can claim any length: refuse it before a single item is converted, so
// the walk below never grows without bound.
bool within_vector_bound(PyObject* seq, const char* name) {
  // A negative size means __len__ failed, and a TypeError from it gets the argument prefix. For
  // example, range(2**30) exceeds 2**20 items and is refused with an unprefixed ValueError.
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) {
    prefix_type_error(name);
    return false;
  }
  if (n <= kMaxVectorDimensions) return true;
  const std::string message = std::string(name) + " has " + std::to_string(n) + " items; a vector holds at most " +
                              std::to_string(kMaxVectorDimensions) + " components";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

}  // namespace

bool extract_f32_sequence(PyObject* obj, const char* name, std::vector<float>* out) {
  // Cleared first; after a failure it may still hold the items converted before the failing one.
  out->clear();
  if (!not_a_sequence(obj)) {
    prefix_type_error(name);
    return false;
  }
  if (!within_vector_bound(obj, name)) return false;
  const bool ok = for_each_item(obj, [&](PyObject* item) {
    const double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out->push_back(narrow(v));
    return true;
  });
  // The message names the argument but not the index of the item that failed.
  if (!ok) prefix_type_error(name);
  return ok;
}

bool extract_text_list(PyObject* obj, const char* name, std::vector<std::string>* out) {
  out->clear();
  // The walk runs only if not_a_sequence passed. Unlike extract_f32_sequence, no length bound is
  // checked before it.
  const bool ok = not_a_sequence(obj) && for_each_item(obj, [&](PyObject* item) {
                    std::string text;
                    if (!text_of(item, &text)) return false;
                    out->push_back(std::move(text));
                    return true;
                  });
  if (!ok) prefix_type_error(name);
  return ok;
}

bool extract_instance(PyObject* obj, const char* name, PyObject* type, const char* type_name) {
  // PyObject_IsInstance returns -1 when the check itself raises. That error is kept, and it gets
  // the prefix only if it is a TypeError.
  const int is = PyObject_IsInstance(obj, type);
  if (is > 0) return true;
  if (is == 0) cannot_convert(obj, type_name);
  prefix_type_error(name);
  return false;
}

bool check_receiver(PyObject* self, PyObject* type, const char* type_name) {
  // A matching object still has to pass made_in_this_process, whose result is returned. A null
  // self gets its own message because cannot_convert would read its type.
  if (self && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type)))
    return made_in_this_process(self, type_name);
  if (!self) return fail_type(std::string("a '") + type_name + "' object is required");
  return cannot_convert(self, type_name);
}

}  // namespace vessik::py
