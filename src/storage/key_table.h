// KeyTable: the current version of every live key, sharded by key hash. An entry is one allocation
// (its namespace links, the record, then the namespace's and the key's bytes side by side) and a
// slot in its shard's open addressing table, instead of a map node holding two strings: a key costs
// a pointer and a few dozen bytes rather than a hundred. Its namespace directory lists the
// namespaces and each one's keys without a walk over the shards.
// Locking: each shard has its own reader-writer lock; every operation holds at most one shard lock
// at a time, and none while it takes the directory's. Callbacks of the walks run under a shard's (or a namespace's)
// lock: they must be short and must not call back into the table. REQUIRES of the callers: changes of one key never
// overlap (the store's key cells keep them apart), since a new key joins its namespace's list after its shard is let
// go.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/namespace_directory.h"
#include "storage/probe_table.h"
#include "storage/stored_version.h"
#include "types/records.h"
#include "types/thread_annotations.h"

namespace vessik {

class KeyTable {
 public:
  static constexpr size_t kShards = 64;

  KeyTable();
  ~KeyTable();
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  // The key's record; null when it has none.
  StoredVersionPtr get(const FullKey& key) const;
  // get() when the key's shard can be read at once; none when a writer holds it.
  std::optional<StoredVersionPtr> try_get(const FullKey& key) const;
  // Makes `record` the key's entry and gives back the one it replaced (null when none).
  StoredVersionPtr exchange(const FullKey& key, StoredVersionPtr record);
  // Takes the key's entry out; null when it had none.
  StoredVersionPtr take(const FullKey& key);

  size_t size() const;
  std::optional<size_t> try_size() const;
  size_t shard_count() const { return kShards; }

  // fn(ns, key, record) for every entry of one shard, under its read lock; shards in index order
  // make the walk of every entry.
  template <class F>
  void for_each_in_shard(size_t shard, F&& fn) const {
    const Shard& s = shards_[shard];
    ReaderLock lock(s.mu);
    s.each(fn);
  }
  template <class F>
  void for_each(F&& fn) const {
    for (size_t shard = 0; shard < kShards; ++shard) for_each_in_shard(shard, fn);
  }
  std::vector<FullKey> keys() const;

  // The keys of one namespace, taken at once from its list and grouped by shard, for a walk of that
  // namespace shard by shard (for_each_of) that costs its own keys rather than the whole table. A
  // namespace that holds more than 1/kWalkedPart of the table is walked over its shards instead:
  // that reads at most kWalkedPart times its keys, each for less, and holds no list of them.
  static constexpr size_t kWalkedPart = 8;
  // A walk that its caller splits over threads wins from a smaller part on: at 12,000 keys beside
  // 200,000, the split walk of every shard took what the split list's lookups took. Only a table of
  // kSplitWalkStore keys or more is split.
  static constexpr size_t kSplitWalkedPart = 20;
  static constexpr size_t kSplitWalkStore = 16384;
  class NamespaceKeys {
   public:
    // The entries a walk of every shard reads, about.
    size_t cost() const { return cost_; }
    // The namespace's keys when they were taken: the rows a scan of it reads.
    size_t rows() const { return rows_; }

