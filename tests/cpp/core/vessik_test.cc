// The database object: openings, lock file, put/get/delete, the tiered read against writes that
// bypass the hot tier, one key's order under concurrent writers, failed appends, crash safety and
// replay of a damaged log.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/vessik.h"
#include "persistence/value_store.h"
#include "persistence/wal_writer.h"
#include "quorl/src/primitives/canonical_json.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "support/test_support.h"
#include "support/vessik_access.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;

VessikConfig quiet_config() {
  VessikConfig config;
  config.background_enabled = false;
  return config;
}

using testing::read_file;
using testing::StderrCapture;

fs::path scratch(const std::string& name) { return testing::scratch_dir(name); }

std::shared_ptr<Vessik> open_at(const fs::path& dir) {
  auto db = runtime::run_sync(Vessik::open_with_persistence(dir.string(), quiet_config()));
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().display());
  return db.ok() ? *db : nullptr;
}

Json get_value(Vessik& db, const std::string& ns, const std::string& key) {
  auto v = runtime::run_sync(db.lookup_tiered(ns, key));
  if (!v) return Json("<" + v.error().display() + ">");
  return *v->value;
}

// put_value_now waited for on this thread (or put_value, when the key's stripe is busy), so a test
// can run over both forms of the put.
Result<VersionedValue> put_now(Vessik& db, const std::string& ns, const std::string& key, Json value) {
  auto done = std::make_shared<std::promise<Result<VersionedValue>>>();
  auto told = std::make_shared<std::atomic<int>>(0);
  auto result = done->get_future();
  const bool begun = db.put_value_now(ns, key, value, [done, told](Result<VersionedValue> r, std::exception_ptr fault) {
    // Told exactly once.
    if (told->fetch_add(1) != 0) return;
    if (fault)
      done->set_exception(fault);
    else
      done->set_value(std::move(r));
  });
  if (!begun) return runtime::run_sync(db.put_value(ns, key, std::move(value)));
  auto stored = testing::get_within(result);
  EXPECT_EQ(told->load(), 1);
  return stored;
}

using PutForm = Result<VersionedValue> (*)(Vessik&, const std::string&, const std::string&, Json);
Result<VersionedValue> put_awaited(Vessik& db, const std::string& ns, const std::string& key, Json value) {
  return runtime::run_sync(db.put_value(ns, key, std::move(value)));
}
constexpr std::array<std::pair<const char*, PutForm>, 2> kPutForms{{{"awaited", &put_awaited}, {"now", &put_now}}};

TEST(Open, InMemoryPutGetDelete) {
  auto db = runtime::run_sync(Vessik::open_in_memory(quiet_config()));
  EXPECT_FALSE(db->db_path());
  EXPECT_EQ(db->config().hot_capacity, 1000u);

  auto first = runtime::run_sync(db->put_value("ns", "k", Json{{"a", 1}}));
  ASSERT_TRUE(first.ok());
  auto second = runtime::run_sync(db->put_value("ns", "k", Json{{"a", 1}}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->distinction_id, second->distinction_id);
  EXPECT_NE(first->write_id, second->write_id);
  EXPECT_EQ(second->previous_version, first->write_id);
  EXPECT_EQ(get_value(*db, "ns", "k"), (Json{{"a", 1}}));

  ASSERT_TRUE(runtime::run_sync(db->delete_key("ns", "k")).ok());
  EXPECT_EQ(get_value(*db, "ns", "k"), Json(nullptr));
  // A delete of a key never written still stores a null version.
  ASSERT_TRUE(runtime::run_sync(db->delete_key("ns", "never")).ok());
  EXPECT_EQ(get_value(*db, "ns", "never"), Json(nullptr));

  auto missing = runtime::run_sync(db->lookup_tiered("ns", "absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), DatabaseError::Kind::kKeyNotFound);
}

TEST(Open, ReopenAfterReleaseRestoresDataAndLockCycles) {
  fs::path dir = scratch("reopen") / "nested" / "db";
  {
    auto db = open_at(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->db_path()->string(), dir.string());
    EXPECT_EQ(read_file(dir / ".lock"), "RUNNING");
    ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "a", Json(1))).ok());
    ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "a", Json(2))).ok());
    ASSERT_TRUE(runtime::run_sync(db->delete_key("ns", "gone")).ok());
    std::vector<BatchItem> batch{{"ns", "b", Json("x")}, {"other", "c", Json::array({1, 2})}, {"ns", "b", Json("y")}};
    auto stored = runtime::run_sync(db->put_batch(std::move(batch)));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->size(), 3u);
  }
  EXPECT_EQ(read_file(dir / ".lock"), "CLEAN");

  auto db = open_at(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(read_file(dir / ".lock"), "RUNNING");
  EXPECT_EQ(get_value(*db, "ns", "a"), Json(2));
  EXPECT_EQ(get_value(*db, "ns", "gone"), Json(nullptr));
  EXPECT_EQ(get_value(*db, "ns", "b"), Json("y"));
  EXPECT_EQ(get_value(*db, "other", "c"), Json::array({1, 2}));
  auto history = VessikTestAccess::storage(*db)->storage_history("ns", "a");
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].value, Json(1));
  db.reset();
  fs::remove_all(dir.parent_path().parent_path());
}

