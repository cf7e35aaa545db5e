// The views manager on a store of its own: create, read, refresh, delete and their errors, the
// racing create, a refresh pass over a view deleted meanwhile, the coalesced refresh after a burst
// of writes, writes during a create, and the reload of stored definitions (strict reader, skipped entries).
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "query/execute.h"
#include "quorl/src/primitives/canonical_json.h"
#include "views/view_manager.h"

namespace vessik {
namespace {

struct Fixture {
  DistinctionContext context = distinction_context_new();
  std::shared_ptr<CausalStorage> storage = std::make_shared<CausalStorage>(context.engine);
  std::shared_ptr<ViewManager> views = view_manager_new(storage, context);

  void put(const std::string& ns, const std::string& key, Json value) {
    ASSERT_TRUE(storage->storage_put(ns, key, std::move(value)).ok());
  }
};

ViewDefinition definition(const std::string& name, const std::string& source, std::vector<Filter> filters = {}) {
  ViewDefinition d;
  d.name = name;
  d.source_collection = source;
  d.query.filters = std::move(filters);
  d.created_at = Timestamp::now();
  return d;
}

Filter team_is(const char* team) { return Filter::compare(FilterKind::kEq, "team", Json(team)); }

std::string rows_text(const QueryResult& r) {
  std::vector<std::string> out;
  for (const auto& rec : r.records) out.push_back(rec.key + "=" + quorl::canonical_json(*rec.value));
  std::sort(out.begin(), out.end());
  std::string joined = std::to_string(r.total_count) + ":";
  for (const auto& s : out) joined += s + ";";
  return joined;
}

// Waits, with a deadline, until no refresh pass runs or is pending.
void wait_refresh_idle(const ViewManager& views) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!views.refresh_idle()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "refresh passes did not settle within 60 s";
    std::this_thread::yield();
  }
}

TEST(Views, CreateQueryRefreshDeleteAndTheirErrors) {
  Fixture f;
  f.put("users", "a", Json::object({{"team", "x"}}));
  f.put("users", "b", Json::object({{"team", "y"}}));
  auto d = definition("xs", "users", {team_is("x")});
  d.description = "team x";
  d.query.limit = 0;
  auto info = f.views->create_view(d);
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ(info->record_count, 0u);  // the limited page
  EXPECT_EQ(f.views->query_view("xs")->total_count, 1u);
  EXPECT_EQ(f.views->create_view(d).error().display(), "Storage error: View 'xs' already exists");
  EXPECT_EQ(quorl::canonical_json(*f.storage->storage_get("__views", "xs")->value),
            quorl::canonical_json(serialize_view_definition(d)));

  auto empty = f.views->create_view(definition("none", "nothing-here"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(f.views->query_view("none")->total_count, 0u);
  EXPECT_EQ(f.views->list_views().size(), 2u);

  // Rows of the last run until a refresh.
  f.put("users", "c", Json::object({{"team", "x"}}));
  EXPECT_EQ(f.views->query_view("xs")->total_count, 1u);
  auto refreshed = f.views->refresh_view("xs");
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(f.views->query_view("xs")->total_count, 2u);
  EXPECT_GE(refreshed->last_refreshed, info->last_refreshed);

  ASSERT_TRUE(f.views->delete_view("xs").ok());
  for (auto err :
       {f.views->delete_view("xs").error(), f.views->refresh_view("xs").error(), f.views->query_view("xs").error()}) {
    EXPECT_EQ(err.display(), "Storage error: View 'xs' not found");
  }
  EXPECT_TRUE(f.storage->storage_get("__views", "xs")->value->is_null());
  EXPECT_TRUE(f.views->create_view(d).ok()) << "a deleted name can be created again";
}

TEST(Views, ACreateRefusesANameWithAStoredDefinition) {
  Fixture f;
  f.put("__views", "taken", serialize_view_definition(definition("taken", "users")));
  EXPECT_EQ(f.views->create_view(definition("taken", "users")).error().display(),
            "Storage error: View 'taken' already exists");
  EXPECT_TRUE(f.views->list_views().empty());
}

TEST(Views, OfManyRacingCreatesOfOneNameExactlyOneSucceeds) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    for (int i = 0; i < 200; ++i) f.put("src", "k" + std::to_string(i), Json::object({{"team", i % 2 ? "a" : "b"}}));
    std::atomic<int> ok{0}, exists{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        auto d = definition("v", "src", {team_is(t % 2 ? "a" : "b")});
        d.description = std::to_string(t);
        auto r = f.views->create_view(std::move(d));
        if (r.ok())
          ++ok;
        else if (r.error().display() == "Storage error: View 'v' already exists")
          ++exists;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(ok.load(), 1);
    ASSERT_EQ(exists.load(), 7);
    // The map and the store hold the same create.
    auto stored = deserialize_view_definition(*f.storage->storage_get("__views", "v")->value);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->description, f.views->list_views().front().description);
  }
}

TEST(Views, ARefreshPassGoesOnPastAViewDeletedMeanwhile) {
  Fixture f;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(f.views->create_view(definition(name, "src")).ok());
  f.put("src", "k", Json(1));
  auto names = f.views->stale_view_names(std::chrono::nanoseconds(0));
  ASSERT_EQ(names.size(), 3u);
  ASSERT_TRUE(f.views->delete_view("b").ok());
  auto refreshed = f.views->refresh_views(names);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
  EXPECT_EQ(refreshed->size(), 2u);
  EXPECT_EQ(f.views->query_view("a")->total_count, 1u);
  EXPECT_EQ(f.views->query_view("c")->total_count, 1u);
  // A view refreshed at this instant is not stale for a long maximum age.
  EXPECT_TRUE(f.views->stale_view_names(std::chrono::hours(1)).empty());
}

