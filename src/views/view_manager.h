// ViewManager: the database's materialized views. Each view caches the page of its last query run
// over the current values of its source collection; definitions live in "__views" and are
// reloaded (and their queries re-run) when the database opens. Creations and refreshes are folded
// into the engine under the PERSPECTIVE root.
// Locking: the map holds one entry per name. An entry's run mutex is held for a whole create or
// refresh (the query run included), so runs of one view never overlap; its data mutex only while
// cached rows are swapped in or copied out, so readers never wait for a run. Order: run mutex,
// data mutex, then map shard or store; no entry mutex is taken under a map shard lock, and no
// thread holds two entries. A create reserves its name in the map first (a placeholder that
// readers see as absent), so two creates of one name cannot both succeed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/roots.h"
#include "query/query.h"
#include "quorl/src/primitives/sharded_map.h"
#include "storage/causal_storage.h"
#include "types/thread_annotations.h"
#include "views/view_definition.h"

namespace vessik {

struct ViewInfo {
  std::string name;
  std::string source_collection;
  std::optional<std::string> description;
  uint64_t record_count = 0;  // cached records, not total_count
  Timestamp created_at;
  Timestamp last_refreshed;
  bool auto_refresh = false;
};

struct MaterializedView {
  ViewDefinition definition;
  std::vector<QueryRecord> records;
  uint64_t total_count = 0;
  Timestamp last_refreshed;
};

ViewInfo view_info(const MaterializedView& view);

class ViewManager : public std::enable_shared_from_this<ViewManager> {
 public:
  // An empty manager; view_manager_new also loads the stored definitions.
  ViewManager(std::shared_ptr<CausalStorage> storage, const DistinctionContext& context);

  // What a create or a delete changed, kept by a caller whose own write must follow it, so that
  // the change can be taken back when that write fails.
  struct Change {
    std::string name;
    std::optional<MaterializedView> removed;  // a delete: the view as it was
    std::optional<VersionedValue> stored;     // the version the manager's plain put wrote
  };

  // Fails with "View '{name}' already exists" when the name is registered (or being created) or
  // "__views" holds a non-null definition for it. Stores the definition with the store's plain put.
  Result<ViewInfo> create_view(ViewDefinition definition, Change* change = nullptr);
  // The cached page (not run again) and its total count; "View '{name}' not found".
  Result<QueryResult> query_view(std::string_view name) const;
  Result<ViewInfo> refresh_view(std::string_view name);
  // Removes the view and stores null under its name (a failed store write is ignored).
  Result<Unit> delete_view(std::string_view name, Change* change = nullptr);
  // Takes a create or delete back: the created view leaves the map, a deleted one returns with
  // its cached rows, and the version the manager stored under "__views" is rolled back. The
  // caller keeps other creates and deletes of the name out from the change to its undo.
  void undo(const Change& change);
  std::vector<ViewInfo> list_views() const;
  // Refreshes, one by one, every view last refreshed more than `max_age` ago, and every view still
  // being created (names collected first, then refreshed with refresh_views).
  Result<std::vector<ViewInfo>> refresh_stale_views(std::chrono::nanoseconds max_age);
  std::vector<std::string> stale_view_names(std::chrono::nanoseconds max_age) const;
  // Refreshes the named views in order. A view deleted since its name was collected is passed
  // over and the others are still refreshed.
  Result<std::vector<ViewInfo>> refresh_views(const std::vector<std::string>& names);

  // Called after every write: refreshes every view on the blocking pool. Coalesced: at most one
  // refresh pass runs and at most one more is pending per manager, so a burst of writes costs a
  // few passes, and the last pass starts after the last write asked for it.
  void request_refresh();
  // True when no refresh pass runs or is pending (tests and benchmarks wait for it).
  bool refresh_idle() const { return !refresh_running_.load(); }
  // Passes run so far.
  uint64_t refresh_passes() const { return refresh_passes_.load(); }

  // Loads every readable definition of "__views" in key order, running its query; a key without
  // a current value, a definition the strict reader refuses (null included) is skipped silently.
  void load_stored_views();

  ViewManager(const ViewManager&) = delete;
  ViewManager& operator=(const ViewManager&) = delete;

 private:
  struct Entry {
    Mutex run_mu;
    mutable Mutex data_mu;
    bool live GUARDED_BY(data_mu) = false;  // false while its create runs and once deleted
    MaterializedView view GUARDED_BY(data_mu);
  };

  std::shared_ptr<Entry> find(std::string_view name) const;
  // Marks the name's live entry deleted and drops it from the map (copying its view out when
  // asked); false when there is none.
  bool remove_live(std::string_view name, MaterializedView* removed = nullptr);
  // Removes the map's entry for `name` only when it is still `entry`.
  void erase_if_same(const std::string& name, const std::shared_ptr<Entry>& entry);
  QueryResult run(const Query& query, const std::string& source_collection) const;
  void run_refresh_passes();

  Distinction root_;
  std::shared_ptr<CausalStorage> storage_;
  quorl::ShardedMap<std::string, std::shared_ptr<Entry>> views_;
  std::shared_ptr<Engine> engine_;
  std::atomic<uint64_t> entry_count_{0};  // entries in the map, placeholders included
  std::atomic<bool> refresh_wanted_{false};
  std::atomic<bool> refresh_running_{false};
  std::atomic<uint64_t> refresh_passes_{0};
};

// Cannot fail; definitions that cannot be read are skipped.
std::shared_ptr<ViewManager> view_manager_new(std::shared_ptr<CausalStorage> storage,
                                              const DistinctionContext& context);

}  // namespace vessik
