#include "auth/auth_manager.h"

namespace vessik {

AuthManager::AuthManager(std::shared_ptr<CausalStorage> storage, AuthConfig config, const DistinctionContext& context)
    : storage_(std::move(storage)),
      config_(config),
      engine_(context.engine),
      identity_state_(root_for_kind(context.roots, RootKind::kIdentity)) {}

Distinction AuthManager::identity_state() const {
  std::lock_guard lock(state_mu_);
  return identity_state_;
}

std::shared_ptr<AuthManager> auth_manager_new(std::shared_ptr<CausalStorage> storage, const AuthConfig& config,
                                              const DistinctionContext& context) {
  return std::make_shared<AuthManager>(std::move(storage), config, context);
}

}  // namespace vessik
