// ShardedMap / ShardedSet: hash containers split into a power-of-two number of shards, each an
// unordered container behind its own reader-writer lock, so writers of different keys rarely meet.
// Lock rule: every operation holds at most one shard lock at a time and never two shards at once.
// Callbacks (with_shard_*, update, for_each) run under a shard lock: they must be short, must not
// block, must not co_await and must not call back into the same container.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorl/src/primitives/thread_annotations.h"

namespace quorl {

// Transparent hash and equality for string keys, so lookups by string_view or const char* need
// no temporary std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringEq = std::equal_to<>;

template <class K>
struct DefaultHasher {
  using Hash = std::hash<K>;
  using Eq = std::equal_to<K>;
};
template <>
struct DefaultHasher<std::string> {
  using Hash = StringHash;
  using Eq = StringEq;
};

inline constexpr size_t kDefaultShardCount = 64;

namespace sharded_detail {

// Spreads a hash over the shard index bits: std::hash of an integer is the integer itself, whose
// low bits would otherwise pick the shard and the bucket alike.
inline size_t shard_of(size_t h, unsigned shift) {
  return static_cast<size_t>((static_cast<uint64_t>(h) * 0x9e3779b97f4a7c15ULL) >> shift);
}

inline size_t checked_shard_count(size_t n) {
  if (n == 0) n = 1;
  return std::bit_ceil(n);
}

// True when Hash/Eq accept a Q directly (heterogeneous lookup), without building a K.
template <class Hash, class Eq>
concept Transparent = requires {
  typename Hash::is_transparent;
  typename Eq::is_transparent;
};

// Common shard plumbing for the map and the set; Container is the per-shard unordered container.
template <class K, class Container, class Hash, class Eq>
class ShardedBase {
 public:
  using Shard = Container;

  explicit ShardedBase(size_t shard_count)
      : count_(checked_shard_count(shard_count)),
        shift_(64 - static_cast<unsigned>(std::countr_zero(count_))),
        shards_(std::make_unique<Slot[]>(count_)) {}

  size_t shard_count() const { return count_; }

  // Summed shard by shard, each under its read lock: not one atomic snapshot under concurrent writes.
  size_t size() const {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      const Slot& s = shards_[i];
      ReaderLock lock(s.mu);
      n += s.items.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

  // size() when every shard can be read at once, shard by shard; none as soon as one shard's lock
  // is held exclusively (nothing waits).
  std::optional<size_t> try_size() const {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      const Slot& s = shards_[i];
      if (!s.mu.try_lock_shared()) return std::nullopt;
      ReaderLock lock(s.mu, std::adopt_lock);
      n += s.items.size();
    }
    return n;
  }

  void clear() {
    for (size_t i = 0; i < count_; ++i) {
      Slot& s = shards_[i];
      WriterLock lock(s.mu);
      s.items.clear();
    }
  }

  // fn(const Shard&) under the read lock of the key's shard; returns what fn returns.
  template <class Q, class F>
  decltype(auto) with_shard_read(const Q& key, F&& fn) const {
    const Slot& s = slot(key);
    ReaderLock lock(s.mu);
    return std::forward<F>(fn)(static_cast<const Container&>(s.items));
  }

  // fn(const Shard&) under the key's shard read lock when it can be had at once; false (fn not
  // run) when a writer holds the shard. Nothing waits.
  template <class Q, class F>
  bool try_with_shard_read(const Q& key, F&& fn) const {
    const Slot& s = slot(key);
    if (!s.mu.try_lock_shared()) return false;
    ReaderLock lock(s.mu, std::adopt_lock);
    std::forward<F>(fn)(static_cast<const Container&>(s.items));
    return true;
  }

  // fn(Shard&) under the write lock of the key's shard: read-modify-write of entries of that shard.
  template <class Q, class F>
  decltype(auto) with_shard_write(const Q& key, F&& fn) {
    Slot& s = slot(key);
    WriterLock lock(s.mu);
    return std::forward<F>(fn)(s.items);
  }

  template <class Q>
  bool contains(const Q& key) const {
    const Slot& s = slot(key);
    ReaderLock lock(s.mu);
    return s.items.find(lookup_key(key)) != s.items.end();
  }

  template <class Q>
  bool erase(const Q& key) {
    Slot& s = slot(key);
    WriterLock lock(s.mu);
    auto it = s.items.find(lookup_key(key));
    if (it == s.items.end()) return false;
    s.items.erase(it);
    return true;
  }

 protected:
  struct alignas(64) Slot {
    mutable SharedMutex mu;
    Container items GUARDED_BY(mu);
  };

  template <class Q>
  static decltype(auto) lookup_key(const Q& key) {
    if constexpr (Transparent<Hash, Eq> || std::is_same_v<Q, K>) {
      return (key);
    } else {
      return K(key);
    }
  }

  template <class Q>
  Slot& slot(const Q& key) const {
    size_t h;
    if constexpr (Transparent<Hash, Eq> || std::is_same_v<Q, K>) {
      h = Hash{}(key);
    } else {
      h = Hash{}(K(key));
    }
    return shards_[count_ == 1 ? 0 : shard_of(h, shift_)];
  }

  Slot& slot_at(size_t i) const { return shards_[i]; }

  size_t count_;
  unsigned shift_;
  std::unique_ptr<Slot[]> shards_;
};

}  // namespace sharded_detail

template <class K, class V, class Hash = typename DefaultHasher<K>::Hash, class Eq = typename DefaultHasher<K>::Eq>
class ShardedMap : public sharded_detail::ShardedBase<K, std::unordered_map<K, V, Hash, Eq>, Hash, Eq> {
  using Base = sharded_detail::ShardedBase<K, std::unordered_map<K, V, Hash, Eq>, Hash, Eq>;

