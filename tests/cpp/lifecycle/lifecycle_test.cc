#include <gtest/gtest.h>

#include "lifecycle/lifecycle_manager.h"

namespace vessik {
namespace {

TEST(LifecycleManager, BuiltWithFixedDefaults) {
  auto ctx = distinction_context_new();
  const uint64_t before = ctx.engine->distinction_count();
  LifecycleManager a = build_lifecycle(ctx, default_lifecycle_config());
  LifecycleManager b = build_lifecycle(ctx, default_lifecycle_config());
  EXPECT_EQ(ctx.engine->distinction_count(), before) << "rebuilding the roots adds nothing";
  EXPECT_EQ(a.root, ctx.roots[kLifecyclePosition]);
  EXPECT_EQ(a.engine, ctx.engine);
  EXPECT_NE(a.tracker, b.tracker) << "each database gets its own records";

  const LifecycleConfig& c = a.config;
  EXPECT_EQ(c.duration_1.count(), 300);
  EXPECT_EQ(c.duration_2.count(), 3600);
  EXPECT_EQ(c.duration_3.count(), 86400);
  EXPECT_DOUBLE_EQ(c.fraction, 0.8);
  EXPECT_EQ(c.duration_5.count(), 3600);
  EXPECT_EQ(c.duration_6.count(), 86400);
  EXPECT_TRUE(c.flag);

  auto tracker = a.tracker->try_read();
  ASSERT_TRUE(tracker);
  EXPECT_EQ((*tracker)->capacity(), 10000u);
  EXPECT_EQ((*tracker)->queue_limit(), 100u);
  EXPECT_TRUE((*tracker)->empty());

  auto scoring = a.scoring->try_read();
  ASSERT_TRUE(scoring);
  float sum = 0;
  for (float w : (*scoring)->weights) sum += w;
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  EXPECT_FLOAT_EQ((*scoring)->rate, 0.01f);
  EXPECT_TRUE((*scoring)->flag);

  auto thresholds = a.thresholds->try_read();
  ASSERT_TRUE(thresholds);
  EXPECT_EQ((*thresholds)->counts[2], 100000u);
  EXPECT_FALSE(a.flag->load());
}

}  // namespace
}  // namespace vessik
