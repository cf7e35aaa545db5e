#include "cluster/sync_table.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <unordered_set>

#include "quorl/src/primitives/siphash.h"
#include "runtime/parallel_for.h"

namespace vessik {

namespace {

// Fixed keys: every node must place and digest a key the same way.
constexpr uint64_t kPositionKey[2] = {0x5eed'0f00'a11c'e001ULL, 0x7061'7373'6b65'7973ULL};
constexpr uint64_t kDigestKeyA[2] = {0x6469'6765'7374'2d61ULL, 0x1357'9bdf'2468'ace0ULL};
constexpr uint64_t kDigestKeyB[2] = {0x6469'6765'7374'2d62ULL, 0x0fed'cba9'8765'4321ULL};

template <class Text>
void append_sized(Text& out, std::string_view text) {
  const auto n = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(text);
}

std::string key_bytes(const FullKey& key) {
  std::string out;
  out.reserve(key.ns.size() + key.key.size() + 8);
  append_sized(out, key.ns);
  append_sized(out, key.key);
  return out;
}

}  // namespace

uint64_t sync_position(const FullKey& key) {
  return quorl::siphash13(kPositionKey[0], kPositionKey[1], key_bytes(key));
}

namespace {

// The digest of the set of `ids` (views of texts that outlive the call), in any order. A key's ids
// and the bytes digested are as long as its history: they go in blocks of their own, given back
// whole, since summaries are built on any thread of the pool.
KeyDigest digest_of(const FullKey& key, LargeVector<std::string_view>& ids, bool tombstone) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::string key_part = key_bytes(key);
  size_t size = key_part.size() + 1;
  for (const auto id : ids) size += sizeof(uint32_t) + id.size();
  LargeText bytes;
  bytes.reserve(size);
  bytes.append(key_part);
  for (const auto id : ids) append_sized(bytes, id);
  bytes.push_back(tombstone ? 'T' : '-');
  const std::string_view all(bytes);
  return {quorl::siphash13(kDigestKeyA[0], kDigestKeyA[1], all), quorl::siphash13(kDigestKeyB[0], kDigestKeyB[1], all)};
}

}  // namespace

KeyDigest sync_key_digest(const FullKey& key, std::vector<std::string> ids, bool tombstone) {
  LargeVector<std::string_view> views(ids.begin(), ids.end());
  return digest_of(key, views, tombstone);
}

IdBlock id_block(std::span<const StoredVersionPtr> records) {
  IdBlock block;
  LargeVector<size_t> ends;
  ends.reserve(records.size());
  std::string id;
  for (const auto& record : records) {
    id.clear();
    record->write_id().append_text(id);
    block.texts.insert(block.texts.end(), id.begin(), id.end());
    ends.push_back(block.texts.size());
  }
  // Views only once the texts are all in: the block moved as it grew.
  block.ids.reserve(ends.size());
  size_t from = 0;
  for (const size_t end : ends) {
    block.ids.emplace_back(block.texts.data() + from, end - from);
    from = end;
  }
  return block;
}

KeyDigest sync_key_digest(const FullKey& key, std::span<const StoredVersionPtr> records, bool tombstone) {
  IdBlock block = id_block(records);
  return digest_of(key, block.ids, tombstone);
}

bool sync_range_valid(uint64_t prefix, uint32_t bits) {
  if (bits > 64) return false;
  return bits == 64 || prefix < (uint64_t{1} << bits);
}