TEST(Open, RefusalsCarryTheirTexts) {
  fs::path dir = scratch("refuse");
  auto db = open_at(dir);
  ASSERT_TRUE(db);
  // Held by this process: refused, and the file is left as it was.
  auto second = runtime::run_sync(Vessik::open_with_persistence(dir.string(), quiet_config()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(),
            "Storage error: Database is already running (lock file exists). If this is incorrect, remove the lock "
            "file manually.");
  EXPECT_EQ(read_file(dir / ".lock"), "RUNNING");

  // A regular file where the directory should be.
  fs::path file = dir / "plain";
  std::ofstream(file) << "x";
  auto over_file = runtime::run_sync(Vessik::open_with_persistence(file.string(), quiet_config()));
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().kind(), DatabaseError::Kind::kStorageFailure);
  EXPECT_EQ(over_file.error().text().rfind("Failed to create db directory: ", 0), 0u) << over_file.error().text();

  auto with_nul =
      runtime::run_sync(Vessik::open_with_persistence(dir.string() + std::string("\0x", 2), quiet_config()));
  ASSERT_FALSE(with_nul.ok());
  EXPECT_EQ(with_nul.error().kind(), DatabaseError::Kind::kStorageFailure);
  db.reset();
  fs::remove_all(dir);
}

// Writes that bypass the hot tier must never let a cached version answer for the key.
TEST(TieredRead, HotEntryNeverHidesAStoreOnlyWrite) {
  auto db = runtime::run_sync(Vessik::open_in_memory(quiet_config()));
  ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "k", Json("old"))).ok());
  EXPECT_EQ(get_value(*db, "ns", "k"), Json("old"));  // now cached in the hot tier

  ASSERT_TRUE(db->put_batch_in_ns("ns", {{"k", Json("batch")}}).ok());
  EXPECT_EQ(get_value(*db, "ns", "k"), Json("batch"));

  auto remote = VessikTestAccess::storage(*db)->apply_remote_write("ns", "k", Json("peer"), VectorClock{{{"peer", 5}}});
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(get_value(*db, "ns", "k"), *VessikTestAccess::storage(*db)->storage_get("ns", "k")->value);

  EXPECT_TRUE(VessikTestAccess::storage(*db)->create_tombstone("ns", "k", VectorClock{{{"peer", 9}}}, "peer"));
  auto gone = runtime::run_sync(db->lookup_tiered("ns", "k"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), DatabaseError::Kind::kKeyNotFound);

  // After a correction the hot tier holds the store's version again.
  ASSERT_TRUE(db->put_batch_in_ns("ns", {{"k", Json("again")}}).ok());
  EXPECT_EQ(get_value(*db, "ns", "k"), Json("again"));
  auto cached = hot_get(*VessikTestAccess::hot(*db), FullKey{"ns", "k"});
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached->value, Json("again"));
}