   private:
    friend class KeyTable;
    std::string ns_;
    bool walk_ = false;
    size_t cost_ = 0;
    size_t rows_ = 0;
    std::string bytes_;                           // the keys, one after another
    std::vector<size_t> ends_;                    // where each key ends in bytes_
    std::vector<size_t> hashes_;                  // each key's hash
    std::vector<uint32_t> by_shard_;              // the keys' numbers, grouped by shard in shard order
    std::array<uint32_t, kShards + 1> starts_{};  // where each shard's group begins in by_shard_
    std::string_view key(uint32_t i) const {
      const size_t begin = i == 0 ? 0 : ends_[i - 1];
      return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
  };
  // `split`: the caller walks over several threads (kSplitWalkedPart applies).
  NamespaceKeys keys_of(std::string_view ns, bool split = false) const;
  // fn(key, record) for every entry of the namespace that `keys` was taken for in one shard, under
  // that shard's read lock, in the order for_each_in_shard meets them: shards in index order make
  // the walk of the namespace. A key gone since `keys` was taken is skipped.
  template <class F>
  void for_each_of(const NamespaceKeys& keys, size_t shard, F&& fn) const {
    const Shard& s = shards_[shard];
    if (keys.walk_) {
      ReaderLock lock(s.mu);
      read_.fetch_add(s.table.size(), std::memory_order_relaxed);
      s.each_of(keys.ns_, fn);
      return;
    }
    const uint32_t begin = keys.starts_[shard], end = keys.starts_[shard + 1];
    if (begin == end) return;
    read_.fetch_add(end - begin, std::memory_order_relaxed);
    std::vector<std::pair<size_t, const Entry*>> found;
    found.reserve(end - begin);
    ReaderLock lock(s.mu);
    for (uint32_t i = begin; i < end; ++i) {
      const uint32_t k = keys.by_shard_[i];
      if (auto at = s.table.locate(KeyView{keys.ns_, keys.key(k)}, keys.hashes_[k])) found.push_back(*at);
    }
    std::sort(found.begin(), found.end());
    for (const auto& [slot, e] : found) fn(e->key(), e->record);
  }
  // The entries the walks above and the lists they took have read, in all: what the scans cost.
  uint64_t entries_read() const { return read_.load(std::memory_order_relaxed); }

  // The namespaces that hold a key, ascending by bytes, and their number; the keys of one namespace,
  // in no particular order, and their number. Each costs what it returns, not a walk.
  std::vector<std::string> namespaces() const { return directory_.names(); }
  size_t namespace_count() const { return directory_.held(); }
  std::vector<std::string> keys_in(std::string_view ns) const;
  size_t size_in(std::string_view ns) const { return directory_.size_of(ns); }
  // The same when the locks they need are free at once and the answer has at most `most` names;
  // none otherwise.
  std::optional<std::vector<std::string>> try_namespaces(size_t most) const { return directory_.try_names(most); }
  std::optional<std::vector<std::string>> try_keys_in(std::string_view ns, size_t most) const;

 private:
  struct Entry : NamespaceDirectory::Member {
    StoredVersionPtr record;
    uint32_t ns_size;
    uint32_t key_size;
    std::string_view ns() const { return {reinterpret_cast<const char*>(this + 1), ns_size}; }
    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1) + ns_size, key_size}; }
    static Entry* make(const FullKey& key, StoredVersionPtr record);
    static void free(Entry* e);
  };
  struct KeyView {
    std::string_view ns, key;
  };
  struct EntryKeys {
    using Key = FullKey;
    static size_t hash(const Entry& e) { return hash_of(e.ns(), e.key()); }
    static bool equal(const Entry& e, const FullKey& key) { return e.ns() == key.ns && e.key() == key.key; }
    static bool equal(const Entry& e, const KeyView& key) { return e.ns() == key.ns && e.key() == key.key; }
  };
  struct Shard {
    mutable SharedMutex mu;
    ProbeTable<Entry, EntryKeys> table GUARDED_BY(mu);

    ~Shard();
    template <class F>
    void each(F& fn) const REQUIRES_SHARED(mu) {
      // A walk's callers keep the record (its count goes up): it is fetched ahead with its entry.
      table.each([&](const Entry* e) { fn(e->ns(), e->key(), e->record); },
                 [](const Entry* e) { __builtin_prefetch(e->record.get(), 1); });
    }
    // fn(key, record) for the entries of `ns`. Only their records are fetched ahead: beside other
    // namespaces, fetching every record would spend the walk's memory reads on rows it skips.
    template <class F>
    void each_of(std::string_view ns, F& fn) const REQUIRES_SHARED(mu) {
      table.each(
          [&](const Entry* e) {
            if (e->ns() == ns) fn(e->key(), e->record);
          },
          [&](const Entry* e) {
            if (e->ns() == ns) __builtin_prefetch(e->record.get(), 1);
          });
    }
  };

  static size_t hash_of(std::string_view ns, std::string_view key);
  static size_t index(size_t hash);

  static std::string_view key_of(const NamespaceDirectory::Member* m) { return static_cast<const Entry*>(m)->key(); }

  std::unique_ptr<Shard[]> shards_;
  NamespaceDirectory directory_;
  mutable std::atomic<uint64_t> read_{0};
};

}  // namespace vessik
