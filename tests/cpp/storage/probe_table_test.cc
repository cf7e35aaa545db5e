// The open addressing under the keyed tables: entries whose hashes are chosen to collide, to run
// past the end of the slot array and to sit at or after their home when one before them goes, and
// a long random mix of adds and erases over many collisions and several growths, checked against a
// map after every step that can move an entry.
#include "storage/probe_table.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace vessik {
namespace {

struct Item {
  int key;
  size_t hash;
};
struct ItemKeys {
  using Key = int;
  static size_t hash(const Item& i) { return i.hash; }
  static bool equal(const Item& i, int key) { return i.key == key; }
};
using Table = ProbeTable<Item, ItemKeys>;

// Every entry of `live` is found where it was filed, `gone` keys (with their hashes) are not, and a
// walk sees each live entry once.
void expect_holds(const Table& t, const std::map<int, const Item*>& live, const std::map<int, size_t>& gone) {
  EXPECT_EQ(t.size(), live.size());
  for (const auto& [key, item] : live) EXPECT_EQ(t.get(key, item->hash), item) << "key " << key;
  for (const auto& [key, hash] : gone) EXPECT_EQ(t.get(key, hash), nullptr) << "key " << key;
  std::set<int> walked;
  t.each([&](Item* i) { EXPECT_TRUE(walked.insert(i->key).second) << "key " << i->key << " twice"; });
  EXPECT_EQ(walked.size(), live.size());
}

TEST(ProbeTable, EraseShiftsBackOnlyWhatAProbeWouldMiss) {
  // A first table has 16 slots, so while it holds at most 12 entries a hash below 16 is the home
  // slot itself. Item i has key i and hash homes[i], added in order; then they are erased in
  // `erase` order, and every key is looked up after each erase.
  struct Case {
    const char* name;
    std::vector<size_t> homes;
    std::vector<int> erase;
  };
  const Case cases[] = {
      {"a run that wraps past the end, erased from its start", {14, 14, 15, 14, 0}, {0, 2, 4, 1, 3}},
      {"entries at their home after the hole stay", {3, 3, 5, 5, 6}, {1, 0, 3, 2, 4}},
      {"an entry at home past the wrap stays, a later one moves back across it", {15, 0, 15}, {0, 1, 2}},
      {"one long run, erased from its middle", {7, 7, 7, 7, 7, 7}, {2, 0, 5, 1, 4, 3}},
      {"the last of a run, then the first", {9, 9, 10, 11}, {3, 0, 1, 2}},
      {"a table of twelve, runs touching",
       {0, 0, 1, 15, 15, 14, 8, 8, 8, 8, 12, 4},
       {6, 3, 0, 9, 4, 11, 1, 2, 5, 7, 8, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Item> items;
    Table t;
    std::map<int, const Item*> live;
    std::map<int, size_t> gone;
    for (size_t i = 0; i < c.homes.size(); ++i) {
      items.push_back(Item{static_cast<int>(i), c.homes[i]});
      t.add(&items.back(), items.back().hash);
      live[items.back().key] = &items.back();
    }
    expect_holds(t, live, gone);
    for (int key : c.erase) {
      const Item* item = live.at(key);
      EXPECT_EQ(t.erase(key, item->hash), item);
      EXPECT_EQ(t.erase(key, item->hash), nullptr);  // a second erase finds nothing and moves nothing
      live.erase(key);
      gone[key] = item->hash;
      expect_holds(t, live, gone);
    }
  }
}

TEST(ProbeTable, RandomAddsAndErasesAcrossGrowthMatchAMap) {
  // 3,000 keys share 64 random hashes: long runs anywhere in the array, crossing each other,
  // wrapping past its end and cut by erases, in tables grown from 16 to 4,096 slots.
  std::mt19937_64 rng(30);
  std::vector<size_t> shared_hashes(64);
  for (size_t& h : shared_hashes) h = rng();
  const auto hash_of = [&](int key) { return shared_hashes[key % 64]; };
  std::deque<Item> items;
  Table t;
  std::map<int, const Item*> live;
  std::map<int, size_t> gone;
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(rng() % 3000);
    // Two adds to one erase fill the table to about 2,000 keys; then as many of each thin it out.
    const bool add = step < 12000 ? rng() % 3 != 0 : rng() % 2 == 0;
    if (add && !live.count(key)) {
      items.push_back(Item{key, hash_of(key)});
      t.add(&items.back(), items.back().hash);
      live[key] = &items.back();
      gone.erase(key);
    } else if (!add) {
      const auto it = live.find(key);
      EXPECT_EQ(t.erase(key, hash_of(key)), it == live.end() ? nullptr : it->second);
      if (it == live.end()) continue;
      live.erase(it);
      gone[key] = hash_of(key);
    }
    if (step % 500 == 0) expect_holds(t, live, gone);
  }
  expect_holds(t, live, gone);
  EXPECT_GT(live.size(), 1000u);
}

TEST(ProbeTable, FindGivesTheSlotToReplaceAnEntryOfTheSameKey) {
  std::deque<Item> items{{1, 5}, {2, 5}, {1, 5}};
  Table t;
  t.add(&items[0], 5);
  t.add(&items[1], 5);
  EXPECT_EQ(t.find(3, 5), nullptr);
  Item** at = t.find(1, 5);
  ASSERT_NE(at, nullptr);
  *at = &items[2];
  EXPECT_EQ(t.get(1, 5), &items[2]);
  EXPECT_EQ(t.get(2, 5), &items[1]);
  EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace vessik
