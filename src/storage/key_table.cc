// KeyTable's entries, its hash and its shards.
#include "storage/key_table.h"

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>

namespace vessik {

KeyTable::Entry* KeyTable::Entry::make(const FullKey& key, StoredVersionPtr record) {
  // Sizes past 32 bits cannot come in: a key travels as one JSON text or one log line.
  if (key.ns.size() > UINT32_MAX || key.key.size() > UINT32_MAX) throw std::bad_alloc();
  void* memory = ::operator new(sizeof(Entry) + key.ns.size() + key.key.size());
  auto* e = new (memory)
      Entry{{}, std::move(record), static_cast<uint32_t>(key.ns.size()), static_cast<uint32_t>(key.key.size())};
  char* bytes = reinterpret_cast<char*>(e + 1);
  std::memcpy(bytes, key.ns.data(), key.ns.size());
  std::memcpy(bytes + key.ns.size(), key.key.data(), key.key.size());
  return e;
}

void KeyTable::Entry::free(Entry* e) {
  e->~Entry();
  ::operator delete(e);
}

// The hash FullKeyHash gives, from the bytes alone.
size_t KeyTable::hash_of(std::string_view ns, std::string_view key) {
  const size_t h = std::hash<std::string_view>{}(ns);
  return h ^ (std::hash<std::string_view>{}(key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

size_t KeyTable::index(size_t hash) {
  return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9e3779b97f4a7c15ULL) >> 58);
}

static_assert(KeyTable::kShards == 64, "index() takes the top six bits");

KeyTable::KeyTable() : shards_(std::make_unique<Shard[]>(kShards)) {}
KeyTable::~KeyTable() = default;

KeyTable::Shard::~Shard() {
  table.each([](Entry* e) { Entry::free(e); });
}

StoredVersionPtr KeyTable::get(const FullKey& key) const {
  const size_t hash = hash_of(key.ns, key.key);
  const Shard& s = shards_[index(hash)];
  ReaderLock lock(s.mu);
  const Entry* e = s.table.get(key, hash);
  return e ? e->record : nullptr;
}

std::optional<StoredVersionPtr> KeyTable::try_get(const FullKey& key) const {
  const size_t hash = hash_of(key.ns, key.key);
  const Shard& s = shards_[index(hash)];
  if (!s.mu.try_lock_shared()) return std::nullopt;
  ReaderLock lock(s.mu, std::adopt_lock);
  const Entry* e = s.table.get(key, hash);
  return e ? e->record : nullptr;
}

StoredVersionPtr KeyTable::exchange(const FullKey& key, StoredVersionPtr record) {
  const size_t hash = hash_of(key.ns, key.key);
  Shard& s = shards_[index(hash)];
  Entry* made;
  {
    WriterLock lock(s.mu);
    if (Entry* e = s.table.get(key, hash)) return std::exchange(e->record, std::move(record));
    made = Entry::make(key, std::move(record));
    s.table.add(made, hash);
  }
  // Outside the shard: neither its readers nor its writers wait on the directory.
  directory_.join(directory_.space_of(key.ns), made);
  return nullptr;
}

StoredVersionPtr KeyTable::take(const FullKey& key) {
  const size_t hash = hash_of(key.ns, key.key);
  Shard& s = shards_[index(hash)];
  Entry* e;
  {
    WriterLock lock(s.mu);
    e = s.table.erase(key, hash);
  }
  if (!e) return nullptr;
  // Off the list before it is freed: a listing of its namespace may be reading its key.
  directory_.leave(key.ns, e);
  StoredVersionPtr record = std::move(e->record);
  Entry::free(e);
  return record;
}

size_t KeyTable::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    ReaderLock lock(s.mu);
    n += s.table.size();
  }
  return n;
}

std::optional<size_t> KeyTable::try_size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    if (!s.mu.try_lock_shared()) return std::nullopt;
    ReaderLock lock(s.mu, std::adopt_lock);
    n += s.table.size();
  }
  return n;
}

std::vector<FullKey> KeyTable::keys() const {
  std::vector<FullKey> out;
  for_each([&](std::string_view ns, std::string_view key, const StoredVersionPtr&) {
    out.push_back(FullKey{std::string(ns), std::string(key)});
  });
  return out;
}

std::vector<std::string> KeyTable::keys_in(std::string_view ns) const {
  std::vector<std::string> out;
  out.reserve(directory_.size_of(ns));
  directory_.members_of(ns, [&](const NamespaceDirectory::Member* m) { out.emplace_back(key_of(m)); });
  return out;
}

KeyTable::NamespaceKeys KeyTable::keys_of(std::string_view ns, bool split) const {
  NamespaceKeys keys;
  keys.ns_ = std::string(ns);
  const size_t held = directory_.size_of(ns);
  // A list of the keys costs several times more per key than a walk of the shards does per entry
  // (a fifth of the table costs about the same either way). A few keys are listed without counting
  // the table, which takes every shard's lock.
  const size_t all = held <= kShards ? SIZE_MAX : size();
  const size_t part = split && all != SIZE_MAX && all >= kSplitWalkStore ? kSplitWalkedPart : kWalkedPart;
  if (held > all / part) {
    keys.walk_ = true;
    keys.cost_ = all;
    keys.rows_ = held;
    return keys;
  }
  keys.ends_.reserve(held);
  directory_.members_of(ns, [&](const NamespaceDirectory::Member* m) {
    keys.bytes_.append(key_of(m));
    keys.ends_.push_back(keys.bytes_.size());
  });
  const auto n = static_cast<uint32_t>(keys.ends_.size());
  read_.fetch_add(n, std::memory_order_relaxed);
  keys.cost_ = n;
  keys.rows_ = n;
  // Hashed after the namespace's lock is let go, then grouped by shard with one counting pass.
  keys.hashes_.resize(n);
  std::vector<uint8_t> shard(n);
  for (uint32_t i = 0; i < n; ++i) {
    keys.hashes_[i] = hash_of(ns, keys.key(i));
    shard[i] = static_cast<uint8_t>(index(keys.hashes_[i]));
    ++keys.starts_[shard[i] + 1];
  }
  for (size_t s = 0; s < kShards; ++s) keys.starts_[s + 1] += keys.starts_[s];
  keys.by_shard_.resize(n);
  std::array<uint32_t, kShards> next;
  std::copy(keys.starts_.begin(), keys.starts_.end() - 1, next.begin());
  for (uint32_t i = 0; i < n; ++i) keys.by_shard_[next[shard[i]]++] = i;
  return keys;
}

std::optional<std::vector<std::string>> KeyTable::try_keys_in(std::string_view ns, size_t most) const {
  std::vector<std::string> out;
  if (!directory_.try_members_of(ns, most, [&](const NamespaceDirectory::Member* m) { out.emplace_back(key_of(m)); })) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vessik
