// The tiered read: hot, warm, cold and deep tiers, then the store. At most one tier lock is held
// at a time and none across a store read, except that a hot-tier update reads the store's current
// version under the key's hot stripe lock, so racing updates of one key leave the newest one
// cached. The hot tier guards itself with short stripe locks: no caller suspends on it.
// Only the store answers a read (a hot entry counts only while it is the store's current version;
// the other tiers hold no values); the tiers' steps of a miss are bookkeeping. So lookup_now can
// answer from the store and the hot tier with try-locks alone and leave that bookkeeping (and a
// promotion) to a settling task on the runtime, run soon after in the order the reads made it.
#include <utility>

#include "core/vessik.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

// What a read answered at once still owes the tiers: a miss's bookkeeping (with the answer it
// gave), or the promotion of the store's version over a stale hot entry. Items form a lock-free
// stack, so the reading thread never waits; the task that empties it restores their order.
struct Vessik::ReadSettling {
  struct Item {
    FullKey key;
    Result<VersionedValue> stored;
    bool missed;
    Item* next = nullptr;
  };
  // More pending items than this, and reads take the asynchronous path until the task caught up.
  static constexpr size_t kMaxPending = 4096;

  std::atomic<Item*> head{nullptr};
  std::atomic<size_t> pending{0};

  ~ReadSettling() { delete_list(head.exchange(nullptr)); }
  static void delete_list(Item* item) {
    while (item) delete std::exchange(item, item->next);
  }
  // True when the stack was empty, i.e. when no settling task is due to take this item.
  bool push(Item* item) {
    pending.fetch_add(1, std::memory_order_relaxed);
    item->next = head.load(std::memory_order_relaxed);
    while (!head.compare_exchange_weak(item->next, item, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return item->next == nullptr;
  }
  // Everything pushed so far, oldest first.
  Item* take_all() {
    Item* stack = head.exchange(nullptr, std::memory_order_acquire);
    Item* fifo = nullptr;
    while (stack) {
      Item* next = stack->next;
      stack->next = fifo;
      fifo = stack;
      stack = next;
    }
    return fifo;
  }
};

std::shared_ptr<Vessik::ReadSettling> Vessik::make_read_settling() { return std::make_shared<ReadSettling>(); }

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
  auto stored = storage_->storage_get(full.ns, full.key);
  auto settling = settle_miss(std::move(full), stored);
  co_await std::move(settling);
  co_return stored;
}

std::optional<Result<VersionedValue>> Vessik::lookup_now(std::string_view ns, std::string_view key) {
  if (read_settling_->pending.load(std::memory_order_relaxed) >= ReadSettling::kMaxPending) return std::nullopt;
  // The store first: it takes nothing but a shard's read lock, so a busy one leaves no trace. Read
  // before the hot tier, the answer is the store's version at a moment within this call, as on
  // the asynchronous path.
  std::optional<Result<VersionedValue>> current = storage_->try_storage_get(ns, key);
  if (!current) return std::nullopt;
  FullKey full{std::string(ns), std::string(key)};
  std::optional<std::optional<VersionedValue>> cached = try_hot_get(*hot_, full);
  if (!cached) return std::nullopt;

  // Events only now, with no lock held: the sink may take the interpreter lock.
  log::event(log::Target::kCore, log::Level::kTrace, "Starting tiered memory lookup");
  if (*cached) {
    if (!*current) return current;
    if ((*current)->write_id == (**cached).write_id) {
      log::event(log::Target::kCore, log::Level::kTrace, "Hot memory hit");
      return Result<VersionedValue>(std::move(**cached));
    }
  }
  log::event(log::Target::kCore, log::Level::kTrace, "Hot memory miss");
  const bool missed = !*cached;
  auto* item = new ReadSettling::Item{std::move(full), *current, missed};
  if (read_settling_->push(item)) runtime::spawn(settle_reads(weak_from_this()));
  return current;
}

asio::awaitable<void> Vessik::settle_reads(std::weak_ptr<Vessik> weak) {
  std::shared_ptr<Vessik> db = weak.lock();
  if (!db) co_return;  // the items go with the database
  ReadSettling& settling = *db->read_settling_;
  while (ReadSettling::Item* items = settling.take_all()) {
    for (ReadSettling::Item* item = items; item; item = item->next) {
      if (item->missed) {
        auto settled = db->settle_miss(std::move(item->key), item->stored);
        co_await std::move(settled);
      } else {
        auto promoting = db->promote_to_hot(std::move(item->key), std::move(*item->stored));
        co_await std::move(promoting);
      }
      settling.pending.fetch_sub(1, std::memory_order_relaxed);
    }
    ReadSettling::delete_list(items);
  }
}

asio::awaitable<void> Vessik::settle_miss(FullKey full, const Result<VersionedValue>& stored) {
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
    if (found && stored) {
      auto promoting = promote_to_warm(std::move(full), *stored);
      co_await std::move(promoting);
      co_return;
    }
  }

  {
    auto deep_locking = runtime::read_locked(*deep_);
    auto deep = co_await std::move(deep_locking);
  }

  if (!stored) co_return;
  auto promoting = promote_to_hot(std::move(full), *stored);
  co_await std::move(promoting);
}

asio::awaitable<void> Vessik::promote_to_hot(FullKey key, VersionedValue version) {
  std::optional<HotEviction> evicted = hot_put_current(key, version);
  if (!evicted) co_return;
  // Filed under the evicted version's own key, so the warm tier's key map stays truthful. A warm
  // put runs under the tier's shared hold: promotions never wait for each other.
  auto warm_locking = runtime::read_locked(*warm_);
  auto warm = co_await std::move(warm_locking);
  warm_put(*warm, std::move(evicted->key), evicted->version);
}

asio::awaitable<void> Vessik::promote_to_warm(FullKey key, VersionedValue version) {
  {
    auto warm_locking = runtime::read_locked(*warm_);
    auto warm = co_await std::move(warm_locking);
    warm_put(*warm, key, version);
  }
  auto promoting = promote_to_hot(std::move(key), std::move(version));
  co_await std::move(promoting);
}

}  // namespace vessik
