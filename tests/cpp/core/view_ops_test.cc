// The database's view operations on a directory: creates and deletes racing on one name leave the
// log agreeing with the views manager, so a reopen brings back exactly the views listed before it.
#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/vessik.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;

ViewDefinition definition(const std::string& name) {
  ViewDefinition d;
  d.name = name;
  d.source_collection = "src";
  d.created_at = Timestamp::now();
  return d;
}

std::vector<std::string> view_names(const Vessik& db) {
  std::vector<std::string> names;
  for (const auto& info : db.list_views()) names.push_back(info.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Coroutines with parameters, not capturing lambdas: the frame must own what it uses.
asio::awaitable<bool> create(std::shared_ptr<Vessik> db, std::string name) {
  auto creating = db->create_view(definition(name));
  co_return (co_await std::move(creating)).ok();
}

asio::awaitable<bool> remove(std::shared_ptr<Vessik> db, std::string name) {
  auto deleting = db->delete_view(std::move(name));
  co_return (co_await std::move(deleting)).ok();
}

TEST(ViewOps, RacingCreatesAndDeletesOfOneNameSurviveAReopenAsListed) {
  constexpr int kNames = 40, kRounds = 3;
  fs::path dir = testing::scratch_dir("view-race");
  VessikConfig config;
  config.background_enabled = false;
  std::vector<std::string> listed;
  {
    auto opened = runtime::run_sync(Vessik::open_with_persistence(dir.string(), config));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    auto db = *opened;
    ASSERT_TRUE(runtime::run_sync(db->put_value("src", "k", Json(1))).ok());
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::future<bool>> calls;
      for (int i = 0; i < kNames; ++i) {
        const std::string name = "v" + std::to_string(i);
        calls.push_back(asio::co_spawn(runtime::executor(), create(db, name), asio::use_future));
        calls.push_back(asio::co_spawn(runtime::executor(), remove(db, name), asio::use_future));
      }
      for (auto& call : calls) (void)testing::get_within(call);
    }
    listed = view_names(*db);
  }
  auto reopened = runtime::run_sync(Vessik::open_with_persistence(dir.string(), config));
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  EXPECT_EQ(view_names(**reopened), listed);
  reopened->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vessik
