// The database's query and view operations: the work runs in the query engine and the views
// manager; what belongs here is the choice of thread and the logged second write that makes a
// view's creation or removal survive a reopen of an on-disk database. A create or delete holds its
// name's view hold from the manager's step to that logged write (and to the manager's undo when
// that write fails), so the log ends on the manager's last word for every name.
#include "core/vessik.h"
#include "query/execute.h"
#include "runtime/runtime.h"

namespace vessik {

asio::awaitable<QueryResult> Vessik::query(std::string ns, Query query) {
  auto running = runtime::run_blocking([storage = storage_, ns = std::move(ns), query = std::move(query)] {
    return query_namespace(query, *storage, ns);
  });
  co_return co_await std::move(running);
}

asio::awaitable<Result<ViewInfo>> Vessik::create_view(ViewDefinition definition) {
  auto holding = view_order_.lock(definition.name);
  auto hold = co_await std::move(holding);
  // The manager consumes its copy; the kept one is what the log receives.
  auto change = std::make_shared<ViewManager::Change>();
  auto creating = runtime::run_blocking([views = views_, copy = definition, change]() mutable {
    return views->create_view(std::move(copy), change.get());
  });
  auto created = co_await std::move(creating);
  if (!created || !db_path_) co_return created;
  const std::string name = definition.name;
  auto putting = put_value(kViewsNamespace, name, serialize_view_definition(definition));
  auto logged = co_await std::move(putting);
  if (!logged) {
    // Not in the log, so not in a reopened database: neither in this one.
    views_->undo(*change);
    co_return fail(logged.error());
  }
  co_return created;
}

asio::awaitable<Result<ViewInfo>> Vessik::refresh_view(std::string name) {
  auto refreshing =
      runtime::run_blocking([views = views_, name = std::move(name)] { return views->refresh_view(name); });
  co_return co_await std::move(refreshing);
}

asio::awaitable<Result<Unit>> Vessik::delete_view(std::string name) {
  auto holding = view_order_.lock(name);
  auto hold = co_await std::move(holding);
  ViewManager::Change change;
  auto deleted = views_->delete_view(name, &change);
  if (!deleted || !db_path_) co_return deleted;
  auto putting = delete_key(kViewsNamespace, std::move(name));
  auto logged = co_await std::move(putting);
  if (!logged) {
    // The logged definition still stands, so a reopened database would bring the view back.
    views_->undo(change);
    co_return fail(logged.error());
  }
  co_return logged;
}

std::vector<ViewInfo> Vessik::list_views() const { return views_->list_views(); }

Result<QueryResult> Vessik::query_view(std::string_view name) const { return views_->query_view(name); }

}  // namespace vessik
