// SHA-256 over OpenSSL's EVP interface. A failure of the digest itself is a broken invariant of the
// platform, not an input error, so it ends the process rather than producing a wrong hash.
#include "quorl/src/subsystems/commitment/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quorl {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

namespace {
void check(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) std::abort();
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

Sha256& Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()));
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()));
  return *this;
}

Sha256& Sha256::update_u64_le(uint64_t value) {
  uint8_t le[8];
  for (auto& b : le) {
    b = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return update(std::span<const uint8_t>(le, 8));
}

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->md, out.data(), &len));
  return out;
}

}  // namespace quorl
