// The Database method that hands out the IdentityManager of its database.
#pragma once

#include <Python.h>

namespace vessik::py {

// `Database.identities()`: a new IdentityManager over the same core database (sync).
PyObject* database_identities(PyObject* self);

}  // namespace vessik::py
