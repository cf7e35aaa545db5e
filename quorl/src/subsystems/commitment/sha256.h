// A small incremental SHA-256 for the consensus hashes (commitments, leader choice). Not on any
// hot path: one digest context per hash is fine here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quorl {

using Digest32 = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const uint8_t> bytes);
  Sha256& update(std::string_view bytes);
  Sha256& update_u64_le(uint64_t value);
  Digest32 finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace quorl
