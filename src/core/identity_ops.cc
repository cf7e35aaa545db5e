// The database's identity operations: thin forwarders to its identity manager, so callers never
// reach into the component itself.
#include "core/vessik.h"

namespace vessik {

asio::awaitable<AuthResult<MinedIdentity>> Vessik::create_identity(IdentityUserData user_data) {
  // The manager is held for the whole creation, which outlasts this frame's first suspension.
  std::shared_ptr<AuthManager> auth = auth_;
  auto creating = auth->create_identity(std::move(user_data));
  co_return co_await std::move(creating);
}

AuthResult<std::optional<Identity>> Vessik::get_identity(std::string_view public_key) const {
  return auth_->get_identity(public_key);
}

AuthResult<bool> Vessik::verify_identity(std::string_view public_key) const {
  auto found = auth_->get_identity(public_key);
  if (!found) return auth_fail(std::move(found).error());
  return found->has_value() && vessik::verify_identity(**found);
}

}  // namespace vessik
