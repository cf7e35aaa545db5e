// ProbeTable: the open addressing under the store's keyed tables (KeyTable, SharedById). A slot is a
// pointer to an entry the owner allocated, null when free, so an entry costs one pointer here and
// nothing else; the table never frees an entry. Linear probing from the key's home slot, at most
// three quarters full, and removal by backward shift, so a probe runs until the first free slot and
// no slot is ever marked deleted.
// `Keys` names the key: `Keys::Key`, `Keys::hash(const E&)` (the hash of the entry's key, the same
// one the callers pass for that key) and `Keys::equal(const E&, const Key&)`.
// Not synchronised: the owner holds its lock around every call, exclusively for the changes.
// The other open addressing tables (SlotIndex, the causal graph's shard table, PlaceNumbers) hold
// slot numbers or the keys themselves, not pointers; each says beside it why it is its own.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vessik {

template <class E, class Keys>
class ProbeTable {
 public:
  using Key = typename Keys::Key;

  // The entry filed under `key`; null when none.
  E* get(const Key& key, size_t hash) const {
    E* const* at = slot_of(key, hash);
    return at ? *at : nullptr;
  }
  // The slot holding the entry of `key`, for replacing it by another entry of the same key; null
  // when none. Valid until the next add or erase.
  E** find(const Key& key, size_t hash) { return const_cast<E**>(slot_of(key, hash)); }
  // REQUIRES: no entry of e's key yet; `hash` is Keys::hash(*e).
  void add(E* e, size_t hash) {
    assert(hash == Keys::hash(*e));
    if (4 * (count_ + 1) > 3 * slots_.size()) grow();
    place(e, hash);
    ++count_;
  }
  // Takes the entry of `key` out and gives it back (null when none); the caller frees it.
  E* erase(const Key& key, size_t hash) {
    E** at = find(key, hash);
    return at ? remove(at) : nullptr;
  }

  // Where the entry of `key` sits, for visiting a few entries in the order `each` visits them; none
  // when there is none. `key` is anything Keys::equal compares with an entry. Valid until the next
  // add or erase.
  template <class K>
  std::optional<std::pair<size_t, const E*>> locate(const K& key, size_t hash) const {
    E* const* at = slot_of(key, hash);
    if (!at) return std::nullopt;
    return std::pair<size_t, const E*>{static_cast<size_t>(at - slots_.data()), *at};
  }

  size_t size() const { return count_; }
  // fn(E*) for every entry, in slot order.
  template <class F>
  void each(F&& fn) const {
    each(fn, [](const E*) {});
  }
  // The same for a walk that reads what its entries point to: the entries lie anywhere in memory,
  // so each one is fetched some slots before fn reaches it, and `ahead(e)` (which may prefetch
  // what e points to) is called on it half-way there. Such a walk waits on memory for several
  // entries at once rather than for one after another.
  template <class F, class A>
  void each(F&& fn, A&& ahead) const {
    const size_t n = slots_.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n && slots_[i + 2 * kAhead]) __builtin_prefetch(slots_[i + 2 * kAhead]);
      if (i + kAhead < n && slots_[i + kAhead]) ahead(slots_[i + kAhead]);
      if (E* e = slots_[i]) fn(e);
    }
  }

 private:
  size_t home(size_t hash) const { return (hash ^ (hash >> 32)) & (slots_.size() - 1); }

  template <class K>
  E* const* slot_of(const K& key, size_t hash) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(hash); slots_[at]; at = (at + 1) & mask) {
      if (Keys::equal(*slots_[at], key)) return &slots_[at];
    }
    return nullptr;
  }

  void place(E* e, size_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t at = home(hash);
    while (slots_[at]) at = (at + 1) & mask;
    slots_[at] = e;
  }

  void grow() {
    std::vector<E*> old = std::exchange(slots_, std::vector<E*>(std::max<size_t>(16, 2 * slots_.size())));
    for (E* e : old) {
      if (e) place(e, Keys::hash(*e));
    }
  }

  E* remove(E** found) {
    E* out = *found;
    const size_t mask = slots_.size() - 1;
    size_t hole = static_cast<size_t>(found - slots_.data());
    // An entry after the hole moves into it unless its home lies cyclically in (hole, at], where a
    // probe for it starts past the hole and so never needs it filled.
    for (size_t at = (hole + 1) & mask; slots_[at]; at = (at + 1) & mask) {
      const size_t want = home(Keys::hash(*slots_[at]));
      const bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
      if (stays) continue;
      slots_[hole] = slots_[at];
      hole = at;
    }
    slots_[hole] = nullptr;
    --count_;
    return out;
  }

  static constexpr size_t kAhead = 8;  // slots

  std::vector<E*> slots_;  // a power of two in size, or empty
  size_t count_ = 0;
};

}  // namespace vessik
