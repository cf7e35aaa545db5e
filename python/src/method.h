// Method table entries and their wrappers. Every entry runs its implementation inside the call
// boundary (`guarded`), after looking for a change that `logging` makes without telling (a logger
// disabled or enabled again by hand), so that it counts from this call on. Docstrings carry the text signature as their
// first line, then "--" and a blank line, so Python shows the signature as __text_signature__ and the rest as __doc__;
// instance methods name their receiver "$self".
#pragma once

#include <Python.h>

#include "errors.h"
#include "log_sink.h"

namespace vessik::py {

// Implementation of a method with parameters (vector call: positional values, then the values of
// the keywords named in `kwnames`). `self` is null for static methods.
using FastImpl = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Implementation of a method without parameters: the interpreter refuses any argument itself.
using NoArgsImpl = PyObject* (*)(PyObject* self);

template <FastImpl Impl>
PyObject* fast_wrapper(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    sync_log_level();
    return Impl(self, args, nargs, kwnames);
  });
}

template <NoArgsImpl Impl>
PyObject* noargs_wrapper(PyObject* self, PyObject*) {
  return guarded([&] {
    sync_log_level();
    return Impl(self);
  });
}

template <FastImpl Impl>
inline PyMethodDef instance_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<Impl>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

template <NoArgsImpl Impl>
inline PyMethodDef instance_method(const char* name, const char* doc) {
  return {name, &noargs_wrapper<Impl>, METH_NOARGS, doc};
}

template <FastImpl Impl>
inline PyMethodDef static_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_wrapper<Impl>)),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

template <NoArgsImpl Impl>
inline PyMethodDef static_method(const char* name, const char* doc) {
  return {name, &noargs_wrapper<Impl>, METH_NOARGS | METH_STATIC, doc};
}

inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};

}  // namespace vessik::py
