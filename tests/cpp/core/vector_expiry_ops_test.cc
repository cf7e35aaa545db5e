// The database's vector and expiry operations where Python cannot reach: a delete that fails
// inside a cleanup pass, renewals racing cleanup passes, and the index lookups that other
// components use.
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "core/vessik.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "tests/cpp/persistence/test_support.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using persistence::testing::scratch_dir;

VessikConfig quiet_config() {
  VessikConfig config;
  config.background_enabled = false;
  return config;
}

TEST(Cleanup, AFailedDeleteKeepsItsRecordButDropsTheVector) {
  fs::path dir = scratch_dir("cleanup");
  auto opened = runtime::run_sync(Vessik::open_with_persistence(dir.string(), quiet_config()));
  ASSERT_TRUE(opened.ok());
  auto db = *opened;
  ASSERT_TRUE(runtime::run_sync(db->embed("ns", "k", vector_new({1, 0}, "m"), std::nullopt)).ok());
  ASSERT_TRUE(runtime::run_sync(db->put_expiring("ns", "k", Json("v"), 0)).ok());
  ASSERT_TRUE(db->indexed_vector("ns", "k").has_value());

  // A link that leads nowhere where the value files' directory belongs (never cleared: it may be an
  // operator's disk not there yet): the delete's null cannot be logged.
  fs::rename(dir / "values", dir / "values_aside");
  fs::create_symlink(dir / "nowhere", dir / "values");
  EXPECT_EQ(runtime::run_sync(db->cleanup_expired()), 0u);
  EXPECT_FALSE(db->indexed_vector("ns", "k").has_value());
  ASSERT_EQ(db->list_expiring_soon(0).size(), 1u);

  // A failed append refuses every later write until the database is reopened, so the next pass
  // deletes nothing either and the record is still kept for a pass that can delete.
  fs::remove(dir / "values");
  fs::rename(dir / "values_aside", dir / "values");
  EXPECT_EQ(runtime::run_sync(db->cleanup_expired()), 0u);
  EXPECT_EQ(db->list_expiring_soon(0).size(), 1u);
  db.reset();
  fs::remove_all(dir);
}

// Renewals racing two cleanup passes: a pass deletes an item and blanks its record only while both
// are still the versions it found expired, so every renewed value and record survives.
TEST(Cleanup, RenewalsRacingTwoPassesKeepEveryRenewedValueAndRecord) {
  constexpr int kKeys = 2000, kRenewers = 4;
  constexpr uint64_t kLong = 1'000'000;
  auto db = runtime::run_sync(Vessik::open_in_memory(quiet_config()));
  auto put_all = [db](int from, int step, const char* value, uint64_t ttl) -> asio::awaitable<void> {
    for (int i = from; i < kKeys; i += step) {
      auto putting = db->put_expiring("ns", "k" + std::to_string(i), Json(value), ttl);
      EXPECT_TRUE((co_await std::move(putting)).ok());
    }
  };
  runtime::run_sync(put_all(0, 1, "old", 0));

  std::vector<std::future<void>> renewals;
  std::vector<std::future<uint64_t>> passes;
  for (int p = 0; p < 2; ++p)
    passes.push_back(asio::co_spawn(runtime::executor(), db->cleanup_expired(), asio::use_future));
  for (int r = 0; r < kRenewers; ++r) {
    renewals.push_back(asio::co_spawn(runtime::executor(), put_all(r, kRenewers, "renewed", kLong), asio::use_future));
  }
  for (auto& f : renewals) testing::get_within(f);
  for (auto& f : passes) testing::get_within(f);

  const QueryResult rows = runtime::run_sync(db->query("ns", Query{}));
  ASSERT_EQ(rows.records.size(), static_cast<size_t>(kKeys));
  int deleted = 0;
  for (const auto& row : rows.records) deleted += *row.value != Json("renewed");
  EXPECT_EQ(deleted, 0) << "renewed values deleted by a pass";
  EXPECT_EQ(db->list_expiring_soon(2 * kLong).size(), static_cast<size_t>(kKeys)) << "renewed records blanked";
  EXPECT_TRUE(db->list_expiring_soon(0).empty());
}

TEST(VectorOps, SearchAndLookupForOtherComponents) {
  auto db = runtime::run_sync(Vessik::open_in_memory(quiet_config()));
  ASSERT_TRUE(runtime::run_sync(db->embed("a", "x", vector_new({1, 0}, "m"), std::nullopt)).ok());
  ASSERT_TRUE(runtime::run_sync(db->embed("b", "y", vector_new({1, 0.5f}, "m"), std::nullopt)).ok());
  auto all = db->search_similar_now(std::nullopt, vector_new({1, 0}, "query"), {std::nullopt, 10, 0.0f});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, "x");
  auto in_b = runtime::run_sync(db->search_similar(std::string("b"), vector_new({1, 0}, "query"), {}));
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(in_b[0].key, "y");
  auto y = db->indexed_vector("b", "y");
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y->data, (std::vector<float>{1, 0.5f}));
  ASSERT_TRUE(runtime::run_sync(db->delete_key("b", "y")).ok());
  EXPECT_FALSE(db->indexed_vector("b", "y").has_value());
}

}  // namespace
}  // namespace vessik
