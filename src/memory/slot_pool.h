// The tiers' tables without a heap allocation per entry: a SlotPool keeps entries in one vector,
// numbered by slot (a freed slot is reused, so numbers stay put while the entry lives and can link
// entries into lists), and a SlotIndex finds a slot by hash: open addressing over slot numbers,
// linear probing, deletion by backward shift, at most half full. unlink_slot and link_slot_after
// keep a pool's entries in an ordered list by slot number. None of them locks; the owner does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace vessik {

inline constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

template <class T>
class SlotPool {
 public:
  // A slot holding `value`; a freed one when there is one.
  uint32_t add(T value) {
    if (!free_.empty()) {
      const uint32_t slot = free_.back();
      free_.pop_back();
      items_[slot] = std::move(value);
      return slot;
    }
    items_.push_back(std::move(value));
    return static_cast<uint32_t>(items_.size() - 1);
  }
  // The slot's entry, moved out; the slot is free again and holds a default entry.
  T take(uint32_t slot) {
    T out = std::move(items_[slot]);
    items_[slot] = T{};
    free_.push_back(slot);
    return out;
  }
  T& operator[](uint32_t slot) { return items_[slot]; }
  const T& operator[](uint32_t slot) const { return items_[slot]; }
  size_t size() const { return items_.size() - free_.size(); }

 private:
  std::vector<T> items_;
  std::vector<uint32_t> free_;
};

// A list through a pool's entries: each entry's `newer` and `older` name its neighbours by slot,
// kNoSlot past either end, and the owner keeps the two ends.
template <class T>
void unlink_slot(SlotPool<T>& pool, uint32_t& newest, uint32_t& oldest, uint32_t slot) {
  T& e = pool[slot];
  (e.newer == kNoSlot ? newest : pool[e.newer].older) = e.older;
  (e.older == kNoSlot ? oldest : pool[e.older].newer) = e.newer;
  e.newer = e.older = kNoSlot;
}
// Links the unlinked `slot` in just newer than `before`; at the oldest end when `before` is kNoSlot.
template <class T>
void link_slot_after(SlotPool<T>& pool, uint32_t& newest, uint32_t& oldest, uint32_t slot, uint32_t before) {
  T& e = pool[slot];
  e.older = before;
  e.newer = before == kNoSlot ? oldest : pool[before].newer;
  (e.older == kNoSlot ? oldest : pool[e.older].newer) = slot;
  (e.newer == kNoSlot ? newest : pool[e.newer].older) = slot;
}

// Not ProbeTable: a cell keeps 32 bits of the hash beside a 4-byte slot number, so a probe passes
// other keys without reading their pool entries (a cache miss each), where ProbeTable must.
class SlotIndex {
 public:
  // The slot whose entry `is(slot)` accepts among those filed under `hash`; kNoSlot when none.
  template <class Is>
  uint32_t find(size_t hash, Is&& is) const {
    if (cells_.empty()) return kNoSlot;
    const uint32_t tag = tag_of(hash);
    for (size_t i = tag & mask(); cells_[i].slot != kNoSlot; i = (i + 1) & mask()) {
      if (cells_[i].tag == tag && is(cells_[i].slot)) return cells_[i].slot;
    }
    return kNoSlot;
  }
  // Files `slot` under `hash`; the caller knows no entry equal to it is filed.
  void insert(size_t hash, uint32_t slot) {
    if ((used_ + 1) * 2 > cells_.size()) grow();
    place(tag_of(hash), slot);
    ++used_;
  }
  // Unfiles `slot` (filed under `hash`); false when it was not filed.
  bool erase(size_t hash, uint32_t slot) {
    if (cells_.empty()) return false;
    const uint32_t tag = tag_of(hash);
    size_t i = tag & mask();
    for (; cells_[i].slot != slot; i = (i + 1) & mask()) {
      if (cells_[i].slot == kNoSlot) return false;
    }
    // Backward shift: every later cell of the run that may move nearer its home moves into the gap.
    for (size_t j = (i + 1) & mask(); cells_[j].slot != kNoSlot; j = (j + 1) & mask()) {
      const size_t home = cells_[j].tag & mask();
      if (((j - home) & mask()) >= ((j - i) & mask())) {
        cells_[i] = cells_[j];
        i = j;
      }
    }
    cells_[i] = Cell{};
    --used_;
    return true;
  }
  size_t size() const { return used_; }

 private:
  struct Cell {
    uint32_t tag = 0;  // the hash, mixed; its low bits are the home cell
    uint32_t slot = kNoSlot;
  };
  static uint32_t tag_of(size_t hash) {
    return static_cast<uint32_t>((static_cast<uint64_t>(hash) * 0x9e3779b97f4a7c15ULL) >> 32);
  }
  size_t mask() const { return cells_.size() - 1; }
  void place(uint32_t tag, uint32_t slot) {
    size_t i = tag & mask();
    while (cells_[i].slot != kNoSlot) i = (i + 1) & mask();
    cells_[i] = Cell{tag, slot};
  }
  void grow() {
    std::vector<Cell> old = std::exchange(cells_, std::vector<Cell>(cells_.empty() ? 16 : cells_.size() * 2));
    for (const Cell& c : old)
      if (c.slot != kNoSlot) place(c.tag, c.slot);
  }

  std::vector<Cell> cells_;
  size_t used_ = 0;
};

// The slot of `pool` filed in `index` under `hash` whose entry holds `hash` and, in its member
// `Field`, `key`; kNoSlot when none.
template <auto Field, class T, class K>
uint32_t find_slot(const SlotIndex& index, const SlotPool<T>& pool, const K& key, size_t hash) {
  return index.find(hash, [&](uint32_t slot) {
    const T& e = pool[slot];
    return e.hash == hash && e.*Field == key;
  });
}

}  // namespace vessik
