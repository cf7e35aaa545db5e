// What a node holds, summarised for anti-entropy: every key with a current version or a tombstone
// at its position (a hash of the key alone), with a digest of its set of version write ids and of
// whether it has a tombstone. Built from the store at one moment (nothing is locked across the
// build); a later write shows up in the next pass. PositionSpans: ranges a peer named, merged, so
// that a range named twice (or inside another) is walked once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network/message.h"
#include "storage/causal_storage.h"

namespace vessik {

struct KeyDigest {
  uint64_t a = 0;
  uint64_t b = 0;
};

uint64_t sync_position(const FullKey& key);

// A key's write ids read into one block: their texts one after the other, and a view of each, in
// the records' order. A key of a long history costs two large blocks, not an allocation per version
// (which malloc would keep, after, in the arena of the thread that read them).
struct IdBlock {
  LargeVector<char> texts;
  LargeVector<std::string_view> ids;
};
IdBlock id_block(std::span<const StoredVersionPtr> records);

// `ids` in any order; the digest is that of the set.
KeyDigest sync_key_digest(const FullKey& key, std::vector<std::string> ids, bool tombstone);
// The same of a key's records (storage_records), their ids read once into one block.
KeyDigest sync_key_digest(const FullKey& key, std::span<const StoredVersionPtr> records, bool tombstone);
// A range names at most 64 bits, and a prefix that fits them.
bool sync_range_valid(uint64_t prefix, uint32_t bits);

// The positions a list of ranges covers, as disjoint spans in order. Invalid ranges, and ranges
// wider than `min_bits`, are left out.
class PositionSpans {
 public:
  struct Span {
    uint64_t lo;
    uint64_t hi;  // inclusive
  };
  PositionSpans(std::span<const net::SyncRange> ranges, uint32_t min_bits);

  bool contains(uint64_t position) const;
  const std::vector<Span>& spans() const { return spans_; }

 private:
  std::vector<Span> spans_;
};

class SyncTable {
 public:
  struct Entry {
    uint64_t position;
    KeyDigest digest;
    FullKey key;
  };

  static SyncTable build(CausalStorage& storage);

  size_t size() const { return entries_.size(); }
  // The range's count and digest here (the range must be valid).
  net::SyncRange summary(uint64_t prefix, uint32_t bits) const;
  std::span<const Entry> entries_in(uint64_t prefix, uint32_t bits) const;
  // The entries whose positions lie in [lo, hi].
  std::span<const Entry> entries_between(uint64_t lo, uint64_t hi) const;
  // Whether the table lists the key.
  bool holds(const FullKey& key) const;

  // The entries in key order: the first at or after `key`, and the one at a rank of that order
  // (below size()), so that the first keys of a reply are found without walking what precedes them.
  size_t rank_of(const FullKey& key) const;
  const Entry& by_rank(size_t rank) const { return entries_[by_key_[rank]]; }

 private:
  std::vector<Entry> entries_;  // by position, then key
  std::vector<size_t> by_key_;  // indices of entries_, in key order
};

}  // namespace vessik
