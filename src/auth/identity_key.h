// Key material of a new identity: the 32-byte secret seed and its Ed25519 verifying key.
// The seed comes only from the operating system's random source through OpenSSL's private
// generator; a failing source is an error, never a reason to use weaker randomness. A SecretSeed
// is the only holder of those bytes: it cannot be copied, and it wipes its memory when it is
// destroyed or moved from. It has no text form, so it cannot reach a log, a repr or an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "auth/auth_error.h"

namespace vessik {

using Ed25519PublicKey = std::array<uint8_t, 32>;

class SecretSeed {
 public:
  static constexpr size_t kSize = 32;

  SecretSeed() = default;
  ~SecretSeed();
  SecretSeed(SecretSeed&& other) noexcept;
  SecretSeed& operator=(SecretSeed&& other) noexcept;
  SecretSeed(const SecretSeed&) = delete;
  SecretSeed& operator=(const SecretSeed&) = delete;

  std::span<const uint8_t, kSize> bytes() const { return bytes_; }
  std::span<uint8_t, kSize> bytes() { return bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Fills `out` with `len` random bytes; 1 on success (OpenSSL's convention).
using RandomSource = int (*)(unsigned char* out, int len);

// A fresh seed from `source` (the OS-seeded private generator unless a test says otherwise).
AuthResult<SecretSeed> draw_seed(RandomSource source = nullptr);

// The RFC 8032 verifying key of an Ed25519 key pair made from `seed`.
AuthResult<Ed25519PublicKey> ed25519_public_key(std::span<const uint8_t, SecretSeed::kSize> seed);

}  // namespace vessik
