/*
 * Tests ShardedMap and ShardedSet: single-threaded key operations, whole-shard callbacks and
 * snapshots, a concurrent stress run on overlapping keys, and the non-blocking try forms. A thread
 * holding one shard's lock stops the try forms only when it holds the lock exclusively. Each shard
 * is reached by key and guarded by its own lock, which the callback forms hold for the whole
 * callback.
 */
#include "quorl/src/primitives/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorl {
namespace {

TEST(ShardedMap, SingleThreadOperations) {
  ShardedMap<std::string, int> m(5);  // rounded up to 8
  EXPECT_EQ(m.shard_count(), 8u);
  EXPECT_TRUE(m.insert("a", 1));
  // insert reports true only when the key was absent, and never overwrites; insert_or_assign
  // overwrites and reports false because the key already existed, so get then gives 3.
  EXPECT_FALSE(m.insert("a", 2));  // present: unchanged
  EXPECT_EQ(m.get("a"), 1);
  EXPECT_FALSE(m.insert_or_assign("a", 3));
  EXPECT_EQ(m.get(std::string_view("a")), 3);
  EXPECT_TRUE(m.try_emplace("b", 7));
  EXPECT_FALSE(m.try_emplace("b", 8));
  EXPECT_EQ(m.get("b"), 7);
  // update runs the callback only on a present key; for the absent "zz" it reports false and
  // creates nothing, which is why size is still 2 below.
  EXPECT_TRUE(m.update("b", [](int& v) { v += 1; }));
  EXPECT_FALSE(m.update("zz", [](int& v) { v += 1; }));
  EXPECT_EQ(m.get("b"), 8);
  EXPECT_EQ(m.get("missing"), std::nullopt);
  EXPECT_TRUE(m.contains("b"));
  EXPECT_EQ(m.size(), 2u);
  // take removes the entry and returns its value, so the second take and the erase find nothing.
  EXPECT_EQ(m.take("b"), 8);
  EXPECT_EQ(m.take("b"), std::nullopt);
  EXPECT_FALSE(m.erase("b"));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, ShardCallbacksAndSnapshots) {
  ShardedMap<int, int> m;
  for (int i = 0; i < 1000; ++i) m.insert(i, i * 2);
  // Read-modify-write of one entry under its shard lock, inserting when absent.
  int got = m.with_shard_write(5000, [](auto& shard) { return ++shard[5000]; });
  // shard[5000] default-constructs 0 for the absent key, so the pre-increment returns 1 and the
  // new entry stays, giving 1001 entries.
  EXPECT_EQ(got, 1);
  EXPECT_EQ(m.with_shard_read(7, [](const auto& shard) { return shard.at(7); }), 14);
  long sum = 0;
  m.for_each([&](const int&, const int& v) { sum += v; });
  // The values 0, 2, …, 1998 sum to 999 × 1000 = 999000, plus 1 from key 5000.
  EXPECT_EQ(sum, 999L * 1000 + 1);
  EXPECT_EQ(m.snapshot().size(), 1001u);
  EXPECT_EQ(m.keys().size(), 1001u);
  m.clear();
  EXPECT_EQ(m.size(), 0u);
}

TEST(ShardedSet, InsertContainsErase) {
  // With one shard every key shares a lock, and the set must still behave as with many shards.
  ShardedSet<std::string> s(1);
  EXPECT_TRUE(s.insert("x"));
  EXPECT_FALSE(s.insert("x"));
  EXPECT_TRUE(s.contains(std::string_view("x")));
  EXPECT_EQ(s.snapshot(), std::vector<std::string>{"x"});
  EXPECT_TRUE(s.erase("x"));
  EXPECT_FALSE(s.contains("x"));
}

// Threads race on overlapping keys: every counter increment must land exactly once, every
// insert-if-absent must have exactly one winner, and readers must never see a torn value.
TEST(ShardedMap, ConcurrentStress) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 512;
  constexpr int kRounds = 2000;
  ShardedMap<int, long> counters;
  ShardedSet<int> seen;
  std::atomic<int> first_inserts{0};
  std::atomic<bool> bad_read{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // 7 is coprime to 512, so each thread cycles through all 512 keys within its 2000 rounds,
        // and every key is hit by all threads.
        int key = (r * 7 + t) % kKeys;
        // The increment runs under the shard's write lock; a get followed by an insert_or_assign
        // could lose increments between threads.
        counters.with_shard_write(key, [&](auto& shard) { ++shard[key]; });
        if (seen.insert(key)) first_inserts.fetch_add(1);
        auto v = counters.get(key);
        // This thread has already incremented the key, so any later read must see at least 1.
        if (!v || *v <= 0) bad_read = true;
        if (r % 64 == 0) (void)counters.size();
      }
    });
  }
  for (auto& th : threads) th.join();
  long total = 0;
  counters.for_each([&](const int&, const long& v) { total += v; });
  // 8 threads × 2000 increments = 16000.
  EXPECT_EQ(total, long{kThreads} * kRounds);
  EXPECT_EQ(first_inserts.load(), static_cast<int>(seen.size()));
  EXPECT_EQ(counters.size(), seen.size());
  EXPECT_FALSE(bad_read.load());
}

