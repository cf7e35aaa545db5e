// Identity records: the user data, the stored public record of an identity and their JSON forms,
// the proof text and its hash, and the check of a record's proof of work. No secret ever enters
// these records: the seed of a key pair lives only in the result of a creation (identity_key.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorl/src/primitives/json.h"
#include "quorl/src/primitives/json_reader.h"
#include "quorl/src/primitives/result.h"
#include "quorl/src/primitives/timestamp.h"

namespace vessik {

using quorl::Json;
using quorl::JsonError;
using quorl::Timestamp;

struct IdentityUserData {
  std::optional<std::string> display_name;
  std::optional<std::string> bio;
  std::optional<std::string> avatar_hash;
  Json metadata = Json::object();  // always an object
};

struct Identity {
  std::string public_key;  // base-58 text of the 32-byte verifying key; the identity's id
  IdentityUserData user_data;
  uint64_t nonce = 0;
  uint8_t difficulty = 0;  // leading zero hex digits asked of proof_hash
  std::string proof_hash;  // 64 lowercase hex digits
  Timestamp created_at;
};

using ProofDigest = std::array<uint8_t, 32>;

// The proof-of-work difficulty actually asked of a creation: at least 2, at most 8.
uint8_t clamp_difficulty(uint8_t configured);

// JSON forms. Writing cannot fail; reading takes an object (unknown members skipped) or an array
// of the fields in order, and names what it expected in its error ("struct Identity").
Json serialize_identity_user_data(const IdentityUserData& data);
Json serialize_identity(const Identity& identity);
quorl::Result<IdentityUserData, JsonError> deserialize_identity_user_data(const Json& value);
quorl::Result<Identity, JsonError> deserialize_identity(const Json& value);

// The two halves of the proof text around the nonce digits: the compact JSON of
// {"created_at", "nonce", "public_key", "user_data"} in key order, created_at in its "Z" form.
struct ProofTextParts {
  std::string before_nonce;  // {"created_at":"...","nonce":
  std::string after_nonce;   // ,"public_key":"...","user_data":{...}}
};
ProofTextParts proof_text_parts(std::string_view public_key, const IdentityUserData& user_data,
                                const Timestamp& created_at);

// SHA-256 of the proof text for `nonce`.
ProofDigest compute_proof_hash(std::string_view public_key, const IdentityUserData& user_data, uint64_t nonce,
                               const Timestamp& created_at);

// Leading zero hexadecimal digits of a digest (64 for all zero bytes).
int leading_zero_hex_digits(const ProofDigest& digest);

// True when the record's proof_hash is the hash of its own proof text and has at least the
// record's stored difficulty of leading zero digits. It proves the work, not possession of a key.
bool verify_identity(const Identity& identity);

}  // namespace vessik
