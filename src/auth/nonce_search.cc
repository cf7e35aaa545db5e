// The low-level SHA-256 calls are deprecated in OpenSSL 3 but, on a context on the stack, are the
// one form that neither fetches an implementation nor allocates per call (the one-shot SHA256()
// fetches, and a reused EVP context still allocates at every init); the search hashes millions
// of times.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "auth/nonce_search.h"

#include <openssl/sha.h>

#include <limits>

namespace vessik {
namespace {
constexpr size_t kMaxNonceDigits = 20;  // digits of 2^64 - 1
}  // namespace

ProofText::ProofText(const ProofTextParts& parts) : tail_(parts.after_nonce), digits_at_(parts.before_nonce.size()) {
  // Room for the widest nonce, so moving the tail never reallocates.
  buf_.reserve(parts.before_nonce.size() + kMaxNonceDigits + tail_.size());
  buf_ = parts.before_nonce;
  buf_ += '0';
  buf_ += tail_;
}

bool ProofText::advance() {
  if (nonce_ == std::numeric_limits<uint64_t>::max()) return false;
  ++nonce_;
  size_t i = digits_at_ + width_;
  while (i > digits_at_ && buf_[i - 1] == '9') buf_[--i] = '0';
  if (i > digits_at_) {
    ++buf_[i - 1];
    return true;
  }
  // 9...9 became 10...0: one digit more, the tail moves right by one.
  ++width_;
  buf_.resize(digits_at_);
  buf_ += '1';
  buf_.append(width_ - 1, '0');
  buf_ += tail_;
  return true;
}

ProofDigest ProofText::digest() const {
  ProofDigest out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, buf_.data(), buf_.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

SearchStep search_nonces(ProofText& text, int required_zeros, uint64_t count, ProofDigest* digest) {
  for (uint64_t i = 0; i < count; ++i) {
    *digest = text.digest();
    if (leading_zero_hex_digits(*digest) >= required_zeros) return SearchStep::kFound;
    if (!text.advance()) return SearchStep::kExhausted;
  }
  return SearchStep::kNotYet;
}

}  // namespace vessik