// Many writers of one key: the hot tier and, after reopening, the log both end on the version the
// store made current last.
TEST(WriteOrder, ConcurrentWritersOfOneKeyKeepStoreLogAndHotInStep) {
  fs::path dir = scratch("order");
  std::string last_write_id;
  {
    auto db = open_at(dir);
    ASSERT_TRUE(db);
    constexpr int kWriters = 16, kEach = 20;
    std::atomic<int> failures{0};
    std::vector<std::future<void>> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(std::async(std::launch::async, [&, w] {
        for (int i = 0; i < kEach; ++i) {
          if (!kPutForms[w % 2].second(*db, "ns", "hot", Json{w, i}).ok()) ++failures;
          if (i % 5 == 0) (void)runtime::run_sync(db->lookup_tiered("ns", "hot"));
        }
      }));
    }
    for (auto& f : writers) testing::get_within(f);
    EXPECT_EQ(failures.load(), 0);
    auto current = VessikTestAccess::storage(*db)->storage_get("ns", "hot");
    ASSERT_TRUE(current.ok());
    last_write_id = current->write_id;
    auto cached = hot_get(*VessikTestAccess::hot(*db), FullKey{"ns", "hot"});
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->write_id, last_write_id);
  }
  auto db = open_at(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(VessikTestAccess::storage(*db)->storage_get("ns", "hot")->write_id, last_write_id);
  EXPECT_EQ(VessikTestAccess::storage(*db)->storage_history("ns", "hot")->size(), 16u * 20u);
  db.reset();
  fs::remove_all(dir);
}

// Batches big enough to fold on the pool: each item gets the distinction id a single put of its
// value gets, a key repeated in a batch chains in batch order, and batches racing single puts of
// the same keys leave store, hot tier and log (after reopening) on the same current versions.
TEST(WriteOrder, FoldedBatchesRacingPutsKeepStoreLogAndHotInStep) {
  fs::path dir = scratch("batch_order");
  constexpr int kKeys = 40, kThreads = 6, kRounds = 4;
  std::vector<std::string> current_ids(kKeys);
  {
    auto db = open_at(dir);
    ASSERT_TRUE(db);
    std::vector<BatchItem> first;
    for (int i = 0; i < 3 * kKeys; ++i) first.push_back({"ns", "k" + std::to_string(i % kKeys), Json{{"v", i}}});
    auto stored = runtime::run_sync(db->put_batch(first));
    ASSERT_TRUE(stored.ok());
    for (int i = 0; i < 3 * kKeys; ++i) {
      EXPECT_EQ((*stored)[i].distinction_id, VessikTestAccess::storage(*db)->fold_value(Json{{"v", i}})) << i;
      if (i >= kKeys) {
        EXPECT_EQ((*stored)[i].previous_version, (*stored)[i - kKeys].write_id) << i;
      }
    }
    auto single = runtime::run_sync(db->put_value("ns", "single", Json{{"v", 7}}));
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->distinction_id, (*stored)[7].distinction_id);

    std::atomic<int> failures{0};
    std::vector<std::future<void>> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.push_back(std::async(std::launch::async, [&, t] {
        for (int r = 0; r < kRounds; ++r) {
          if (t % 2 == 0) {
            std::vector<BatchItem> batch;
            for (int i = 0; i < 2 * kKeys; ++i)
              batch.push_back({"ns", "k" + std::to_string((i * 7 + t) % kKeys), Json{t, r, i}});
            if (!runtime::run_sync(db->put_batch(std::move(batch))).ok()) ++failures;
          } else {
            for (int i = 0; i < kKeys; i += 3)
              if (!kPutForms[(t / 2 + i) % 2].second(*db, "ns", "k" + std::to_string(i), Json{t, r, i}).ok())
                ++failures;
          }
          (void)runtime::run_sync(db->lookup_tiered("ns", "k" + std::to_string(r)));
        }
      }));
    }
    for (auto& f : writers) testing::get_within(f);
    EXPECT_EQ(failures.load(), 0);
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(k);
      current_ids[k] = VessikTestAccess::storage(*db)->storage_get("ns", key)->write_id;
      if (auto cached = hot_get(*VessikTestAccess::hot(*db), FullKey{"ns", key})) {
        EXPECT_EQ(cached->write_id, current_ids[k]) << key;
      }
    }
  }
  auto db = open_at(dir);
  ASSERT_TRUE(db);
  for (int k = 0; k < kKeys; ++k)
    EXPECT_EQ(VessikTestAccess::storage(*db)->storage_get("ns", "k" + std::to_string(k))->write_id, current_ids[k])
        << k;
  db.reset();
  fs::remove_all(dir);
}

