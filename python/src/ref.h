// Owning references to Python objects. A `Ref` releases its object in its destructor, so it may
// only be destroyed by a thread that holds the interpreter lock; code that must drop a reference
// on a worker thread takes the lock first (see gil.h) and leaks it once the interpreter is gone.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

namespace vessik::py {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (the result of most API calls; null stays null).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

  // Forgets the object without releasing it: used when the interpreter may already be gone.
  void leak() { p_ = nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// A new `str` from UTF-8 bytes that never fails on bad bytes (they become U+FFFD).
inline Ref make_str(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The qualified name of an object's type, for messages; "?" when even that cannot be read.
std::string type_qualname(PyObject* obj);

// The text of the pending Python error's value (without clearing it); empty when none is set.
std::string pending_error_text();

}  // namespace vessik::py
