// The chunks of a VersionChain: found by a binary search over each chunk's newest version, split in
// halves when full, the newest chunk moved among the older ones when an append fills it.
#include "storage/version_chain.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

namespace vessik {
namespace {

// Comparator for std::lower_bound: true while a version is older than `at`, so the search stops at
// the first version at or after `at`.
bool earlier_than(const StoredVersionPtr& v, const Timestamp& at) { return v->timestamp() < at; }
// Comparator for std::upper_bound: the search stops at the first version strictly later than `at`.
bool later_than(const Timestamp& at, const StoredVersionPtr& v) { return at < v->timestamp(); }

}  // namespace

VersionChain::VersionChain(std::vector<StoredVersionPtr> sorted) {
  const size_t n = sorted.size();
  // A short history stays in tail_ alone, and head_ stays null.
  if (n <= kChunk) {
    tail_ = std::move(sorted);
    return;
  }
  head_ = std::make_unique<std::vector<Chunk>>();
  // The newest chunk keeps the last 1 to kChunk versions and room to fill up to kChunk.
  const size_t tail_start = (n - 1) / kChunk * kChunk;
  auto from = [&](size_t i) { return std::make_move_iterator(sorted.begin() + static_cast<ptrdiff_t>(i)); };
  head_->reserve(tail_start / kChunk);
  for (size_t start = 0; start < tail_start; start += kChunk) head_->emplace_back(from(start), from(start + kChunk));
  // With room for kChunk, later appends do not reallocate until the tail is full.
  tail_.reserve(kChunk);
  tail_.assign(from(tail_start), from(n));
}

size_t VersionChain::size() const {
  size_t n = tail_.size();
  if (head_) {
    for (const Chunk& c : *head_) n += c.size();
  }
  return n;
}

size_t VersionChain::chunk_for(const Timestamp& at, bool or_equal) const {
  size_t lo = 0;
  // hi starts at the last chunk, so a time later than every version still gets a valid index.
  size_t hi = chunk_count() - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Timestamp newest = chunk(mid).back()->timestamp();
    // Example: for chunks whose newest times are 10, 20 and 30 and `at` 20, or_equal gives chunk 1
    // and strict gives chunk 2.
    if (or_equal ? !(newest < at) : at < newest) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

void VersionChain::push_back(StoredVersionPtr v) {
  assert(empty() || back()->timestamp() < v->timestamp());
  if (tail_.size() >= kChunk) {
    if (!head_) head_ = std::make_unique<std::vector<Chunk>>();
    // A full tail moves whole into head_ as its newest chunk. The clear leaves the moved-from
    // vector surely empty.
    head_->push_back(std::move(tail_));
    tail_.clear();
  }
  tail_.push_back(std::move(v));
}

bool VersionChain::insert(StoredVersionPtr v) {
  if (empty()) {
    tail_.push_back(std::move(v));
    return true;
  }
  const Timestamp t = v->timestamp();
  // The chunk where a version at time `t` would sit, or the chunk that already holds that time.
  size_t i = chunk_for(t, true);
  auto place = [&] { return std::lower_bound(chunk(i).begin(), chunk(i).end(), t, earlier_than); };
  auto at = place();
  if (at != chunk(i).end() && (*at)->timestamp() == t) return false;
  if (chunk(i).size() >= kChunk) {
    split(i);
    // After either branch of split, index i holds the older half. A later `t` belongs in the newer
    // half at i + 1, and `at` is searched again because the old iterator no longer holds.
    if (chunk(i).back()->timestamp() < t) ++i;
    at = place();
  }
  chunk(i).insert(at, std::move(v));
  return true;
}

void VersionChain::split(size_t i) {
  if (!head_) head_ = std::make_unique<std::vector<Chunk>>();
  Chunk& full = chunk(i);
  const auto half = static_cast<ptrdiff_t>(full.size() / 2);
  if (i + 1 == chunk_count()) {
    // The newest chunk's older half goes among the older chunks, as their newest.
    Chunk older(std::make_move_iterator(full.begin()), std::make_move_iterator(full.begin() + half));
    // tail_ keeps the newer half, so it is still the last chunk.
    full.erase(full.begin(), full.begin() + half);
    head_->push_back(std::move(older));
  } else {
    Chunk newer(std::make_move_iterator(full.begin() + half), std::make_move_iterator(full.end()));
    full.erase(full.begin() + half, full.end());
    head_->insert(head_->begin() + static_cast<ptrdiff_t>(i) + 1, std::move(newer));
  }
}

StoredVersionPtr VersionChain::at_or_before(const Timestamp& at) const {
  if (empty()) return nullptr;
  const size_t i = chunk_for(at, false);
  const Chunk& c = chunk(i);
  // The version before the first one later than `at` is the newest at or before it.
  auto later = std::upper_bound(c.begin(), c.end(), at, later_than);
  if (later != c.begin()) return *std::prev(later);
  // Example: for chunks [5,10] and [15,20] with `at` 12, chunk 1 is chosen, the search stops at
  // its start, and chunk 0's 10 is returned.
  return i == 0 ? nullptr : chunk(i - 1).back();
}

void VersionChain::append_to(StoredRecords& out) const {
  out.reserve(out.size() + size());
  if (head_) {
    for (const Chunk& c : *head_) out.insert(out.end(), c.begin(), c.end());
  }
  out.insert(out.end(), tail_.begin(), tail_.end());
}

void VersionChain::clear() {
  head_.reset();
  // Swapping with an empty vector frees the tail's capacity, which clear() would keep.
  Chunk().swap(tail_);
}

}  // namespace vessik
