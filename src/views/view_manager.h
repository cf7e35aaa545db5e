// ViewManager: the database's materialized views, recorded under the PERSPECTIVE root. Until
// queries can run, no view definition can be reloaded or registered, so the manager starts empty
// and a refresh pass finds nothing stale.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/roots.h"
#include "storage/causal_storage.h"

namespace vessik {

struct ViewInfo {
  std::string name;
  std::string source_collection;
  std::optional<std::string> description;
  uint64_t record_count = 0;
  Timestamp created_at;
  Timestamp last_refreshed;
  bool auto_refresh = false;
};

class ViewManager {
 public:
  ViewManager(std::shared_ptr<CausalStorage> storage, const DistinctionContext& context);

  // Refreshes every view last refreshed more than `max_age` ago; stops at the first failure.
  Result<std::vector<ViewInfo>> refresh_stale_views(std::chrono::nanoseconds max_age);
  std::vector<ViewInfo> list_views() const;

  ViewManager(const ViewManager&) = delete;
  ViewManager& operator=(const ViewManager&) = delete;

 private:
  std::shared_ptr<CausalStorage> storage_;
  std::shared_ptr<Engine> engine_;
  Distinction root_;
};

// Cannot fail; definitions that cannot be read or run are skipped.
std::shared_ptr<ViewManager> view_manager_new(std::shared_ptr<CausalStorage> storage, const DistinctionContext& context);

}  // namespace vessik