 public:
  explicit ShardedMap(size_t shard_count = kDefaultShardCount) : Base(shard_count) {}

  // A copy of the value, or none. The copy is taken under the read lock.
  template <class Q>
  std::optional<V> get(const Q& key) const {
    const auto& s = this->slot(key);
    ReaderLock lock(s.mu);
    auto it = s.items.find(this->lookup_key(key));
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  // get() when the key's shard can be read at once: the outer none means its lock was held
  // exclusively and nothing was read (nothing waits).
  template <class Q>
  std::optional<std::optional<V>> try_get(const Q& key) const {
    const auto& s = this->slot(key);
    if (!s.mu.try_lock_shared()) return std::nullopt;
    ReaderLock lock(s.mu, std::adopt_lock);
    std::optional<std::optional<V>> out(std::in_place);
    auto it = s.items.find(this->lookup_key(key));
    if (it != s.items.end()) out->emplace(it->second);
    return out;
  }

  // Inserts when absent; returns false and leaves the entry as it was when present.
  bool insert(K key, V value) {
    auto& s = this->slot(key);
    WriterLock lock(s.mu);
    return s.items.try_emplace(std::move(key), std::move(value)).second;
  }

  // Sets the value; returns true when the key was new.
  bool insert_or_assign(K key, V value) {
    auto& s = this->slot(key);
    WriterLock lock(s.mu);
    return s.items.insert_or_assign(std::move(key), std::move(value)).second;
  }

  // Builds the value from args only when the key is absent; returns true when it inserted.
  template <class... Args>
  bool try_emplace(K key, Args&&... args) {
    auto& s = this->slot(key);
    WriterLock lock(s.mu);
    return s.items.try_emplace(std::move(key), std::forward<Args>(args)...).second;
  }

  // Removes the entry and hands back its value, or none when absent.
  template <class Q>
  std::optional<V> take(const Q& key) {
    auto& s = this->slot(key);
    WriterLock lock(s.mu);
    auto it = s.items.find(this->lookup_key(key));
    if (it == s.items.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.items.erase(it);
    return out;
  }

  // fn(V&) on the entry under its shard's write lock; false when the key is absent.
  template <class Q, class F>
  bool update(const Q& key, F&& fn) {
    auto& s = this->slot(key);
    WriterLock lock(s.mu);
    auto it = s.items.find(this->lookup_key(key));
    if (it == s.items.end()) return false;
    std::forward<F>(fn)(it->second);
    return true;
  }

  // fn(const K&, const V&) for every entry, shard by shard under each shard's read lock.
  // Entries inserted or removed meanwhile in shards not yet visited may or may not be seen.
  template <class F>
  void for_each(F&& fn) const {
    for (size_t i = 0; i < this->count_; ++i) {
      const auto& s = this->slot_at(i);
      ReaderLock lock(s.mu);
      for (const auto& [k, v] : s.items) fn(k, v);
    }
  }

  // for_each when every shard can be read at once; false as soon as one shard's lock is held
  // exclusively, after fn has seen the entries of the shards before it (nothing waits).
  template <class F>
  bool try_for_each(F&& fn) const {
    for (size_t i = 0; i < this->count_; ++i) {
      const auto& s = this->slot_at(i);
      if (!s.mu.try_lock_shared()) return false;
      ReaderLock lock(s.mu, std::adopt_lock);
      for (const auto& [k, v] : s.items) fn(k, v);
    }
    return true;
  }

  // fn(const K&, const V&) for every entry of shard `index` (below shard_count()), under its read
  // lock; for_each is this over every shard in index order, so callers may split a walk by shard.
  template <class F>
  void for_each_in_shard(size_t index, F&& fn) const {
    const auto& s = this->slot_at(index);
    ReaderLock lock(s.mu);
    for (const auto& [k, v] : s.items) fn(k, v);
  }

  // Copies of every entry, gathered shard by shard (no order).
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for_each([&](const K& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }
  std::vector<K> keys() const {
    std::vector<K> out;
    for_each([&](const K& k, const V&) { out.push_back(k); });
    return out;
  }
  std::vector<V> values() const {
    std::vector<V> out;
    for_each([&](const K&, const V& v) { out.push_back(v); });
    return out;
  }
};

template <class K, class Hash = typename DefaultHasher<K>::Hash, class Eq = typename DefaultHasher<K>::Eq>
class ShardedSet : public sharded_detail::ShardedBase<K, std::unordered_set<K, Hash, Eq>, Hash, Eq> {
  using Base = sharded_detail::ShardedBase<K, std::unordered_set<K, Hash, Eq>, Hash, Eq>;

 public:
  explicit ShardedSet(size_t shard_count = kDefaultShardCount) : Base(shard_count) {}

  // Returns true when the key was new.
  bool insert(K key) {
    auto& s = this->slot(key);
    WriterLock lock(s.mu);
    return s.items.insert(std::move(key)).second;
  }

  template <class F>
  void for_each(F&& fn) const {
    for (size_t i = 0; i < this->count_; ++i) for_each_in_shard(i, fn);
  }

  // fn(const K&) for every key of shard `index` (below shard_count()), under its read lock;
  // for_each is this over every shard in index order, so callers may split a walk by shard.
  template <class F>
  void for_each_in_shard(size_t index, F&& fn) const {
    const auto& s = this->slot_at(index);
    ReaderLock lock(s.mu);
    for (const auto& k : s.items) fn(k);
  }

  std::vector<K> snapshot() const {
    std::vector<K> out;
    for_each([&](const K& k) { out.push_back(k); });
    return out;
  }
};

}  // namespace quorl
