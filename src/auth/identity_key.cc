/*
 * Wipes secret seed bytes on destruction and on move, draws seeds from a pluggable random source,
 * and derives a seed's Ed25519 verifying key. draw_seed fills a fresh SecretSeed in place, so the
 * bytes never leave it; ed25519_public_key reads a seed through its span and returns only the
 * public half.
 */
#include "auth/identity_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace vessik {

SecretSeed::~SecretSeed() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Copies, then wipes the source, so a moved-from seed holds cleansed memory and its own
// destructor's wipe does no harm.
SecretSeed::SecretSeed(SecretSeed&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

SecretSeed& SecretSeed::operator=(SecretSeed&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

AuthResult<SecretSeed> draw_seed(RandomSource source) {
  if (!source) source = &RAND_priv_bytes;
  SecretSeed seed;
  // Any result but 1 fails; the seed is then destroyed, which wipes whatever bytes the source
  // wrote.
  if (source(seed.bytes().data(), static_cast<int>(SecretSeed::kSize)) != 1)
    return auth_fail(AuthError::key_generation("the operating system's random source failed"));
  return seed;
}

AuthResult<Ed25519PublicKey> ed25519_public_key(std::span<const uint8_t, SecretSeed::kSize> seed) {
  // The key object holds its own copy of the seed; OpenSSL wipes it when the object is freed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  if (!key) return auth_fail(AuthError::key_generation("Ed25519 key derivation failed"));
  Ed25519PublicKey out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
    return auth_fail(AuthError::key_generation("Ed25519 key derivation failed"));
  return out;
}

}  // namespace vessik
