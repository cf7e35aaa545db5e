// Identity bodies. The secret seed of a new identity travels from the core result into one shared
// holder that only the result builder reads; the holder wipes it when the builder is dropped, so
// after completion the seed exists only in the Python list handed to the caller.
#include "bodies_identity.h"

#include <memory>
#include <span>

#include "ref.h"

namespace vessik::py {
namespace {

Outcome identity_failure(const AuthError& err) {
  return Outcome::value([message = err.display()]() -> PyObject* {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return nullptr;
  });
}

// Sets one dict item; a failure leaves the item out and raises nothing.
void set_item(PyObject* dict, const char* key, Ref value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) PyErr_Clear();
}

Ref byte_list(std::span<const uint8_t> bytes) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  if (!list) return list;
  for (size_t i = 0; i < bytes.size(); ++i) {
    PyObject* item = PyLong_FromLong(bytes[i]);
    if (!item) return Ref();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

}  // namespace

Body identity_create_body(DbHandle db, std::optional<std::string> display_name, std::optional<std::string> bio) {
  IdentityUserData user_data;
  user_data.display_name = std::move(display_name);
  user_data.bio = std::move(bio);
  auto creating = db->create_identity(std::move(user_data));
  auto created = co_await std::move(creating);
  if (!created) co_return identity_failure(created.error());
  auto seed = std::make_shared<SecretSeed>(std::move(created->secret_key));
  co_return Outcome::value([id = created->identity.public_key, seed,
                            created_at = created->identity.created_at.to_rfc3339_offset()]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    set_item(dict.get(), "id", make_str(id));
    set_item(dict.get(), "secret_key", byte_list(seed->bytes()));
    set_item(dict.get(), "created_at", make_str(created_at));
    return dict.release();
  });
}

Body identity_verify_body(DbHandle db, std::string identity_id) {
  auto verified = db->verify_identity(identity_id);
  if (!verified) co_return identity_failure(verified.error());
  co_return Outcome::value([ok = *verified] { return PyBool_FromLong(ok); });
}

Body identity_get_body(DbHandle db, std::string identity_id) {
  auto found = db->get_identity(identity_id);
  if (!found) co_return identity_failure(found.error());
  if (!*found) co_return Outcome::none();
  const Identity& identity = **found;
  co_return Outcome::value([id = identity.public_key, created_at = identity.created_at.to_rfc3339_offset(),
                            difficulty = identity.difficulty]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    set_item(dict.get(), "id", make_str(id));
    set_item(dict.get(), "created_at", make_str(created_at));
    set_item(dict.get(), "difficulty", Ref::steal(PyLong_FromLong(difficulty)));
    return dict.release();
  });
}

}  // namespace vessik::py
