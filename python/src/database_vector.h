// Call-time halves of the `Database` vector, content-embedding and expiry methods, and their
// method-table entries, which database.cc lists in its table.
#pragma once

#include <Python.h>

namespace vessik::py {

// The entries in table order: put_similar, find_similar, embed, similar.
PyMethodDef database_vector_method(int i);
// The entries in table order: put_with_ttl, put_similar_with_ttl, cleanup_expired,
// get_ttl_remaining, list_expiring_soon.
PyMethodDef database_expiry_method(int i);

}  // namespace vessik::py
