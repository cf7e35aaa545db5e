// VersionChain: one key's versions in strictly increasing time order, held in chunks of at most
// kChunk records, so that a version placed behind many others (a peer's, arriving after later
// ones) costs a binary search and a move within one chunk, whatever the key's length; an append
// costs what a vector's does, and a chain of a few versions is one small vector.
// Not locked: the version index changes a chain only under the key's exclusive cell, and readers
// hold that cell shared while they read it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "storage/stored_version.h"
#include "types/records.h"

namespace vessik {

class VersionChain {
 public:
  // A chunk split in two once it holds this many: a placement moves at most this many records,
  // and a long chain costs a pointer per version and a few bytes per chunk.
  static constexpr size_t kChunk = 512;

  VersionChain() = default;
  // From records in strictly increasing time order.
  explicit VersionChain(std::vector<StoredVersionPtr> sorted);

  bool empty() const { return tail_.empty(); }
  size_t size() const;
  // The newest version. REQUIRES: !empty().
  const StoredVersionPtr& back() const { return tail_.back(); }
  // Room for `n` versions in the newest chunk (a new chain's first few).
  void reserve(size_t n) { tail_.reserve(n); }
  // REQUIRES: `v` is later than back(), or the chain is empty.
  void push_back(StoredVersionPtr v);
  // Places `v` by its time; false, with nothing changed, when a version of the same time is held
  // (the order of equal times is not the chain's to decide).
  bool insert(StoredVersionPtr v);
  // The newest version at or before `at`; null when none is.
  StoredVersionPtr at_or_before(const Timestamp& at) const;
  // Appends every version to `out`, oldest first.
  void append_to(StoredRecords& out) const;
  // Lets every version go.
  void clear();

 private:
  using Chunk = std::vector<StoredVersionPtr>;
  size_t chunk_count() const { return (head_ ? head_->size() : 0) + 1; }
  const Chunk& chunk(size_t i) const { return i + 1 < chunk_count() ? (*head_)[i] : tail_; }
  Chunk& chunk(size_t i) { return i + 1 < chunk_count() ? (*head_)[i] : tail_; }
  // The first chunk whose newest version is later than `at` (at or after it with `or_equal`); the
  // last chunk when none is.
  size_t chunk_for(const Timestamp& at, bool or_equal) const;
  // Splits chunk `i` into two halves, in order.
  void split(size_t i);

  // The older chunks, oldest first, each non-empty and at most kChunk long; none for most keys.
  std::unique_ptr<std::vector<Chunk>> head_;
  // The newest versions, the newest last; empty only when the chain is.
  Chunk tail_;
};

}  // namespace vessik