// The try forms give what their waiting forms give, and none (having waited for nothing) while
// another thread holds a shard they need exclusively; a shared holder does not stop them.
TEST(ShardedMap, TryFormsAnswerOrGiveWayToAWriter) {
  ShardedMap<int, int> m(4);
  for (int i = 0; i < 100; ++i) m.insert(i, i);
  auto walk_all = [&] {
    int sum = 0;
    // A false result means some shard could not be locked, so the partial sum is discarded.
    const bool whole = m.try_for_each([&](const int&, const int& v) { sum += v; });
    return whole ? std::optional<int>(sum) : std::nullopt;
  };
  auto read_shard_of_7 = [&] {
    std::optional<int> seen;
    const bool read = m.try_with_shard_read(7, [&](const auto& shard) { seen = shard.at(7); });
    EXPECT_EQ(read, seen.has_value());
    return seen;
  };
  // The outer optional says whether the lock was obtained; the inner one is the lookup, so absent
  // key 1000 gives an engaged outer around an empty inner.
  EXPECT_EQ(m.try_get(7), std::optional<std::optional<int>>(7));
  EXPECT_EQ(m.try_get(1000), std::optional<std::optional<int>>(std::optional<int>()));
  EXPECT_EQ(m.try_size(), std::optional<size_t>(100));
  EXPECT_EQ(walk_all(), std::optional<int>(4950));

  for (const bool exclusive : {true, false}) {
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
      auto hold = [&](const auto&) {
        held.set_value();
        released.wait_for(std::chrono::seconds(10));
      };
      if (exclusive) {
        m.with_shard_write(7, hold);
      } else {
        m.with_shard_read(7, hold);
      }
    });
    // Waiting for held guarantees the lock is taken before the try calls run; otherwise they could
    // succeed before the holder locks.
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (exclusive) {
      // try_size and the walk need every shard, so the single held shard of key 7 is enough to
      // make them give none.
      EXPECT_EQ(m.try_get(7), std::nullopt);
      EXPECT_EQ(m.try_size(), std::nullopt);
      EXPECT_EQ(walk_all(), std::nullopt);
      EXPECT_EQ(read_shard_of_7(), std::nullopt);
    } else {
      EXPECT_EQ(m.try_get(7), std::optional<std::optional<int>>(7));
      EXPECT_EQ(m.try_size(), std::optional<size_t>(100));
      EXPECT_EQ(walk_all(), std::optional<int>(4950));
      EXPECT_EQ(read_shard_of_7(), std::optional<int>(7));
    }
    // Releasing before join ends the holder's wait at once instead of after the 10-second bound.
    release.set_value();
    holder.join();
  }
}

}  // namespace
}  // namespace quorl
