// The database's vector and expiry operations where Python cannot reach: a delete that fails
// inside a cleanup pass, and the index lookups that other components use.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/vessik.h"
#include "runtime/run_sync.h"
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

  // A regular file where the value files' directory belongs: the delete's null cannot be logged.
  fs::rename(dir / "values", dir / "values_aside");
  std::ofstream(dir / "values") << "x";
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
