// LifecycleManager: the access tracker, scoring, tier-threshold and statistics records that every
// open database carries, each behind its own async read-write lock. It is built once at opening
// and nothing consults or changes it afterwards; the values below are its whole behaviour.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "actions/roots.h"
#include "quorl/src/primitives/sharded_map.h"
#include "runtime/async_rw_lock.h"
#include "types/thread_annotations.h"

namespace vessik {

// Seven settings with fixed defaults; the system gives them no meaning, hence the plain names.
struct LifecycleConfig {
  std::chrono::seconds duration_1{300};
  std::chrono::seconds duration_2{3600};
  std::chrono::seconds duration_3{86400};
  double fraction = 0.8;
  std::chrono::seconds duration_5{3600};
  std::chrono::seconds duration_6{86400};
  bool flag = true;
  bool operator==(const LifecycleConfig&) const = default;
};

class AccessTracker {
 public:
  static constexpr size_t kQueueLimit = 100;

  explicit AccessTracker(uint64_t capacity) : capacity_(capacity) {}

  uint64_t capacity() const { return capacity_; }
  size_t queue_limit() const { return kQueueLimit; }
  bool empty() const;

 private:
  uint64_t capacity_;
  quorl::ShardedMap<std::string, uint64_t> first_;
  quorl::ShardedMap<std::string, uint64_t> second_;
  quorl::ShardedMap<std::string, uint64_t> third_;
  mutable Mutex queue_mu_;
  std::deque<std::string> queue_ GUARDED_BY(queue_mu_);
};

struct ScoringRecord {
  bool flag = true;
  float weights[6] = {0.35f, 0.25f, 0.15f, 0.10f, 0.10f, 0.05f};
  uint64_t zeros[2] = {0, 0};
  float rate = 0.01f;
};

struct TierThresholds {
  uint64_t counts[3] = {1000, 10000, 100000};
  float fractions[3] = {0.6f, 0.3f, 0.1f};
};

struct LifecycleStats {
  uint64_t counters[4] = {0, 0, 0, 0};
};

struct LifecycleManager {
  Distinction root;  // LIFECYCLE
  DistinctionContext context;
  LifecycleConfig config;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<runtime::RwLocked<AccessTracker>> tracker;
  std::shared_ptr<runtime::RwLocked<ScoringRecord>> scoring;
  std::shared_ptr<runtime::RwLocked<TierThresholds>> thresholds;
  std::shared_ptr<runtime::RwLocked<LifecycleStats>> stats;
  std::shared_ptr<std::atomic<bool>> flag;
};

LifecycleConfig default_lifecycle_config();
AccessTracker access_tracker_new(uint64_t capacity);
// Rebuilds the named roots on the context's engine (adding nothing to it) for the LIFECYCLE root.
// The database keeps the result behind a shared handle:
//   lifecycle = std::make_shared<LifecycleManager>(build_lifecycle(context, default_lifecycle_config()));
LifecycleManager build_lifecycle(const DistinctionContext& context, const LifecycleConfig& config);

}  // namespace vessik
