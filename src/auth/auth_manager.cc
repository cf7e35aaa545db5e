#include "auth/auth_manager.h"

#include <chrono>
#include <utility>

#include "quorl/src/primitives/base58.h"
#include "quorl/src/primitives/hex.h"
#include "runtime/runtime.h"

namespace vessik {
namespace {

std::string identity_key(std::string_view public_key) {
  std::string key = "identity:";
  key += public_key;
  return key;
}

// A record answers for an id only when it is that identity's own: its public key is the id, and
// an id member, where the stored object carries one, says the same. A genuine record copied under
// another key (with a plain put, or by a peer) proves nothing about the id it sits under.
bool belongs_to(const Json& stored, const Identity& identity, std::string_view id) {
  if (identity.public_key != id) return false;
  if (!stored.is_object()) return true;
  const auto own_id = stored.find("id");
  return own_id == stored.end() || (own_id->is_string() && own_id->get_ref<const std::string&>() == id);
}

// One job on the blocking pool: the search of one batch, on a text that only this creation holds.
struct BatchOutcome {
  SearchStep step;
  ProofDigest digest;
};

}  // namespace

asio::awaitable<AuthResult<MinedIdentity>> mine_identity(IdentityUserData user_data, uint8_t difficulty,
                                                         RandomSource source) {
  const auto started = std::chrono::steady_clock::now();
  MinedIdentity mined;
  {
    auto seed = draw_seed(source);
    if (!seed) co_return auth_fail(std::move(seed).error());
    mined.secret_key = std::move(*seed);
  }
  auto verifying_key = ed25519_public_key(mined.secret_key.bytes());
  if (!verifying_key) co_return auth_fail(std::move(verifying_key).error());

  Identity& identity = mined.identity;
  identity.public_key = quorl::base58_encode(verifying_key->data(), verifying_key->size());
  identity.user_data = std::move(user_data);
  identity.created_at = Timestamp::now();
  identity.difficulty = clamp_difficulty(difficulty);

  auto text =
      std::make_shared<ProofText>(proof_text_parts(identity.public_key, identity.user_data, identity.created_at));
  const int required = identity.difficulty;
  for (;;) {
    // Each batch is awaited on its own: a cancelled task throws at this point instead of mining on.
    auto searching = runtime::run_blocking([text, required] {
      BatchOutcome out{};
      out.step = search_nonces(*text, required, kNonceBatch, &out.digest);
      return out;
    });
    const BatchOutcome batch = co_await std::move(searching);
    if (batch.step == SearchStep::kNotYet) continue;
    if (batch.step == SearchStep::kExhausted) co_return auth_fail(AuthError::invalid_proof_of_work());
    identity.nonce = text->nonce();
    identity.proof_hash = quorl::hex_encode(batch.digest.data(), batch.digest.size());
    break;
  }
  mined.attempts = identity.nonce + 1;
  mined.mining_time_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return std::move(mined);
}

AuthResult<std::optional<Identity>> load_identity(const CausalStorage& storage, std::string_view public_key) {
  auto current = storage.storage_get(kAuthNamespace, identity_key(public_key));
  if (!current) {
    if (current.error().kind() == DatabaseError::Kind::kKeyNotFound) return std::optional<Identity>();
    return auth_fail(AuthError::storage(current.error().display()));
  }
  const Json value = current->value ? *current->value : Json(nullptr);
  auto identity = deserialize_identity(value);
  if (!identity) return auth_fail(AuthError::serialization(identity.error().to_string()));
  if (!belongs_to(value, *identity, public_key)) return std::optional<Identity>();
  return std::optional<Identity>(std::move(*identity));
}

AuthResult<Unit> store_identity(CausalStorage& storage, const Identity& identity) {
  auto stored = storage.storage_put(kAuthNamespace, identity_key(identity.public_key), serialize_identity(identity));
  if (!stored) return auth_fail(AuthError::storage(stored.error().display()));
  return Unit{};
}

AuthResult<bool> identity_exists(const CausalStorage& storage, std::string_view public_key) {
  auto found = load_identity(storage, public_key);
  if (!found) return auth_fail(std::move(found).error());
  return found->has_value();
}

AuthManager::AuthManager(std::shared_ptr<CausalStorage> storage, AuthConfig config, const DistinctionContext& context)
    : config_(config),
      storage_(std::move(storage)),
      engine_(context.engine),
      state_(root_for_kind(context.roots, RootKind::kIdentity)) {}

asio::awaitable<AuthResult<MinedIdentity>> AuthManager::create_identity(IdentityUserData user_data) {
  // The action is recorded first, so a creation that fails later has still left its trace.
  Json params = Json::object();
  params["difficulty"] = static_cast<uint64_t>(config_.difficulty);
  params["timestamp"] = Timestamp::now().to_rfc3339_offset();
  record_identity_action(*engine_, state_, IdentityAction{identity_action::Create{std::move(params)}});

  auto mining = mine_identity(std::move(user_data), config_.difficulty);
  auto mined = co_await std::move(mining);
  if (!mined) co_return std::move(mined);
  const Identity& identity = mined->identity;
  if (!verify_identity(identity)) co_return auth_fail(AuthError::invalid_proof_of_work());
  // Two creations meet on one public key only if two random 32-byte seeds collide, so the check
  // and the store need not be one atomic step.
  auto exists = identity_exists(*storage_, identity.public_key);
  if (!exists) co_return auth_fail(std::move(exists).error());
  if (*exists) co_return auth_fail(AuthError::identity_exists(identity.public_key));
  auto stored = store_identity(*storage_, identity);
  if (!stored) co_return auth_fail(std::move(stored).error());
  identity_count_.fetch_add(1);
  co_return std::move(mined);
}

AuthResult<std::optional<Identity>> AuthManager::get_identity(std::string_view public_key) const {
  return load_identity(*storage_, public_key);
}

std::shared_ptr<AuthManager> auth_manager_new(std::shared_ptr<CausalStorage> storage, const AuthConfig& config,
                                              const DistinctionContext& context) {
  return std::make_shared<AuthManager>(std::move(storage), config, context);
}

}  // namespace vessik
