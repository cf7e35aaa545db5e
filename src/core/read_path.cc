// The tiered read: hot, warm, cold and deep tiers, then the store. At most one tier lock is held
// at a time and none across a store read, except that a hot-tier update reads the store's current
// version under the key's hot stripe lock, so racing updates of one key leave the newest one
// cached. The hot tier guards itself with short stripe locks: no caller suspends on it.
#include "core/vessik.h"
#include "types/log.h"

namespace vessik {


asio::awaitable<Result<VersionedValue>> Vessik::lookup_tiered(std::string ns, std::string key) {
  FullKey full{std::move(ns), std::move(key)};
  log::event(log::Target::kCore, log::Level::kTrace, "Starting tiered memory lookup");

  std::optional<VersionedValue> cached = hot_get(*hot_, full);
  if (cached) {
    // A hot entry is only as good as the store says: a write that bypassed this tier (a store-only
    // batch, a peer's write, a merge, a tombstone) may have replaced or removed the version.
    auto current = storage_->storage_get(full.ns, full.key);
    if (!current) co_return fail(current.error());
    if (current->write_id == cached->write_id) {
      log::event(log::Target::kCore, log::Level::kTrace, "Hot memory hit");
      co_return std::move(*cached);
    }
    log::event(log::Target::kCore, log::Level::kTrace, "Hot memory miss");
    auto promoting = promote_to_hot(full, *current);
    co_await std::move(promoting);
    co_return std::move(*current);
  }
  log::event(log::Target::kCore, log::Level::kTrace, "Hot memory miss");

  std::optional<std::string> warm_id;
  {
    auto warm_locking = runtime::read_locked(*warm_);
    auto warm = co_await std::move(warm_locking);
    warm_id = warm_lookup_id(*warm, full);
  }
  if (warm_id) {
    // Counts a warm hit and refreshes the entry; the warm tier holds no values, so the read goes on.
    auto warm_locking = runtime::read_locked(*warm_);
    auto warm = co_await std::move(warm_locking);
    warm_get(*warm, *warm_id);
  }

  std::optional<std::string> cold_id;
  {
    auto cold_locking = runtime::read_locked(*cold_);
    auto cold = co_await std::move(cold_locking);
    cold_id = cold_lookup_id(*cold, full);
  }
  if (cold_id) {
    bool found;
    {
      auto cold_locking = runtime::read_locked(*cold_);
    auto cold = co_await std::move(cold_locking);
      found = cold_get(*cold, *cold_id).has_value();
    }
    if (found) {
      auto stored = storage_->storage_get(full.ns, full.key);
      if (stored) {
        auto promoting = promote_to_warm(full, *stored);
        co_await std::move(promoting);
        co_return std::move(*stored);
      }
    }
  }

  {
    auto deep_locking = runtime::read_locked(*deep_);
    auto deep = co_await std::move(deep_locking);
  }

  auto stored = storage_->storage_get(full.ns, full.key);
  if (!stored) co_return fail(stored.error());
  auto promoting = promote_to_hot(full, *stored);
  co_await std::move(promoting);
  co_return std::move(*stored);
}

asio::awaitable<void> Vessik::promote_to_hot(FullKey key, VersionedValue version) {
  std::optional<HotEviction> evicted = hot_put_current(key, version);
  if (!evicted) co_return;
  // Filed under the evicted version's own key, so the warm tier's key map stays truthful.
  auto warm_locking = runtime::write_locked(*warm_);
  auto warm = co_await std::move(warm_locking);
  warm_put(*warm, std::move(evicted->key), evicted->version);
}

asio::awaitable<void> Vessik::promote_to_warm(FullKey key, VersionedValue version) {
  {
    auto warm_locking = runtime::write_locked(*warm_);
    auto warm = co_await std::move(warm_locking);
    warm_put(*warm, key, version);
  }
  auto promoting = promote_to_hot(std::move(key), std::move(version));
  co_await std::move(promoting);
}

}  // namespace vessik