TEST(Views, ABurstOfWritesIsServedByFewRefreshPassesAndEndsFresh) {
  Fixture f;
  for (int i = 0; i < 5000; ++i) f.put("src", "seed" + std::to_string(i), Json::object({{"team", "a"}}));
  for (const char* name : {"v1", "v2", "v3"})
    ASSERT_TRUE(f.views->create_view(definition(name, "src", {team_is("a")})).ok());
  constexpr int kWrites = 10'000;
  for (int i = 0; i < kWrites; ++i) {
    f.put("src", "w" + std::to_string(i % 700), Json::object({{"team", i % 3 ? "a" : "b"}, {"i", i}}));
    f.views->request_refresh();
  }
  wait_refresh_idle(*f.views);
  EXPECT_LT(f.views->refresh_passes(), static_cast<uint64_t>(kWrites) / 10) << "refreshes were not coalesced";
  Query q;
  q.filters = {team_is("a")};
  const std::string fresh = rows_text(query_namespace(q, *f.storage, "src"));
  for (const char* name : {"v1", "v2", "v3"}) EXPECT_EQ(rows_text(*f.views->query_view(name)), fresh) << name;
}

// Writes that land while a view is being created ask for refresh passes; such a pass waits for the
// create and refreshes that view too, so the view ends fresh once the writes stop, even when they
// stop after the create's scan but before its end.
TEST(Views, WritesDuringACreateLeaveTheViewFresh) {
  // The sort makes the create's run outlast its scan several times over; the writes stop midway.
  constexpr int kRows = 20'000, kMaxLate = 1'500;
  for (int round = 0; round < 3; ++round) {
    Fixture f;
    for (int i = 0; i < kRows; ++i) f.put("src", "k" + std::to_string(i), Json::object({{"team", "a"}, {"i", i}}));
    auto d = definition("v", "src", {team_is("a")});
    d.query.sort = {SortBy{"i", SortOrder::kDesc}};
    std::thread creator([&] { EXPECT_TRUE(f.views->create_view(std::move(d)).ok()); });
    int late = 0;
    for (; late < kMaxLate && f.views->list_views().empty(); ++late) {
      f.put("src", "late" + std::to_string(late), Json::object({{"team", "a"}, {"i", -late}}));
      f.views->request_refresh();
    }
    creator.join();
    wait_refresh_idle(*f.views);
    ASSERT_EQ(f.views->query_view("v")->total_count, static_cast<uint64_t>(kRows + late)) << "round " << round;
  }
}

// A view over a small namespace costs each refresh pass its own rows, however many keys the writes
// that ask for the passes add elsewhere.
TEST(Views, RefreshesOfAViewReadItsNamespaceNotTheStore) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.put("tiny", "t" + std::to_string(i), Json::object({{"team", "a"}}));
  ASSERT_TRUE(f.views->create_view(definition("v", "tiny", {team_is("a")})).ok());
  wait_refresh_idle(*f.views);
  const uint64_t before = f.storage->storage_entries_read();
  const uint64_t passes_before = f.views->refresh_passes();
  for (int i = 0; i < 5'000; ++i) {
    f.put("other", "k" + std::to_string(i), Json::object({{"team", "a"}}));
    if (i % 100 == 0) f.views->request_refresh();
  }
  f.put("tiny", "t3", Json::object({{"team", "a"}}));
  f.views->request_refresh();
  wait_refresh_idle(*f.views);
  const uint64_t passes = f.views->refresh_passes() - passes_before;
  ASSERT_GE(passes, 1u);
  EXPECT_LE(f.storage->storage_entries_read() - before, passes * 2 * 4) << passes << " passes";
  EXPECT_EQ(f.views->query_view("v")->total_count, 4u);
}

TEST(Views, StoredDefinitionsReloadThroughTheStrictReaderAndBadOnesAreSkipped) {
  Fixture f;
  f.put("src", "k", Json::object({{"team", "a"}}));
  f.put("__views", "good", serialize_view_definition(definition("good", "src", {team_is("a")})));
  f.put("__views", "renamed", serialize_view_definition(definition("other-name", "src")));
  f.put("__views", "deleted", Json());
  f.put("__views", "text", Json("not a definition"));
  Json no_flag = serialize_view_definition(definition("no_flag", "src"));
  no_flag.erase("auto_refresh");
  f.put("__views", "no_flag", no_flag);
  Json deep = serialize_view_definition(definition("deep", "src"));
  Json nested = Json::object({{"Exists", Json::object({{"field", "a"}})}});
  for (int i = 0; i < 300; ++i) nested = Json::object({{"Not", std::move(nested)}});
  deep["query"]["filters"].push_back(std::move(nested));
  f.put("__views", "deep", deep);

  auto reloaded = view_manager_new(f.storage, f.context);
  std::vector<std::string> names;
  for (const auto& info : reloaded->list_views()) names.push_back(info.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"good", "other-name"}));
  EXPECT_EQ(reloaded->query_view("good")->total_count, 1u);
  EXPECT_TRUE(reloaded->query_view("renamed").ok()) << "loaded under its key";
}

}  // namespace
}  // namespace vessik
