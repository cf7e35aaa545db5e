// AuthError: the identity manager's own error, one kind per failure with a fixed display text.
// Kinds keep their numbering even where nothing produces them, so texts and indexes never move.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "quorl/src/primitives/result.h"

namespace vessik {

class AuthError {
 public:
  enum class Kind : uint8_t {
    kIdentityNotFound = 0,
    kIdentityExists = 1,
    kInvalidProofOfWork = 2,
    kInvalidKeyFormat = 3,
    kChallengeExpired = 4,
    kInvalidSignature = 5,
    kSessionExpired = 6,
    kUnauthorized = 7,
    kCapabilityNotFound = 8,
    kCapabilityRevoked = 9,
    kInsufficientPermissions = 10,
    kRateLimitExceeded = 11,
    kSerialization = 12,
    kStorage = 13,
    // The operating system's random source or the key derivation failed: the creation stops
    // rather than make a key from weaker randomness.
    kKeyGeneration = 14,
  };

  static AuthError identity_exists(std::string public_key) { return {Kind::kIdentityExists, std::move(public_key)}; }
  static AuthError invalid_proof_of_work() { return {Kind::kInvalidProofOfWork, {}}; }
  // `text`: the JSON error's display.
  static AuthError serialization(std::string text) { return {Kind::kSerialization, std::move(text)}; }
  // `text`: the DatabaseError's display.
  static AuthError storage(std::string text) { return {Kind::kStorage, std::move(text)}; }
  static AuthError key_generation(std::string text) { return {Kind::kKeyGeneration, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "Identity already exists: <key>", "Serialization error: <text>", ...
  std::string display() const;

 private:
  AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using AuthResult = quorl::Result<T, AuthError>;

inline quorl::Unexpected<AuthError> auth_fail(AuthError e) { return {std::move(e)}; }

}  // namespace vessik
