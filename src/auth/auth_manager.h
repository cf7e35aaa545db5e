// AuthManager: the database's identity manager. It starts from the IDENTITY root as its running
// identity state; the state is read, synthesized and stored within one hold of `state_mu_`.
// Identity records live in the store's "_auth" namespace, read straight from CausalStorage.
#pragma once

#include <memory>
#include <mutex>

#include "actions/roots.h"
#include "auth/auth_config.h"
#include "storage/causal_storage.h"

namespace vessik {

class AuthManager {
 public:
  AuthManager(std::shared_ptr<CausalStorage> storage, AuthConfig config, const DistinctionContext& context);

  const AuthConfig& config() const { return config_; }
  Distinction identity_state() const;

  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

 private:
  std::shared_ptr<CausalStorage> storage_;
  AuthConfig config_;
  std::shared_ptr<Engine> engine_;
  mutable std::mutex state_mu_;
  Distinction identity_state_;
};

// Reads nothing from the store and cannot fail.
std::shared_ptr<AuthManager> auth_manager_new(std::shared_ptr<CausalStorage> storage, const AuthConfig& config,
                                              const DistinctionContext& context);

}  // namespace vessik