// A batch of several commit runs, its contents repeated and its keys recurring across runs, stores
// what the same items put one by one store: each value's distinction id, timestamps increasing in
// item order, and each key chained through its items in batch order. (Few keys: the batch holds
// one lock per key's stripe, and the thread sanitizer tracks at most 64 locks held at once.)
// A batch bigger than the hot tier puts there only the items the tier keeps: it ends holding what
// puts one by one leave (the last `capacity` distinct keys, at their last versions). Every value
// comes back as put, whether the batch kept its trees for its results or freed them once folded,
// and whether its text reads back or the value is kept as a tree (nested past the reader's bound,
// not UTF-8).
TEST(WriteOrder, ABigBatchLeavesTheHotTierAsPutsOneByOneAndItsValuesComeBack) {
  constexpr int kCapacity = 8, kItems = 300, kKeys = 40;
  VessikConfig config = quiet_config();
  config.hot_capacity = kCapacity;
  Json deep = Json::array();
  for (int i = 0; i < 300; ++i) deep = Json::array({std::move(deep)});
  auto value = [&](int i) {
    if (i % 50 == 3) return Json::array({i, deep});
    if (i % 50 == 4) return Json(std::string("not utf-8: \xff ") + std::to_string(i));
    return Json{{"i", i}};
  };
  auto key = [](int i) { return "k" + std::to_string(i * 7 % kKeys); };
  for (const bool results : {true, false}) {
    SCOPED_TRACE(results ? "with results" : "count only");
    auto batch_db = runtime::run_sync(Vessik::open_in_memory(config));
    auto single_db = runtime::run_sync(Vessik::open_in_memory(config));
    auto batch = batch_db->begin_batch(kItems, results);
    for (int i = 0; i < kItems; ++i) batch->add("ns", key(i), value(i));
    batch->finish();
    if (results) {
      auto stored = runtime::run_sync(batch_db->put_batch(batch));
      ASSERT_TRUE(stored.ok());
      ASSERT_EQ(stored->size(), static_cast<size_t>(kItems));
      for (int i = 0; i < kItems; ++i) {
        EXPECT_EQ(quorl::canonical_json(*(*stored)[i].value), quorl::canonical_json(value(i))) << i;
      }
    } else {
      auto count = runtime::run_sync(batch_db->put_batch_count(batch));
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, static_cast<size_t>(kItems));
    }
    std::map<std::string, int> last;
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(runtime::run_sync(single_db->put_value("ns", key(i), value(i))).ok());
      last[key(i)] = i;
    }
    int cached = 0;
    for (const auto& [k, i] : last) {
      auto in_batch_db = hot_get(*VessikTestAccess::hot(*batch_db), FullKey{"ns", k});
      auto in_single_db = hot_get(*VessikTestAccess::hot(*single_db), FullKey{"ns", k});
      ASSERT_EQ(in_batch_db.has_value(), in_single_db.has_value()) << k;
      if (!in_batch_db) continue;
      ++cached;
      EXPECT_EQ(quorl::canonical_json(*in_batch_db->value), quorl::canonical_json(value(i))) << k;
    }
    EXPECT_EQ(cached, kCapacity);
    for (const auto& [k, i] : last) {
      EXPECT_EQ(quorl::canonical_json(get_value(*batch_db, "ns", k)), quorl::canonical_json(value(i))) << k;
    }
  }
}

TEST(WriteOrder, ABatchOfManyRunsWithRepeatedContentsMatchesPutsOneByOne) {
  constexpr int kItems = 2600, kKeys = 48, kContents = 41;
  auto item = [](int i) { return BatchItem{"ns", "k" + std::to_string(i % kKeys), Json{{"c", i % kContents}}}; };
  auto batch_db = runtime::run_sync(Vessik::open_in_memory(quiet_config()));
  auto single_db = runtime::run_sync(Vessik::open_in_memory(quiet_config()));
  auto before = runtime::run_sync(batch_db->put_value("ns", "k5", Json("before")));
  ASSERT_TRUE(before.ok());
  std::vector<BatchItem> batch;
  for (int i = 0; i < kItems; ++i) batch.push_back(item(i));
  auto stored = runtime::run_sync(batch_db->put_batch(std::move(batch)));
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), static_cast<size_t>(kItems));
  std::map<std::string, std::string> last_write{{"k5", before->write_id}};
  for (int i = 0; i < kItems; ++i) {
    const VersionedValue& v = (*stored)[i];
    auto one = runtime::run_sync(single_db->put_value("ns", "k" + std::to_string(i % kKeys), item(i).value));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(v.distinction_id, one->distinction_id) << i;
    EXPECT_EQ(v.write_id, make_write_id(v.distinction_id, v.timestamp)) << i;
    if (i > 0) {
      EXPECT_LT((*stored)[i - 1].timestamp, v.timestamp) << i;
    }
    const std::string key = "k" + std::to_string(i % kKeys);
    auto previous = last_write.find(key);
    EXPECT_EQ(v.previous_version, previous == last_write.end() ? std::nullopt : std::optional(previous->second)) << i;
    last_write[key] = v.write_id;
  }
  for (const auto& [key, write_id] : last_write) {
    EXPECT_EQ(VessikTestAccess::storage(*batch_db)->storage_get("ns", key)->write_id, write_id) << key;
  }
}

