// AuthManager: the database's identities. A creation draws a key pair, searches a nonce whose
// proof hash has enough leading zero digits, checks its own result and stores the public record
// under "_auth" with the store's plain put (never logged: identities last as long as the open
// database). The running identity state starts at the IDENTITY root and advances once per
// creation, read-synthesize-store within one hold of its lock.
// The search runs in batches on the blocking pool; between batches the creating task looks at its
// cancellation, so a cancelled creation stops mining after at most one batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "actions/actions.h"
#include "actions/roots.h"
#include "auth/auth_config.h"
#include "auth/auth_error.h"
#include "auth/identity.h"
#include "auth/identity_key.h"
#include "auth/nonce_search.h"
#include "storage/causal_storage.h"

namespace vessik {

inline constexpr std::string_view kAuthNamespace = "_auth";

// The result of a creation: the only holder of the identity's secret seed.
struct MinedIdentity {
  Identity identity;
  SecretSeed secret_key;
  uint64_t attempts = 0;  // nonce + 1
  uint64_t mining_time_ms = 0;
};

// Nonces tried per blocking-pool job: a few milliseconds of hashing, so a cancellation is seen
// quickly while the hop between batches stays negligible.
inline constexpr uint64_t kNonceBatch = 4096;

// Mines an identity for `user_data` at `difficulty` (clamped to 2..8): fresh seed and key pair,
// creation time, then the nonce search on the blocking pool.
asio::awaitable<AuthResult<MinedIdentity>> mine_identity(IdentityUserData user_data, uint8_t difficulty,
                                                         RandomSource source = nullptr);

// The store side, (`_auth`, "identity:" + public key). A record found there that is not the
// identity's own (another public key, or an id member that disagrees) counts as absent.
AuthResult<std::optional<Identity>> load_identity(const CausalStorage& storage, std::string_view public_key);
AuthResult<Unit> store_identity(CausalStorage& storage, const Identity& identity);
AuthResult<bool> identity_exists(const CausalStorage& storage, std::string_view public_key);

class AuthManager {
 public:
  AuthManager(std::shared_ptr<CausalStorage> storage, AuthConfig config, const DistinctionContext& context);

  asio::awaitable<AuthResult<MinedIdentity>> create_identity(IdentityUserData user_data);
  // Absent (not an error) when no record of that identity's own is stored under the key.
  AuthResult<std::optional<Identity>> get_identity(std::string_view public_key) const;

  const AuthConfig& config() const { return config_; }
  uint64_t identity_count() const { return identity_count_.load(); }

  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

 private:
  AuthConfig config_;
  std::shared_ptr<CausalStorage> storage_;
  std::shared_ptr<Engine> engine_;
  RunningDistinction state_;
  std::atomic<uint64_t> identity_count_{0};
};

// Reads nothing from the store and cannot fail.
std::shared_ptr<AuthManager> auth_manager_new(std::shared_ptr<CausalStorage> storage, const AuthConfig& config,
                                              const DistinctionContext& context);

}  // namespace vessik
