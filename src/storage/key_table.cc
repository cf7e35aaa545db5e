// KeyTable's entries and its open addressing.
#include "storage/key_table.h"

#include <algorithm>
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
      Entry{std::move(record), static_cast<uint32_t>(key.ns.size()), static_cast<uint32_t>(key.key.size())};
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
  for (Entry* e : slots) {
    if (e) Entry::free(e);
  }
}

KeyTable::Entry** KeyTable::Shard::find(std::string_view ns, std::string_view key, size_t hash) const {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t at = home(hash); slots[at]; at = (at + 1) & mask) {
    Entry* e = slots[at];
    if (e->ns() == ns && e->key() == key) return const_cast<Entry**>(&slots[at]);
  }
  return nullptr;
}

void KeyTable::Shard::place(Entry* entry, size_t hash) {
  const size_t mask = slots.size() - 1;
  size_t at = home(hash);
  while (slots[at]) at = (at + 1) & mask;
  slots[at] = entry;
}

void KeyTable::Shard::grow() {
  std::vector<Entry*> old = std::exchange(slots, std::vector<Entry*>(std::max<size_t>(16, 2 * slots.size())));
  for (Entry* e : old) {
    if (e) place(e, hash_of(e->ns(), e->key()));
  }
}

void KeyTable::Shard::add(Entry* entry, size_t hash) {
  if (4 * (count + 1) > 3 * slots.size()) grow();
  place(entry, hash);
  ++count;
}

KeyTable::Entry* KeyTable::Shard::remove(Entry** found) {
  Entry* out = *found;
  const size_t mask = slots.size() - 1;
  size_t hole = static_cast<size_t>(found - slots.data());
  // Backward shift: an entry after the hole moves into it unless its home lies cyclically in
  // (hole, at], where a probe for it would never pass the hole.
  for (size_t at = (hole + 1) & mask; slots[at]; at = (at + 1) & mask) {
    const size_t want = home(hash_of(slots[at]->ns(), slots[at]->key()));
    const bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
    if (stays) continue;
    slots[hole] = slots[at];
    hole = at;
  }
  slots[hole] = nullptr;
  --count;
  return out;
}

StoredVersionPtr KeyTable::get(const FullKey& key) const {
  const size_t hash = hash_of(key.ns, key.key);
  const Shard& s = shards_[index(hash)];
  std::shared_lock lock(s.mu);
  Entry** at = s.find(key.ns, key.key, hash);
  return at ? (*at)->record : nullptr;
}

std::optional<StoredVersionPtr> KeyTable::try_get(const FullKey& key) const {
  const size_t hash = hash_of(key.ns, key.key);
  const Shard& s = shards_[index(hash)];
  std::shared_lock lock(s.mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  Entry** at = s.find(key.ns, key.key, hash);
  return at ? (*at)->record : nullptr;
}

StoredVersionPtr KeyTable::exchange(const FullKey& key, StoredVersionPtr record) {
  const size_t hash = hash_of(key.ns, key.key);
  Shard& s = shards_[index(hash)];
  std::unique_lock lock(s.mu);
  if (Entry** at = s.find(key.ns, key.key, hash)) return std::exchange((*at)->record, std::move(record));
  s.add(Entry::make(key, std::move(record)), hash);
  return nullptr;
}

StoredVersionPtr KeyTable::take(const FullKey& key) {
  const size_t hash = hash_of(key.ns, key.key);
  Shard& s = shards_[index(hash)];
  std::unique_lock lock(s.mu);
  Entry** at = s.find(key.ns, key.key, hash);
  if (!at) return nullptr;
  Entry* e = s.remove(at);
  lock.unlock();
  StoredVersionPtr record = std::move(e->record);
  Entry::free(e);
  return record;
}

size_t KeyTable::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    n += shards_[i].count;
  }
  return n;
}

std::optional<size_t> KeyTable::try_size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    n += shards_[i].count;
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

}  // namespace vessik
