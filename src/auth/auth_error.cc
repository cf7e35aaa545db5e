/*
 * Turns an AuthError into its display text, with one fixed wording per kind; only some kinds
 * append the text they carry.
 */
#include "auth/auth_error.h"

#include "types/database_error.h"

namespace vessik {

std::string AuthError::display() const {
  switch (kind_) {
    // Kinds that embed a caller-supplied key or id pass it through clip_for_message first, so a
    // long value cannot swell the message.
    case Kind::kIdentityNotFound: return "Identity not found: " + clip_for_message(text_);
    case Kind::kIdentityExists: return "Identity already exists: " + clip_for_message(text_);
    case Kind::kInvalidProofOfWork: return "Invalid proof-of-work";
    case Kind::kInvalidKeyFormat: return "Invalid key format";
    case Kind::kChallengeExpired: return "Challenge expired or not found";
    case Kind::kInvalidSignature: return "Invalid signature";
    case Kind::kSessionExpired: return "Session expired or not found";
    case Kind::kUnauthorized: return "Unauthorized";
    case Kind::kCapabilityNotFound: return "Capability not found: " + clip_for_message(text_);
    case Kind::kCapabilityRevoked: return "Capability revoked";
    case Kind::kInsufficientPermissions: return "Insufficient permissions";
    case Kind::kRateLimitExceeded: return "Rate limit exceeded";
    // The serialization, storage and key-generation kinds embed their carried error text whole,
    // without clipping.
    case Kind::kSerialization: return "Serialization error: " + text_;
    case Kind::kStorage: return "Storage error: " + text_;
    case Kind::kKeyGeneration: return "Key generation error: " + text_;
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "Unknown identity error";
}

}  // namespace vessik