SyncTable SyncTable::build(CausalStorage& storage) {
  std::unordered_set<FullKey, FullKeyHash> tombstoned;
  for (auto& t : storage.list_tombstones()) tombstoned.insert(std::move(t.key));
  SyncTable table;
  // Sized once for the keys there are (and a few written meanwhile): growing by doubling would hold
  // the old entries beside a table up to twice as large as they need.
  const size_t expected = storage.storage_key_count() + tombstoned.size();
  table.entries_.reserve(expected + expected / 64 + 16);
  for (const auto& ns : storage.storage_list_namespaces()) {
    for (auto& name : storage.storage_list_keys(ns)) {
      table.entries_.push_back({0, {}, FullKey{ns, std::move(name)}});
    }
  }
  const size_t current = table.entries_.size();
  // A key with a tombstone and a current version (taken again since) is listed above already.
  for (const auto& key : tombstoned) {
    if (storage.storage_records(key).empty()) table.entries_.push_back({0, {}, key});
  }
  // Reading every key's version ids is most of the work: pieces of keys side by side.
  constexpr size_t kPiece = 4096;
  const size_t pieces = (table.entries_.size() + kPiece - 1) / kPiece;
  const size_t helpers = std::max(1u, std::thread::hardware_concurrency() / 2) - 1;
  runtime::parallel_for(pieces, helpers, [&](size_t piece) {
    const size_t end = std::min(table.entries_.size(), (piece + 1) * kPiece);
    for (size_t i = piece * kPiece; i < end; ++i) {
      Entry& e = table.entries_[i];
      e.position = sync_position(e.key);
      e.digest = i < current ? sync_key_digest(e.key, storage.storage_records(e.key), tombstoned.contains(e.key))
                             : sync_key_digest(e.key, std::span<const StoredVersionPtr>{}, true);
    }
  });
  std::sort(table.entries_.begin(), table.entries_.end(), [](const Entry& x, const Entry& y) {
    return x.position != y.position ? x.position < y.position : x.key < y.key;
  });
  table.by_key_.resize(table.entries_.size());
  for (size_t i = 0; i < table.by_key_.size(); ++i) table.by_key_[i] = i;
  std::sort(table.by_key_.begin(), table.by_key_.end(),
            [&](size_t x, size_t y) { return table.entries_[x].key < table.entries_[y].key; });
  return table;
}

size_t SyncTable::rank_of(const FullKey& key) const {
  auto at = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                             [&](size_t i, const FullKey& k) { return entries_[i].key < k; });
  return static_cast<size_t>(at - by_key_.begin());
}

namespace {

PositionSpans::Span span_of(uint64_t prefix, uint32_t bits) {
  const uint64_t lo = bits == 0 ? 0 : bits == 64 ? prefix : prefix << (64 - bits);
  const uint64_t hi = bits == 0 ? UINT64_MAX : bits == 64 ? prefix : lo | (UINT64_MAX >> bits);
  return {lo, hi};
}

}  // namespace

PositionSpans::PositionSpans(std::span<const net::SyncRange> ranges, uint32_t min_bits) {
  std::vector<Span> all;
  all.reserve(ranges.size());
  for (const auto& r : ranges) {
    if (r.bits >= min_bits && sync_range_valid(r.prefix, r.bits)) all.push_back(span_of(r.prefix, r.bits));
  }
  std::sort(all.begin(), all.end(), [](const Span& x, const Span& y) { return x.lo < y.lo; });
  // Ranges are aligned: two of them are disjoint or one holds the other.
  for (const auto& s : all) {
    if (!spans_.empty() && s.lo <= spans_.back().hi) {
      spans_.back().hi = std::max(spans_.back().hi, s.hi);
      continue;
    }
    spans_.push_back(s);
  }
}

bool PositionSpans::contains(uint64_t position) const {
  auto after =
      std::upper_bound(spans_.begin(), spans_.end(), position, [](uint64_t p, const Span& s) { return p < s.lo; });
  return after != spans_.begin() && position <= std::prev(after)->hi;
}

std::span<const SyncTable::Entry> SyncTable::entries_between(uint64_t lo, uint64_t hi) const {
  auto first =
      std::lower_bound(entries_.begin(), entries_.end(), lo, [](const Entry& e, uint64_t p) { return e.position < p; });
  auto last = std::upper_bound(first, entries_.end(), hi, [](uint64_t p, const Entry& e) { return p < e.position; });
  return {first, last};
}

std::span<const SyncTable::Entry> SyncTable::entries_in(uint64_t prefix, uint32_t bits) const {
  const auto span = span_of(prefix, bits);
  return entries_between(span.lo, span.hi);
}

bool SyncTable::holds(const FullKey& key) const {
  const uint64_t position = sync_position(key);
  for (const auto& e : entries_between(position, position)) {
    if (e.key == key) return true;
  }
  return false;
}

net::SyncRange SyncTable::summary(uint64_t prefix, uint32_t bits) const {
  net::SyncRange out{prefix, bits, 0, 0, 0};
  for (const auto& e : entries_in(prefix, bits)) {
    ++out.count;
    out.digest_a ^= e.digest.a;
    out.digest_b ^= e.digest.b;
  }
  return out;
}

}  // namespace vessik
