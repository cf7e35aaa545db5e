/*
 * Builds the lifecycle manager by taking the LIFECYCLE root from freshly built roots and wrapping
 * new tracker, scoring, threshold and stats records in shared locks.
 */
#include "lifecycle/lifecycle_manager.h"

namespace vessik {

namespace {
// The tracker's capacity comes from this constant, not from the config.
constexpr uint64_t kTrackerCapacity = 10000;
}  // namespace

bool AccessTracker::empty() const {
  MutexLock lock(queue_mu_);
  // Only the queue is under queue_mu_; the three maps are checked without it.
  return first_.empty() && second_.empty() && third_.empty() && queue_.empty();
}

LifecycleConfig default_lifecycle_config() { return LifecycleConfig{}; }

AccessTracker access_tracker_new(uint64_t capacity) { return AccessTracker(capacity); }

LifecycleManager build_lifecycle(const DistinctionContext& context, const LifecycleConfig& config) {
  std::shared_ptr<Engine> engine = context.engine;
  const Distinction root = build_root_distinctions(*engine)[kLifecyclePosition];
  ScoringRecord scoring;
  // Only config.flag reaches the scoring record; the atomic flag below starts false regardless.
  scoring.flag = config.flag;
  return LifecycleManager{
      root,
      clone_root_distinctions(context),
      config,
      engine,
      std::make_shared<runtime::RwLocked<AccessTracker>>(kTrackerCapacity),
      std::make_shared<runtime::RwLocked<ScoringRecord>>(scoring),
      std::make_shared<runtime::RwLocked<TierThresholds>>(),
      std::make_shared<runtime::RwLocked<LifecycleStats>>(),
      std::make_shared<std::atomic<bool>>(false),
  };
}

}  // namespace vessik
