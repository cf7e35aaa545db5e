// VessikConfig: the database's settings. Built from these defaults by both openings and never
// changed afterwards; tests shorten the periods to run the periodic tasks in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

#include "auth/auth_config.h"

namespace vessik {

struct VessikConfig {
  std::chrono::milliseconds idle_scan_interval{300'000};
  std::chrono::milliseconds demotion_interval{3'600'000};
  std::chrono::milliseconds snapshot_interval{86'400'000};
  bool background_enabled = true;
  std::chrono::milliseconds sync_interval{30'000};  // read by nothing
  bool compression = false;                         // read by nothing
  AuthConfig auth;
  uint64_t hot_capacity = 1000;
  // Read by nothing; kept with their defaults.
  uint64_t warm_capacity = 10000;
  uint64_t cold_epochs = 7;
  uint64_t vector_dimensions = 512;
  uint64_t max_batch = 10240;
  uint64_t max_subscriptions = 256;
  uint64_t max_views = 100;
};

}  // namespace vessik
