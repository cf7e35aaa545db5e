// The `IdentityManager` class: the identities of one database. Made only by
// `Database.identities`; it has no text form of its own. Each method takes its arguments on the
// calling thread and hands the body one database handle and plain texts.
#include <array>
#include <optional>
#include <string>

#include "args.h"
#include "bodies_identity.h"
#include "errors.h"
#include "handles.h"
#include "identity_manager.h"
#include "method.h"
#include "pyclass.h"

namespace vessik::py {
namespace {

constexpr const char* kDoc = "Identity management for Python";

// The receiver test; null with TypeError set when `self` is not an IdentityManager.
const IdentityManagerContent* receiver(PyObject* self) {
  if (!check_receiver(self, identity_manager_class(), "IdentityManager")) return nullptr;
  return &content_of<IdentityManagerContent>(self);
}

// The proof of work hashes the whole user data once per attempt (tens of thousands of attempts),
// so its size is bounded where it enters.
constexpr size_t kMaxUserDataBytes = size_t{64} << 10;

bool user_data_fits(const std::optional<std::string>& display_name, const std::optional<std::string>& bio) {
  const size_t size = (display_name ? display_name->size() : 0) + (bio ? bio->size() : 0);
  if (size <= kMaxUserDataBytes) return true;
  const std::string message = "display_name and bio hold " + std::to_string(size) + " bytes of UTF-8; at most " +
                              std::to_string(kMaxUserDataBytes) + " are allowed";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

PyObject* create(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames{"display_name", "bio"};
  std::array<Ref, 2> a;
  if (!bind_args(Signature{"IdentityManager.create", kNames, 0}, args, nargs, kwnames, a)) return nullptr;
  const IdentityManagerContent* im = receiver(self);
  if (!im) return nullptr;
  std::optional<std::string> display_name, bio;
  if (!extract_optional_text(a[0].get(), "display_name", &display_name) ||
      !extract_optional_text(a[1].get(), "bio", &bio) || !user_data_fits(display_name, bio))
    return nullptr;
  return start_async_call(identity_create_body(im->db, std::move(display_name), std::move(bio)));
}

// (identity_id) methods share their whole call-time half.
using IdBody = Body (*)(DbHandle, std::string);

template <IdBody Make>
PyObject* id_call(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kNames{"identity_id"};
  std::array<Ref, 1> a;
  if (!bind_args(Signature{method, kNames, 1}, args, nargs, kwnames, a)) return nullptr;
  const IdentityManagerContent* im = receiver(self);
  if (!im) return nullptr;
  std::string id;
  if (!extract_text(a[0].get(), "identity_id", &id)) return nullptr;
  return start_async_call(Make(im->db, std::move(id)));
}

PyObject* verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_call<identity_verify_body>("IdentityManager.verify", self, args, nargs, kwnames);
}
PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return id_call<identity_get_body>("IdentityManager.get", self, args, nargs, kwnames);
}

PyMethodDef* methods() {
  static PyMethodDef table[] = {
      instance_method<create>("create", "create($self, display_name=None, bio=None)\n--\n\nCreate a new identity"),
      instance_method<verify>("verify", "verify($self, identity_id)\n--\n\nVerify an identity exists and is valid"),
      instance_method<get>("get", "get($self, identity_id)\n--\n\nGet identity info"),
      kMethodsEnd,
  };
  return table;
}

}  // namespace

PyObject* database_identities(PyObject* self) {
  if (!check_receiver(self, database_class(), "Database")) return nullptr;
  PyObject* type = identity_manager_class();
  return type ? new_instance(type, IdentityManagerContent{content_of<DatabaseContent>(self).db}) : nullptr;
}

PyObject* identity_manager_class() {
  static PyObject* type = nullptr;
  if (!type) {
    type = make_content_class<IdentityManagerContent>({.name = "IdentityManager", .doc = kDoc, .methods = methods()});
  }
  return type;
}

}  // namespace vessik::py
