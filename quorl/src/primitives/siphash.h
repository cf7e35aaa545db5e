// SipHash-1-3: a keyed 64-bit hash (one compression round per block, three finalization rounds).
// Keys are two 64-bit words; a default-keyed hasher uses (0, 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorl {

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t len);

inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) {
  return siphash13(k0, k1, bytes.data(), bytes.size());
}

// The key as 16 bytes: k0 from the first eight (little-endian), k1 from the next eight.
uint64_t siphash13_bytes_key(const uint8_t key[16], const void* data, size_t len);

}  // namespace quorl
