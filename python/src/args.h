// The one argument parser of every method: a parameter table (method name, parameter names,
// number of required ones) binds positional and keyword arguments with the interpreter's own
// count/keyword/missing messages, then each value is extracted by its kind. A TypeError of an
// extraction is re-raised as "argument 'name': <reason>" with the first error as its cause.
#pragma once

#include <Python.h>
#include <array>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ref.h"

namespace vessik::py {

struct Signature {
  std::string_view method;             // "Database.get": messages name it "Database.get()"
  std::span<const char* const> names;  // every parameter is positional-or-keyword
  size_t required;                     // the leading parameters without a default
};

// Binds the arguments of a fast call to the parameters: `out[i]` receives a new reference to the
// value of parameter i, or stays null when it was omitted. False with TypeError set on a count,
// keyword or missing-argument fault.
bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<Ref> out);
// The same for the tuple-and-dict form of type slots (`__new__`); `kwargs` may be null.
bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out);
// bind_args for a method whose parameters are `names`, all required unless `required` says fewer.
template <size_t N>
bool bind_call(const char* method, const std::array<const char*, N>& names, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, std::array<Ref, N>& out, size_t required = N) {
  return bind_args(Signature{method, names, required}, args, nargs, kwnames, out);
}

// Extraction kinds. Each returns false with a Python error set; a TypeError carries the
// "argument 'name': " prefix, any other error is left as the interpreter raised it.
bool extract_text(PyObject* obj, const char* name, std::string* out);
bool extract_optional_text(PyObject* obj, const char* name, std::optional<std::string>* out);
bool extract_u64(PyObject* obj, const char* name, uint64_t* out);
// A parameter with a default: extract_u64 when given (an explicit None is refused), else `fallback`.
bool extract_u64_or(PyObject* obj, const char* name, uint64_t fallback, uint64_t* out);
bool extract_f32(PyObject* obj, const char* name, float* out);
bool extract_flag(PyObject* obj, const char* name, bool* out);
bool extract_list(PyObject* obj, const char* name);  // the object must be a list (or subclass)
// The most components a vector may have; a longer sequence is a ValueError before any item is read.
inline constexpr Py_ssize_t kMaxVectorDimensions = Py_ssize_t{1} << 20;
bool extract_f32_sequence(PyObject* obj, const char* name, std::vector<float>* out);
bool extract_text_list(PyObject* obj, const char* name, std::vector<std::string>* out);
bool extract_instance(PyObject* obj, const char* name, PyObject* type, const char* type_name);

// A `str` as UTF-8 text, without any prefix: a non-str is a TypeError naming its type, a text
// with lone surrogates the interpreter's UnicodeEncodeError.
bool text_of(PyObject* obj, std::string* out);

// Replaces a pending TypeError by "argument 'name': <its message>", the old error as the cause.
void prefix_type_error(const char* name);
// The same for a pending OverflowError (an integer argument out of its range).
void prefix_overflow_error(const char* name);
// The same with any prefix, for errors of one item inside an argument.
void prepend_to_type_error(const std::string& prefix);

// The receiver test of instance methods: false with TypeError set when `self` is not a `type`,
// or with RuntimeError when it was inherited from the parent of this forked process.
bool check_receiver(PyObject* self, PyObject* type, const char* type_name);

}  // namespace vessik::py
