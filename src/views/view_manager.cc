#include "views/view_manager.h"

namespace vessik {

ViewManager::ViewManager(std::shared_ptr<CausalStorage> storage, const DistinctionContext& context)
    : storage_(std::move(storage)),
      engine_(context.engine),
      root_(root_for_kind(context.roots, RootKind::kPerspective)) {}

Result<std::vector<ViewInfo>> ViewManager::refresh_stale_views(std::chrono::nanoseconds /*max_age*/) {
  return std::vector<ViewInfo>{};
}

std::vector<ViewInfo> ViewManager::list_views() const { return {}; }

std::shared_ptr<ViewManager> view_manager_new(std::shared_ptr<CausalStorage> storage, const DistinctionContext& context) {
  return std::make_shared<ViewManager>(std::move(storage), context);
}

}  // namespace vessik
