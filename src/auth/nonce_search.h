// The nonce search of a new identity. The proof text lives in one buffer written once per
// creation: an attempt only rewrites the nonce digits in place (and moves the tail when the
// digits grow by one), then hashes the buffer, so the search allocates nothing per attempt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/identity.h"

namespace vessik {

class ProofText {
 public:
  // The text for nonce 0.
  explicit ProofText(const ProofTextParts& parts);

  uint64_t nonce() const { return nonce_; }
  std::string_view text() const { return buf_; }
  // Moves on to nonce + 1; false (nothing changed) when the nonce is already the largest.
  bool advance();
  ProofDigest digest() const;

 private:
  std::string buf_;
  std::string tail_;
  size_t digits_at_;
  size_t width_ = 1;
  uint64_t nonce_ = 0;
};

enum class SearchStep { kFound, kNotYet, kExhausted };

// Tries at most `count` nonces from the text's current one. kFound leaves the text at the winning
// nonce with its digest in `digest`; kNotYet leaves it at the next nonce to try.
SearchStep search_nonces(ProofText& text, int required_zeros, uint64_t count, ProofDigest* digest);

}  // namespace vessik
