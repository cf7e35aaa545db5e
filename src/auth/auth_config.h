// AuthConfig: the identity manager's settings, held whole by the database's settings record.
#pragma once

#include <cstdint>

namespace vessik {

struct AuthConfig {
  uint64_t max_sessions = 300;  // read by nothing
  uint64_t session_lifetime_secs = 86400;
  // Leading zero hexadecimal digits asked of every new identity's proof hash; clamped to 2..8 when
  // mining. Tests lower it to keep creations cheap.
  uint8_t difficulty = 4;
  bool require_auth = false;
  bool operator==(const AuthConfig&) const = default;
};

}  // namespace vessik
