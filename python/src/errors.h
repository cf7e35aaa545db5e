// The module's exception types and the road of every error into Python: the seven public classes
// (made once per process, on first use), the two fault types for broken invariants, the mapping
// of `DatabaseError`, and the call boundary that turns a C++ exception into a fault.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>

#include "types/database_error.h"

namespace vessik::py {

enum class ExcClass : int {
  kVessik = 0,
  kKeyNotFound,
  kInvalidData,
  kStorage,
  kSerialization,
  kEngine,
  kTime,
};
inline constexpr int kExcClassCount = 7;

// The short name ("KeyNotFoundError") of a class, in registration order.
const char* exc_class_name(ExcClass cls);

// The process-wide exception type, made on first use (every class but VessikError derives from
// VessikError). Borrowed and never released; null with a Python error set when making it failed.
PyObject* exception_type(ExcClass cls);

// Raised by the synchronous part of a call whose internal invariant broke; derives from
// BaseException so that ordinary `except Exception` blocks do not hide it.
PyObject* fault_type();
// The exception set on a future whose task broke an invariant; derives from Exception.
PyObject* task_fault_type();

// A broken internal invariant inside an implementation: caught at the call boundary and raised
// as `fault_type()` with this text.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Python error described without touching the interpreter, so a worker thread can make it
// without the interpreter lock; turned into an exception only when handed to Python.
struct DeferredError {
  ExcClass cls;
  std::string message;
};

// The one mapping from a core error to the module's exception classes. Needs no interpreter lock.
DeferredError error_to_pyerr(DatabaseError err);

// Sets the error as the pending Python error (interpreter lock held). Returns null for chaining.
PyObject* raise_deferred(const DeferredError& err);
// A new exception instance for the error (interpreter lock held); null with an error set on failure.
PyObject* make_exception(const DeferredError& err);

// Sets `fault_type()` as the pending error with `message`.
void raise_fault(const char* message);

// The call boundary of every method and slot: C++ exceptions become a fault, nothing escapes. An
// allocation that fails is the size of the caller's input, not a broken invariant: MemoryError.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_fault(e.what());
  } catch (...) {
    raise_fault("unknown internal fault");
  }
  return nullptr;
}

}  // namespace vessik::py