// put_value_now folds only a short value on the caller's thread; a longer one (by its text, by its
// many small parts or by its depth) is declined untouched, and put_value folds it elsewhere into
// the same version a fold here would give, which reads back after reopening.
TEST(Put, OnlyAShortValueIsFoldedOnTheCallersThread) {
  Json deep = Json::array();
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  Json many_members = Json::object();
  for (int i = 0; i < 200; ++i) many_members["m" + std::to_string(i)] = i;
  struct Case {
    const char* name;
    Json value;
    bool begun;
  };
  const Case cases[] = {
      {"short", Json{{"name", "alice"}, {"tags", {1, 2.5, true, nullptr}}}, true},
      {"just short", Json(std::string(Vessik::kFoldOnCallerBytes - 2, 'x')), true},
      {"long text", Json(std::string(Vessik::kFoldOnCallerBytes - 1, 'x')), false},
      {"many small items", Json(std::vector<int>(200, 7)), false},
      {"many members", many_members, false},
      {"deep", deep, false},
  };
  fs::path dir = scratch("fold_on_caller");
  auto db = open_at(dir);
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = c.value;
    std::promise<Result<VersionedValue>> told;
    auto stored = told.get_future();
    const bool begun = db->put_value_now(
        "ns", c.name, value, [&told](Result<VersionedValue> r, std::exception_ptr) { told.set_value(std::move(r)); });
    EXPECT_EQ(begun, c.begun);
    if (!begun) {
      EXPECT_EQ(value, c.value);
      told.set_value(runtime::run_sync(db->put_value("ns", c.name, std::move(value))));
    }
    auto version = testing::get_within(stored);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(version->distinction_id, VessikTestAccess::storage(*db)->fold_value(c.value));
  }
  db.reset();
  db = open_at(dir);
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    // Nested deeper than the log's reader takes: only the bridge's conversion keeps such a value out.
    if (c.name != std::string_view("deep")) {
      EXPECT_EQ(get_value(*db, "ns", c.name), c.value) << c.name;
    }
  }
  db.reset();
  fs::remove_all(dir);
}

// A write that failed to become durable is rolled back before its caller hears of it: no reader
// sees it, no later version builds on it, and later writes are refused until the database is
// reopened.
TEST(Put, FailedAppendIsRolledBackAndLaterWritesAreRefusedUntilReopened) {
  for (const auto& [form, put] : kPutForms) {
    SCOPED_TRACE(form);
    fs::path dir = scratch(std::string("append_fails_") + form);
    auto db = open_at(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "k", Json("durable"))).ok());
    // A link that leads nowhere where the value files' directory belongs (never cleared: it may be
    // an operator's disk not there yet) makes every new value fail.
    fs::rename(dir / "values", dir / "values.saved");
    fs::create_symlink(dir / "nowhere", dir / "values");
    auto lost = put(*db, "ns", "k", Json("lost"));
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().kind(), DatabaseError::Kind::kStorageFailure);
    EXPECT_EQ(get_value(*db, "ns", "k"), Json("durable"));
    auto history = VessikTestAccess::storage(*db)->storage_history("ns", "k");
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->front().value, Json("durable"));

    const std::string refused =
        "Storage error: Writes are refused until the database is reopened: an earlier write could not be made durable";
    auto later = put(*db, "ns", "new", Json("x"));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().display(), refused);
    auto batch = runtime::run_sync(db->put_batch({{"ns", "b", Json("w")}, {"ns", "k", Json("w")}}));
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().display(), refused);
    EXPECT_FALSE(runtime::run_sync(db->lookup_tiered("ns", "new")).ok());
    EXPECT_FALSE(runtime::run_sync(db->lookup_tiered("ns", "b")).ok());
    EXPECT_EQ(get_value(*db, "ns", "k"), Json("durable"));

    db.reset();
    fs::remove(dir / "values");
    fs::rename(dir / "values.saved", dir / "values");
    db = open_at(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(put(*db, "ns", "k", Json("after")).ok());
    history = VessikTestAccess::storage(*db)->storage_history("ns", "k");
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ(history->front().value, Json("durable"));
    EXPECT_EQ(history->back().value, Json("after"));
    db.reset();
    fs::remove_all(dir);
  }
}

