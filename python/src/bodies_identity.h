// The bodies of the IdentityManager methods. Identity errors reach Python as RuntimeError with
// the error's own text, never through the module's exception classes.
#pragma once

#include <optional>
#include <string>

#include "bodies.h"

namespace vessik::py {

Body identity_create_body(DbHandle db, std::optional<std::string> display_name, std::optional<std::string> bio);
Body identity_verify_body(DbHandle db, std::string identity_id);
Body identity_get_body(DbHandle db, std::string identity_id);

}  // namespace vessik::py
