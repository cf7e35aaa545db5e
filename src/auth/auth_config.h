// AuthConfig: the identity manager's settings, held whole by the database's settings record.
#pragma once

#include <cstdint>

namespace vessik {

struct AuthConfig {
  uint64_t max_sessions = 300;
  uint64_t session_lifetime_secs = 86400;
  uint8_t pow_difficulty = 4;
  bool require_auth = false;
  bool operator==(const AuthConfig&) const = default;
};

}  // namespace vessik
