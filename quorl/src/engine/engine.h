// The distinction engine: content identifiers made by synthesis. synthesize(a, b) hashes
// "lo:hi" (the two ids in byte order) with SHA-256. A recording engine remembers every distinction
// it synthesized and every (result, input) pair; a database's engine does not retain them (nothing
// reads them back), which gives the same identifiers without the memory.
// Thread-safe: both containers are sharded concurrent maps; at most one shard lock is held at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quorl/src/primitives/json.h"

namespace quorl {

// "0", "1", or 64 lowercase hexadecimal digits.
struct Distinction {
  std::string id;
  bool operator==(const Distinction&) const = default;
};

// A value's identity together with the text it is made of: what a write stores and files.
struct ValueIdentity {
  Distinction distinction;
  std::string text;  // the value's canonical compact JSON text
};

class Engine {
 public:
  enum class Mode { kRecording, kNonRecording };
  explicit Engine(Mode mode = Mode::kRecording);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Distinction& zero() const;
  const Distinction& one() const;
  bool recording() const;

  Distinction synthesize(const Distinction& a, const Distinction& b);
  Distinction fold_bytes(const Distinction& start, std::span<const uint8_t> bytes);
  Distinction fold_bytes(const Distinction& start, std::string_view bytes);
  Distinction bytes_to_distinction(std::string_view bytes);  // fold from "0"
  // A value's distinction is the fold of its canonical compact JSON text; this is the one place
  // that says so. Cannot fail: the writer never fails.
  Distinction value_to_distinction(const Json& value);
  // The same, with the text, so that nobody writes it again.
  ValueIdentity identify_value(const Json& value);
  // The two halves, for a caller that looks the text up before folding it (a batch that repeats a
  // value): the text identify_value folds, and the distinction of such a text.
  static std::string value_text(const Json& value);
  Distinction identify_text(std::string_view value_text);

  // Summed shard by shard under each shard's read lock: not one snapshot while others insert.
  // A non-recording engine keeps nothing and reports its initial 2 and 1.
  uint64_t distinction_count() const;
  uint64_t relationship_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide table of the 256 byte distinctions, built once on a private engine.
const Distinction& byte_distinction(uint8_t byte);

}  // namespace quorl
