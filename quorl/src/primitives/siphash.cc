// SipHash-1-3 over little-endian 64-bit words, independent of the host's byte order.
#include "quorl/src/primitives/siphash.h"

namespace quorl {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  // Builds the word from p[7] down to p[0], so p[0] lands in the low byte whatever the host's byte
  // order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // One round per 8-byte block, the "1" of 1-3: the block is mixed into v3 before the round and
  // into v0 after it.
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // Whole 8-byte blocks come first; len 13 gives full = 8, one block, and five tail bytes.
  size_t full = len - (len % 8);
  for (size_t i = 0; i < full; i += 8) s.compress(load_le64(p + i));
  // The last block carries the length's low byte in its top byte and the tail bytes below it,
  // little-endian; len 0 hashes this block alone.
  uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
  for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
  s.compress(last);
  // Finalization flips v2's low byte, then runs the three rounds of 1-3.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13_bytes_key(const uint8_t key[16], const void* data, size_t len) {
  return siphash13(load_le64(key), load_le64(key + 8), data, len);
}

}  // namespace quorl
