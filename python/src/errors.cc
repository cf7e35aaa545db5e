// Exception types are made under the interpreter lock, which is never released while one is
// being made, so each is created at most once per process; they are never released.
#include "errors.h"

#include <array>

#include "ref.h"

namespace vessik::py {
namespace {

// Indexed by static_cast<int>(ExcClass), so the order here must follow the enumerators, kVessik
// first, with seven names for kExcClassCount.
constexpr std::array<const char*, kExcClassCount> kNames = {
    "VessikError",        "KeyNotFoundError", "InvalidDataError", "StorageError",
    "SerializationError", "EngineError",      "TimeError",
};
// A null slot means the class has not been made yet; exception_type fills it once and never
// empties it.
std::array<PyObject*, kExcClassCount> g_types{};
PyObject* g_fault = nullptr;
PyObject* g_task_fault = nullptr;

PyObject* new_exception(const char* qualified, PyObject* base) { return PyErr_NewException(qualified, base, nullptr); }

}  // namespace

const char* exc_class_name(ExcClass cls) { return kNames[static_cast<int>(cls)]; }

// A subclass pulls its base in first by recursion, so asking for kTime in a fresh process makes
// vessik.VessikError and then vessik.TimeError deriving from it.
PyObject* exception_type(ExcClass cls) {
  const int i = static_cast<int>(cls);
  if (g_types[i]) return g_types[i];
  PyObject* base = PyExc_Exception;
  if (cls != ExcClass::kVessik) {
    base = exception_type(ExcClass::kVessik);
    if (!base) return nullptr;
  }
  // PyErr_NewException splits the dotted name at its last dot, giving module vessik and the class
  // name from kNames.
  const std::string qualified = std::string("vessik.") + kNames[i];
  PyObject* type = new_exception(qualified.c_str(), base);
  // The creation error is read, cleared and replaced by a fault carrying its text, so the caller
  // sees InternalFault rather than the raw failure.
  if (!type) {
    const std::string why = pending_error_text();
    PyErr_Clear();
    raise_fault(("Failed to initialize new exception type.: " + why).c_str());
    return nullptr;
  }
  g_types[i] = type;
  return type;
}

PyObject* fault_type() {
  if (!g_fault) g_fault = new_exception("vessik.InternalFault", PyExc_BaseException);
  return g_fault;
}

PyObject* task_fault_type() {
  if (!g_task_fault) g_task_fault = new_exception("vessik.TaskFault", PyExc_Exception);
  return g_task_fault;
}

void raise_fault(const char* message) {
  PyObject* type = fault_type();
  // When the fault type itself cannot be made, the error from that attempt is left pending
  // instead.
  if (type) PyErr_SetString(type, message);
}

DeferredError error_to_pyerr(DatabaseError err) {
  // Stays VessikError for any kind the switch does not name; both key-not-found and
  // no-value-at-timestamp become KeyNotFoundError.
  ExcClass cls = ExcClass::kVessik;
  switch (err.kind()) {
    case DatabaseError::Kind::kKeyNotFound:
    case DatabaseError::Kind::kNoValueAtTimestamp: cls = ExcClass::kKeyNotFound; break;
    case DatabaseError::Kind::kSerializationFailed: cls = ExcClass::kSerialization; break;
    case DatabaseError::Kind::kInvalidData: cls = ExcClass::kInvalidData; break;
    case DatabaseError::Kind::kEngineFailure: cls = ExcClass::kEngine; break;
    case DatabaseError::Kind::kStorageFailure: cls = ExcClass::kStorage; break;
    case DatabaseError::Kind::kTimeFailure: cls = ExcClass::kTime; break;
  }
  return DeferredError{cls, err.display()};
}

PyObject* make_exception(const DeferredError& err) {
  PyObject* type = exception_type(err.cls);
  if (!type) return nullptr;
  Ref text = make_str(err.message);
  if (!text) return nullptr;
  return PyObject_CallFunctionObjArgs(type, text.get(), nullptr);
}

PyObject* raise_deferred(const DeferredError& err) {
  PyObject* type = exception_type(err.cls);
  if (!type) return nullptr;
  Ref text = make_str(err.message);
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

std::string type_qualname(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, static_cast<size_t>(n));
}

std::string pending_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The pending error is taken out so PyObject_Str can run, any error that str raises is cleared,
  // and the original is put back, leaving it pending for the caller.
  PyErr_Fetch(&type, &value, &tb);
  std::string text;
  if (value) {
    Ref s = Ref::steal(PyObject_Str(value));
    Py_ssize_t n = 0;
    const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (c) text.assign(c, static_cast<size_t>(n));
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return text;
}

}  // namespace vessik::py
