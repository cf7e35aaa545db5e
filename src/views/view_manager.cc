// The views manager. Views are maintained by full recomputation: every run scans the whole source
// collection. Runs happen under the view's run mutex, never under a map shard lock.
#include "views/view_manager.h"

#include <asio.hpp>

#include "actions/actions.h"
#include "query/execute.h"
#include "runtime/runtime.h"

namespace vessik {

namespace {

DatabaseError already_exists(std::string_view name) {
  return DatabaseError::storage("View '" + clip_for_message(name) + "' already exists");
}

DatabaseError not_found(std::string_view name) {
  return DatabaseError::storage("View '" + clip_for_message(name) + "' not found");
}

bool is_not_found(const DatabaseError& e, std::string_view name) {
  // Only the manager's own not-found error for this exact name matches, because both the kind and
  // the full text are compared. refresh_views therefore passes over deleted views but returns any
  // other storage failure.
  return e.kind() == DatabaseError::Kind::kStorageFailure && e.text() == not_found(name).text();
}

// (now - last) > max_age, exactly: the nanosecond difference may not fit 64 bits.
bool older_than(const Timestamp& last, const Timestamp& now, std::chrono::nanoseconds max_age) {
  // Worked example: with now {10, 0} and last {9, 999999999}, diff is 1·10⁹ − 999999999 = 1 ns,
  // which is greater than a max_age of 0, so the view is stale. Equal timestamps give 0 and are
  // not stale.
  const __int128 diff = (static_cast<__int128>(now.seconds) - last.seconds) * 1'000'000'000 +
                        (static_cast<__int128>(now.nanos) - last.nanos);
  return diff > static_cast<__int128>(max_age.count());
}

}  // namespace

ViewInfo view_info(const MaterializedView& view) {
  const ViewDefinition& d = view.definition;
  return ViewInfo{d.name,       d.source_collection, d.description, view.records.size(),
                  d.created_at, view.last_refreshed, d.auto_refresh};
}

ViewManager::ViewManager(std::shared_ptr<CausalStorage> storage, const DistinctionContext& context)
    : root_(root_for_kind(context.roots, RootKind::kPerspective)),
      storage_(std::move(storage)),
      engine_(context.engine) {}

std::shared_ptr<ViewManager::Entry> ViewManager::find(std::string_view name) const {
  auto found = views_.get(name);
  // A placeholder whose create is still running is returned too. Every caller checks `live` under
  // data_mu before using the view.
  return found ? std::move(*found) : nullptr;
}

void ViewManager::erase_if_same(const std::string& name, const std::shared_ptr<Entry>& entry) {
  const bool erased = views_.with_shard_write(name, [&](auto& shard) {
    auto it = shard.find(name);
    // Comparing pointers keeps a newer entry under the same name (one put back by undo, for
    // instance) from being erased. The count drops only when this entry was really removed.
    if (it == shard.end() || it->second != entry) return false;
    shard.erase(it);
    return true;
  });
  if (erased) entry_count_.fetch_sub(1);
}

QueryResult ViewManager::run(const Query& query, const std::string& source_collection) const {
  return query_namespace(query, *storage_, source_collection);
}

Result<ViewInfo> ViewManager::create_view(ViewDefinition definition, Change* change) {
  const std::string name = definition.name;
  auto entry = std::make_shared<Entry>();
  // run_mu is locked before the entry enters the map, so a refresh_view that finds the placeholder
  // blocks until this create ends.
  MutexLock running(entry->run_mu);
  // The reservation is the atomic check: of two creates of one name, only one inserts.
  if (!views_.insert(name, entry)) return fail(already_exists(name));
  // Counted before the run scans, so a write that sees no views was stored before the scan.
  entry_count_.fetch_add(1);
  auto stored = storage_->storage_get(kViewsNamespace, name);
  // A failed read counts as absent. A null value is the mark delete_view leaves, so a deleted name
  // can be created again.
  if (stored && stored->value && !stored->value->is_null()) {
    erase_if_same(name, entry);
    return fail(already_exists(name));
  }
  if (engine_->recording()) {
    (void)record_action(*engine_, root_, ViewAction{view_action::Create{serialize_query(definition.query), name}});
  }
  // The query runs with no data_mu held and `live` still false, so query_view and list_views treat
  // the name as absent during the scan.
  QueryResult result = run(definition.query, definition.source_collection);
  auto put = storage_->storage_put(kViewsNamespace, name, serialize_view_definition(definition));
  if (!put) {
    erase_if_same(name, entry);
    return fail(put.error());
  }
  // `removed` stays empty, so undoing this change takes the remove_live path and rolls back the
  // version this put wrote.
  if (change) *change = Change{name, std::nullopt, *put};
  MutexLock hold(entry->data_mu);
  // The rows and `live` are set together under data_mu; from here on, readers see the view, with
  // last_refreshed equal to its creation time.
  entry->view =
      MaterializedView{std::move(definition), std::move(result.records), result.total_count, Timestamp::now()};
  entry->live = true;
  return view_info(entry->view);
}

Result<QueryResult> ViewManager::query_view(std::string_view name) const {
  auto entry = find(name);
  if (!entry) return fail(not_found(name));
  MutexLock hold(entry->data_mu);
  if (!entry->live) return fail(not_found(name));
  QueryResult out;
  // The rows are copied out under data_mu alone, never run_mu, so a read never waits for a running
  // create or refresh.
  out.records = entry->view.records;
  out.total_count = entry->view.total_count;
  return out;
}

Result<ViewInfo> ViewManager::refresh_view(std::string_view name) {
  auto entry = find(name);
  if (!entry) return fail(not_found(name));
  MutexLock running(entry->run_mu);
  Query query;
  std::string source;
  {
    // The query and source are copied out and data_mu is released before the run, so readers keep
    // the old rows for the whole scan.
    MutexLock hold(entry->data_mu);
    if (!entry->live) return fail(not_found(name));
    query = entry->view.definition.query;
    source = entry->view.definition.source_collection;
  }
  if (engine_->recording()) (void)record_action(*engine_, root_, ViewAction{view_action::Refresh{std::string(name)}});
  QueryResult result = run(query, source);
  MutexLock hold(entry->data_mu);
  // Deleted while the query ran: the rows go nowhere.
  if (!entry->live) return fail(not_found(name));
  MaterializedView& view = entry->view;
  view.records = std::move(result.records);
  view.total_count = result.total_count;
  view.last_refreshed = Timestamp::now();
  return view_info(view);
}

bool ViewManager::remove_live(std::string_view name, MaterializedView* removed) {
  auto entry = find(name);
  if (!entry) return false;
  // data_mu is taken before the map shard, following the header's lock order. `live` goes false
  // before the erase, so a refresh already waiting on run_mu finds the entry dead afterwards.
  MutexLock hold(entry->data_mu);
  if (!entry->live) return false;
  entry->live = false;
  erase_if_same(std::string(name), entry);
  if (removed) *removed = entry->view;
  return true;
}

Result<Unit> ViewManager::delete_view(std::string_view name, Change* change) {
  MaterializedView removed;
  if (!remove_live(name, change ? &removed : nullptr)) return fail(not_found(name));
  // The null value marks the deletion. A failed put leaves change->stored empty, so undo will not
  // roll back a write that never happened.
  auto put = storage_->storage_put(kViewsNamespace, name, Json());
  if (change) {
    *change = Change{std::string(name), std::move(removed), std::nullopt};
    if (put) change->stored = std::move(*put);
  }
  return Unit{};
}

void ViewManager::undo(const Change& change) {
  if (change.removed) {
    auto entry = std::make_shared<Entry>();
    {
      MutexLock hold(entry->data_mu);
      entry->view = *change.removed;
      entry->live = true;
    }
    // If the name was taken again since the delete, the insert fails and the removed view is not
    // restored; the count rises only when the insert succeeds.
    if (views_.insert(change.name, std::move(entry))) entry_count_.fetch_add(1);
  } else {
    (void)remove_live(change.name);
  }
  if (change.stored) storage_->storage_rollback(FullKey{kViewsNamespace, change.name}, *change.stored);
}

std::vector<ViewInfo> ViewManager::list_views() const {
  std::vector<ViewInfo> out;
  for (const auto& entry : views_.values()) {
    MutexLock hold(entry->data_mu);
    if (entry->live) out.push_back(view_info(entry->view));
  }
  return out;
}

std::vector<std::string> ViewManager::stale_view_names(std::chrono::nanoseconds max_age) const {
  std::vector<std::string> stale;
  // Timestamp::now() is read for each entry, so a later entry is measured against a later instant.
  for (const auto& [name, entry] : views_.snapshot()) {
    MutexLock hold(entry->data_mu);
    // A view still being created counts as stale: its scan may have run before the write that
    // asked for this pass, and its refresh waits for the create to end (run mutex).
    if (!entry->live || older_than(entry->view.last_refreshed, Timestamp::now(), max_age)) stale.push_back(name);
  }
  return stale;
}

Result<std::vector<ViewInfo>> ViewManager::refresh_stale_views(std::chrono::nanoseconds max_age) {
  return refresh_views(stale_view_names(max_age));
}

Result<std::vector<ViewInfo>> ViewManager::refresh_views(const std::vector<std::string>& names) {
  std::vector<ViewInfo> refreshed;
  for (const std::string& name : names) {
    auto info = refresh_view(name);
    if (info) {
      refreshed.push_back(std::move(*info));
    } else if (!is_not_found(info.error(), name)) {
      // The first error other than not-found ends the loop; the views refreshed before it stay
      // refreshed, but their infos are not returned.
      return fail(info.error());
    }
  }
  return refreshed;
}

void ViewManager::request_refresh() {
  // Without views there is nothing to refresh; a create counts its entry before it scans.
  if (entry_count_.load() == 0) return;
  // The flag is set before the running check, so a runner that is just finishing sees it in
  // run_refresh_passes and serves it.
  refresh_wanted_.store(true);
  bool expected = false;
  if (!refresh_running_.compare_exchange_strong(expected, true)) return;
  // shared_from_this needs the manager to be owned by a shared_ptr, which view_manager_new
  // provides. The capture keeps the manager alive until the passes end.
  asio::post(runtime::Runtime::get().blocking_executor(), [self = shared_from_this()] { self->run_refresh_passes(); });
}

void ViewManager::run_refresh_passes() {
  for (;;) {
    // Taking the request before the pass: a write that asks during the pass gets a pass after it.
    while (refresh_wanted_.exchange(false)) {
      // A max_age of 0 selects every view refreshed strictly before now, plus every placeholder,
      // so each pass refreshes all views.
      refresh_passes_.fetch_add(1);
      (void)refresh_stale_views(std::chrono::nanoseconds(0));
    }
    refresh_running_.store(false);
    // A request that found the runner still marked running is served here.
    if (!refresh_wanted_.load()) return;
    bool expected = false;
    // If a new request_refresh wins this exchange first, it has posted its own runner, so this one
    // can stop.
    if (!refresh_running_.compare_exchange_strong(expected, true)) return;
  }
}

void ViewManager::load_stored_views() {
  for (const std::string& key : storage_->storage_list_keys(kViewsNamespace)) {
    auto stored = storage_->storage_get(kViewsNamespace, key);
    // A deleted view's null value is not skipped here but refused by the strict reader on the next
    // line.
    if (!stored || !stored->value) continue;
    auto definition = deserialize_view_definition(*stored->value);
    if (!definition) continue;
    // No run_mu is taken: view_manager_new calls this before the manager is returned to any other
    // thread.
    QueryResult result = run(definition->query, definition->source_collection);
    auto entry = std::make_shared<Entry>();
    {
      MutexLock hold(entry->data_mu);
      entry->view =
          MaterializedView{std::move(*definition), std::move(result.records), result.total_count, Timestamp::now()};
      entry->live = true;
    }
    // The count rises only when insert_or_assign returns true.
    if (views_.insert_or_assign(key, std::move(entry))) entry_count_.fetch_add(1);
  }
}

std::shared_ptr<ViewManager> view_manager_new(std::shared_ptr<CausalStorage> storage,
                                              const DistinctionContext& context) {
  auto manager = std::make_shared<ViewManager>(std::move(storage), context);
  // The manager is loaded before it is returned, so no other caller can see it half-filled.
  manager->load_stored_views();
  return manager;
}

}  // namespace vessik
