#include "actions/roots.h"

#include <gtest/gtest.h>

namespace vessik {
namespace {

TEST(Roots, FixedValuesAndCounts) {
  Engine engine;  // recording, so the build's additions can be counted
  RootDistinctions roots = build_root_distinctions(engine);
  EXPECT_EQ(roots[kStoragePosition].id, "b0e2c276388a362ac67c6a58618d498f759f20983528a24c7f75addc9aced0b4");
  EXPECT_EQ(roots[kUnifiedPosition].id, "d397a4c7b3f6158c9e8fad4e36eadad96da852bd0e67a51d6936b1216195b710");
  EXPECT_EQ(engine.distinction_count(), 197u);
  EXPECT_EQ(engine.relationship_count(), 391u);

  // Rebuilding on the same engine gives equal roots and adds nothing.
  EXPECT_EQ(build_root_distinctions(engine), roots);
  EXPECT_EQ(engine.distinction_count(), 197u);
  EXPECT_EQ(engine.relationship_count(), 391u);

  // Roots fold from "1": a name's root is never the fold of the same bytes as data.
  EXPECT_EQ(root_from_name(engine, engine.one(), "STORAGE"), roots[kStoragePosition]);
  EXPECT_NE(engine.bytes_to_distinction("STORAGE"), engine.fold_bytes(engine.one(), "STORAGE"));
}

TEST(Roots, KindSelectsByName) {
  Engine engine(Engine::Mode::kNonRecording);
  RootDistinctions roots = build_root_distinctions(engine);
  struct Case {
    RootKind kind;
    size_t position;
  };
  const Case cases[] = {
      {RootKind::kUnified, 0},         {RootKind::kOrchestrator, 12}, {RootKind::kStorage, 1},
      {RootKind::kTemperature, 2},     {RootKind::kNetwork, 11},      {RootKind::kWorkspace, 13},
      {RootKind::kReconciliation, 19},
  };
  for (const auto& c : cases) EXPECT_EQ(root_for_kind(roots, c.kind), roots[c.position]) << c.position;
  // Every kind maps to a distinct root.
  for (int a = 0; a < 20; ++a) {
    for (int b = a + 1; b < 20; ++b) {
      EXPECT_NE(root_for_kind(roots, RootKind(a)), root_for_kind(roots, RootKind(b))) << a << " " << b;
    }
  }
}

TEST(Roots, ContextsShareRootsNotEngines) {
  DistinctionContext a = distinction_context_new();
  DistinctionContext b = distinction_context_new();
  EXPECT_NE(a.engine, b.engine);
  EXPECT_FALSE(a.engine->recording());
  EXPECT_EQ(a.roots, b.roots);

  auto recording = std::make_shared<Engine>();
  DistinctionContext c = distinction_context_for_engine(recording);
  EXPECT_EQ(c.roots, a.roots);
  EXPECT_EQ(c.engine, recording);
  DistinctionContext copy = clone_root_distinctions(c);
  EXPECT_EQ(copy.engine, recording);
  EXPECT_EQ(copy.roots, c.roots);
  EXPECT_EQ(recording.use_count(), 3);
}

}  // namespace
}  // namespace vessik