class CountingNode : public ClusterNode {
 public:
  using ClusterNode::ClusterNode;
  void broadcast_write(const FullKey& key, const VersionedValue&) override {
    std::lock_guard lock(mu_);
    keys_.push_back(key.key);
    cv_.notify_all();
  }
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return keys_.size() >= n; });
    return keys_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> keys_;
};

TEST(Put, EveryLoggedWriteIsHandedToAnAttachedNodeStoreOnlyWritesAreNot) {
  auto db = runtime::run_sync(Vessik::open_in_memory(quiet_config()));
  auto node = std::make_shared<CountingNode>(VessikTestAccess::storage(*db), VessikTestAccess::engine(*db));
  db->set_cluster(node);
  ASSERT_TRUE(db->put_batch_in_ns("ns", {{"quiet", Json(0)}}).ok());
  ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "one", Json(1))).ok());
  ASSERT_TRUE(runtime::run_sync(db->delete_key("ns", "two")).ok());
  ASSERT_TRUE(runtime::run_sync(db->put_batch({{"ns", "three", Json(3)}, {"ns", "four", Json(4)}})).ok());
  auto keys = node->wait_for(4);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"four", "one", "three", "two"}));
}

TEST(Lifecycle, ReleaseEndsThePeriodicTasks) {
  VessikConfig config;
  config.idle_scan_interval = std::chrono::milliseconds(1);
  config.demotion_interval = std::chrono::milliseconds(1);
  config.snapshot_interval = std::chrono::milliseconds(1);
  auto db = runtime::run_sync(Vessik::open_in_memory(config));
  std::weak_ptr<HotTier> hot = VessikTestAccess::hot(*db);
  std::weak_ptr<DeepTier> deep = VessikTestAccess::deep(*db);
  db.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!hot.expired() || !deep.expired()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(hot.expired());
  EXPECT_TRUE(deep.expired());
}

// ---- replay of a damaged log --------------------------------------------------------------------

TEST(Replay, TornTailAndGarbageLineAreWarnedAboutAndLaterWritesSurvive) {
  fs::path dir = scratch("damaged");
  {
    auto db = open_at(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "a", Json(1))).ok());
  }
  fs::path segment = dir / "wal" / "000001.wal";
  {
    std::ofstream out(segment, std::ios::app | std::ios::binary);
    out << "this is not a log entry\n{\"seq\":99,\"namespace\":\"ns\",\"ke";  // a torn tail, no line feed
  }
  std::string warnings;
  {
    StderrCapture capture;
    auto db = open_at(dir);
    warnings = capture.finish();
    ASSERT_TRUE(db);
    EXPECT_EQ(get_value(*db, "ns", "a"), Json(1));
    // The next entry must not be glued to the torn fragment.
    ASSERT_TRUE(runtime::run_sync(db->put_value("ns", "b", Json(2))).ok());
  }
  std::istringstream lines(warnings);
  std::string line;
  int parse_warnings = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("Warning: Failed to parse WAL entry: ", 0), 0u) << line;
    ++parse_warnings;
  }
  EXPECT_EQ(parse_warnings, 2);

  StderrCapture capture;
  auto db = open_at(dir);
  capture.finish();
  ASSERT_TRUE(db);
  EXPECT_EQ(get_value(*db, "ns", "a"), Json(1));
  EXPECT_EQ(get_value(*db, "ns", "b"), Json(2));
  db.reset();
  fs::remove_all(dir);
}

// A key's first restored version follows none, whatever its line names: the version before it may
// have no line (its append failed while a write on top of it succeeded) or no value file. The store
// then counts exactly the versions the key's history holds, and the first of them links no previous.
TEST(Replay, AKeysFirstRestoredVersionFollowsNoneAndIsCountedWithTheRest) {
  enum class Lost { kLine, kValueFile, kMiddleValueFile };
  const std::pair<const char*, Lost> cases[] = {{"the first version has no line", Lost::kLine},
                                                {"the first version's value file is gone", Lost::kValueFile},
                                                {"the middle version's value file is gone", Lost::kMiddleValueFile}};
  for (const auto& [name, lost] : cases) {
    SCOPED_TRACE(name);
    fs::path dir = scratch("first_restored");
    std::vector<VersionedValue> put;
    {
      auto db = open_at(dir);
      ASSERT_TRUE(db);
      for (int i = 0; i < 3; ++i) put.push_back(runtime::run_sync(db->put_value("ns", "k", Json(i))).value());
    }
    const VersionedValue& gone = put[lost == Lost::kMiddleValueFile ? 1 : 0];
    if (lost == Lost::kLine) {
      const fs::path segment = dir / "wal" / "000001.wal";
      std::string text = read_file(segment);
      text.erase(0, text.find('\n') + 1);
      std::ofstream(segment, std::ios::binary | std::ios::trunc) << text;
    } else {
      fs::remove(persistence::value_file_path(dir / "values", gone.distinction_id));
    }
    StderrCapture capture;
    auto db = open_at(dir);
    capture.finish();
    ASSERT_TRUE(db);
    auto versions = VessikTestAccess::storage(*db)->storage_versions("ns", "k");
    ASSERT_TRUE(versions.ok());
    std::vector<std::string> ids;
    for (const auto& v : *versions) ids.push_back(v.write_id);
    std::vector<std::string> expected;
    for (const auto& v : put) {
      if (v.write_id != gone.write_id) expected.push_back(v.write_id);
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(versions->front().previous_version, std::nullopt);
    EXPECT_EQ(db->stats().total_versions, expected.size());
    auto before = runtime::run_sync(db->get_at("ns", "k", Timestamp::from_unix_nanos(*gone.timestamp.unix_nanos())));
    EXPECT_EQ(before.ok(), lost == Lost::kMiddleValueFile);
    db.reset();
    fs::remove_all(dir);
  }
}

// ---- crash safety ----------------------------------------------------------------------------------
// The child puts from four concurrent writers and acknowledges each finished put.

constexpr int kCrashWriters = 4;

asio::awaitable<void> crash_writer(std::shared_ptr<Vessik> db, int t, int fd) {
  const std::string ns = "n";
  const std::string key = "w" + std::to_string(t);
  for (uint32_t i = 0;; ++i) {
    Json value = Json::array();
    value.push_back(t);
    value.push_back(i);
    auto putting = db->put_value(ns, key, std::move(value));
    auto put = co_await std::move(putting);
    if (!put.ok()) ::_exit(3);
    testing::acknowledge(fd, static_cast<uint32_t>(t), i);
  }
}

[[noreturn]] void crash_child(const char* dir, int ack_fd) {
  auto db = runtime::run_sync(Vessik::open_with_persistence(dir, quiet_config()));
  if (!db.ok()) ::_exit(2);
  for (int t = 0; t < kCrashWriters; ++t) {
    runtime::spawn(crash_writer(*db, t, ack_fd));
  }
  for (;;) ::pause();
}

const bool kCrashChild = testing::register_crash_child("vessik_puts", crash_child);

TEST(CrashSafety, EveryAcknowledgedPutSurvivesSigkillInOrder) {
  fs::path dir = scratch("crash");
  auto report = testing::crash_after_acks("vessik_puts", dir, 400);
  ASSERT_EQ(report.error, "");
  ASSERT_EQ(report.received, 400);

  // The lock file still says "RUNNING", but its owner is gone: the opening proceeds.
  auto db = open_at(dir);
  ASSERT_TRUE(db);
  for (const auto& [writer, last] : report.last_acked) {
    const std::string key = "w" + std::to_string(writer);
    auto history = VessikTestAccess::storage(*db)->storage_history("n", key);
    ASSERT_TRUE(history.ok()) << key;
    ASSERT_GT(history->size(), static_cast<size_t>(last)) << key;
    for (size_t i = 0; i < history->size(); ++i) EXPECT_EQ((*history)[i].value[1], Json(i)) << key;
  }
  db.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vessik
