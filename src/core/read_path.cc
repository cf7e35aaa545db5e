// The tiered read: hot, warm, cold and deep tiers, then the store. A miss's tier steps hold the
// warm, cold and deep tiers' shared holds together (taken in that order, as the maintenance passes
// take theirs); a hot-tier update reads the store's current version under the key's hot stripe
// lock, so racing updates of one key leave the newest one cached. The hot tier guards itself with
// short stripe locks: no caller suspends on it.
// Only the store answers a read (a hot entry counts only while it is the store's current version;
// the other tiers hold no values); the tiers' steps of a miss are bookkeeping. So lookup_now
// answers from the store and the hot tier with try-locks alone, and does that bookkeeping (and a
// promotion) at once with the version it read when every tier's hold is free and no earlier read's
// steps are pending; otherwise it leaves them to a settling task on the runtime, run soon after in
// the order the reads made it.
#include <chrono>
#include <utility>

#include "core/vessik.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

// What a read answered at once still owes the tiers: a miss's bookkeeping, or the promotion of
// the store's version over a stale hot entry. Items form a lock-free stack, so the reading thread
// never waits; the task that empties it restores their order. An item holds the key alone (the
// reading thread copies no version): the task promotes what the store holds when it runs, which
// is what a promotion resolves to anyway, and promotes nothing for a key that has gone.
struct Vessik::ReadSettlingItem {
  FullKey key;
  bool found;   // the read found a current version
  bool missed;  // the hot tier did not hold the key
  ReadSettlingItem* next = nullptr;
};

struct Vessik::ReadSettling {
  using Item = ReadSettlingItem;
  // More pending items than this, and reads take the asynchronous path until the task caught up.
  static constexpr size_t kMaxPending = 4096;

  // A task that stays a moment after the stack ran dry, so a steady stream of reads wakes the
  // runtime once, not once per read.
  static constexpr std::chrono::microseconds kLinger{200};

  std::atomic<Item*> head{nullptr};
  std::atomic<size_t> pending{0};
  std::atomic<bool> settling{false};  // a settling task runs or is about to

  ~ReadSettling() { delete_list(head.exchange(nullptr)); }
  static void delete_list(Item* item) {
    while (item) delete std::exchange(item, item->next);
  }
  // True when no settling task runs: the caller starts one.
  bool push(Item* item) {
    pending.fetch_add(1, std::memory_order_relaxed);
    item->next = head.load(std::memory_order_relaxed);
    // Sequentially consistent with may_end's pair: either this pusher sees the task's turn given
    // up, or the task sees the item.
    while (!head.compare_exchange_weak(item->next, item, std::memory_order_seq_cst, std::memory_order_relaxed)) {}
    return !settling.exchange(true, std::memory_order_seq_cst);
  }
  // A task about to end: false when an item came after it gave up its turn and no other task
  // took it over, so it must go on.
  bool may_end() {
    settling.store(false, std::memory_order_seq_cst);
    return head.load(std::memory_order_seq_cst) == nullptr || settling.exchange(true, std::memory_order_seq_cst);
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

size_t Vessik::reads_unsettled() const { return read_settling_->pending.load(std::memory_order_acquire); }

asio::awaitable<Result<VersionedValue>> Vessik::lookup_tiered(std::string ns, std::string key) {
  FullKey full{std::move(ns), std::move(key)};
  log::event(log::Target::kCore, log::Level::kTrace, "Starting tiered memory lookup");

  std::optional<VersionedValue> cached = hot_get(*hot_, full);
  StoredVersionPtr current = storage_->current_record(full);
  if (cached) {
    // A hot entry is only as good as the store says: a write that bypassed this tier (a store-only
    // batch, a peer's write, a merge, a tombstone) may have replaced or removed the version.
    if (!current) co_return fail(DatabaseError::key_not_found(std::move(full.ns), std::move(full.key)));
    if (current->write_id() == VersionId(cached->write_id)) {
      log::event(log::Target::kCore, log::Level::kTrace, "Hot memory hit");
      co_return std::move(*cached);
    }
    log::event(log::Target::kCore, log::Level::kTrace, "Hot memory miss");
    auto promoting = promote_to_hot(full, current);
    co_await std::move(promoting);
    co_return to_versioned(*current);
  }
  log::event(log::Target::kCore, log::Level::kTrace, "Hot memory miss");
  auto settling = settle_miss(full, current);
  co_await std::move(settling);
  if (!current) co_return fail(DatabaseError::key_not_found(std::move(full.ns), std::move(full.key)));
  co_return to_versioned(*current);
}

std::optional<Result<VersionedValue>> Vessik::lookup_now(std::string_view ns, std::string_view key) {
  if (read_settling_->pending.load(std::memory_order_relaxed) >= ReadSettling::kMaxPending) return std::nullopt;
  FullKey full{std::string(ns), std::string(key)};
  // The store first: it takes nothing but a shard's read lock, so a busy one leaves no trace. Read
  // before the hot tier, the answer is the store's version at a moment within this call, as on
  // the asynchronous path. The record is shared and never changes, so its value is read (parsed)
  // only once every lock is let go, and the tiers keep the record itself.
  std::optional<StoredVersionPtr> current = storage_->try_current_record(full);
  if (!current) return std::nullopt;
  // The store's version is the answer either way, so the hot tier is only asked whether it holds
  // that version (a hit with equal identifiers is the very same version).
  const StoredVersionPtr& record = *current;
  std::optional<HotMemory::Probe> probe =
      try_hot_probe(*hot_, full, record ? record->write_id() : VersionId(), record.get());
  if (!probe) return std::nullopt;

  // Events only now, with no lock held: the sink may take the interpreter lock.
  log::event(log::Target::kCore, log::Level::kTrace, "Starting tiered memory lookup");
  auto answer = [&]() -> Result<VersionedValue> {
    if (!record) return fail(DatabaseError::key_not_found(std::move(full.ns), std::move(full.key)));
    return to_versioned(*record);
  };
  if (*probe != HotMemory::Probe::kMiss && !record) return answer();
  if (*probe == HotMemory::Probe::kCurrent) {
    log::event(log::Target::kCore, log::Level::kTrace, "Hot memory hit");
    return answer();
  }
  log::event(log::Target::kCore, log::Level::kTrace, "Hot memory miss");
  const bool missed = *probe == HotMemory::Probe::kMiss;
  if (!settle_now(full, record, missed)) {
    auto* item = new ReadSettling::Item{full, static_cast<bool>(record), missed};
    if (read_settling_->push(item)) runtime::spawn(settle_reads(weak_from_this()));
  }
  return answer();
}

asio::awaitable<void> Vessik::settle_reads(std::weak_ptr<Vessik> weak) {
  for (bool lingered = false;;) {
    {
      // Held only while settling: a database released meanwhile goes at once, items and all.
      std::shared_ptr<Vessik> db = weak.lock();
      if (!db) co_return;
      ReadSettling& settling = *db->read_settling_;
      ReadSettling::Item* items = settling.take_all();
      if (!items && lingered) {
        if (settling.may_end()) co_return;
        lingered = false;
        continue;
      }
      size_t settled_items = 0;
      for (ReadSettling::Item* item = items; item; item = item->next) ++settled_items;
      if (!db->settle_batch_held(items)) {
        // A tier is held exclusively (a maintenance pass): item by item, waiting where needed.
        for (ReadSettling::Item* item = items; item; item = item->next) {
          StoredVersionPtr stored = db->settling_version(*item);
          if (item->missed) {
            auto settled = db->settle_miss(std::move(item->key), std::move(stored));
            co_await std::move(settled);
          } else if (stored) {
            auto promoting = db->promote_to_hot(std::move(item->key), std::move(stored));
            co_await std::move(promoting);
          }
        }
      }
      // Once per batch: the count shares its cache line with every reading thread.
      settling.pending.fetch_sub(settled_items, std::memory_order_release);
      ReadSettling::delete_list(items);
      lingered = !items;
    }
    if (lingered) {
      asio::steady_timer pause(co_await asio::this_coro::executor, ReadSettling::kLinger);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

StoredVersionPtr Vessik::settling_version(const ReadSettling::Item& item) const {
  if (!item.found) return nullptr;
  return storage_->current_record(item.key);
}

bool Vessik::settle_now(const FullKey& key, const StoredVersionPtr& stored, bool missed) {
  // Steps still pending run first, so a read's steps never overtake an earlier read's.
  if (read_settling_->pending.load(std::memory_order_acquire) != 0) return false;
  auto warm = warm_->try_read();
  auto cold = warm ? cold_->try_read() : std::nullopt;
  auto deep = cold ? deep_->try_read() : std::nullopt;
  if (!deep) return false;
  const Timestamp now = Timestamp::now();
  if (missed) {
    settle_miss_held(**warm, **cold, key, stored, now);
  } else if (stored) {
    promote_to_hot_held(**warm, key, stored, now);
  }
  return true;
}

bool Vessik::settle_batch_held(const ReadSettling::Item* items) {
  // One set of shared holds for the whole batch: most batches meet no maintenance pass.
  auto warm = warm_->try_read();
  auto cold = warm ? cold_->try_read() : std::nullopt;
  auto deep = cold ? deep_->try_read() : std::nullopt;
  if (!deep) return false;
  for (const ReadSettling::Item* item = items; item; item = item->next) {
    StoredVersionPtr stored = settling_version(*item);
    const Timestamp now = Timestamp::now();
    if (item->missed) {
      settle_miss_held(**warm, **cold, item->key, stored, now);
    } else if (stored) {
      promote_to_hot_held(**warm, item->key, stored, now);
    }
  }
  return true;
}

namespace {

// The hot tier holds the store's record itself, counted by the record's own count.
const HeldVersion::Kind kStoredRecord{
    [](const void* p) noexcept { (void)StoredVersionPtr::share(static_cast<const StoredVersion*>(p)).release(); },
    [](const void* p) noexcept { StoredVersionPtr dropped(static_cast<const StoredVersion*>(p)); },
    [](const void* p) { return to_versioned(*static_cast<const StoredVersion*>(p)); },
};

}  // namespace

HotVersion Vessik::hot_version_of(StoredVersionPtr record) {
  HotVersion out{record->write_id(), record->timestamp(), {}};
  out.held = HeldVersion(record.release(), &kStoredRecord);
  return out;
}

void Vessik::promote_to_hot_held(const WarmMemory& warm, const FullKey& key, const StoredVersionPtr& record,
                                 Timestamp now) {
  // Filed under the evicted version's own key, so the warm tier's key map stays truthful.
  if (std::optional<HotEviction> evicted = hot_put_current(key, [&] { return hot_version_of(record); })) {
    warm_put(warm, std::move(evicted->key), evicted->write_id, evicted->timestamp, now);
  }
}

asio::awaitable<void> Vessik::settle_miss(FullKey full, StoredVersionPtr stored) {
  // The three tiers' shared holds together, at once when they are free (a settling task runs one
  // miss after another, and a suspension per tier would cost more than the steps); otherwise
  // waited for in the maintenance passes' order, warm before cold, so no cycle can form.
  auto warm = warm_->try_read();
  auto cold = warm ? cold_->try_read() : std::nullopt;
  auto deep = cold ? deep_->try_read() : std::nullopt;
  if (!deep) {
    deep.reset();
    cold.reset();
    warm.reset();
    auto warm_locking = runtime::read_locked(*warm_);
    warm.emplace(co_await std::move(warm_locking));
    auto cold_locking = runtime::read_locked(*cold_);
    cold.emplace(co_await std::move(cold_locking));
    auto deep_locking = runtime::read_locked(*deep_);
    deep.emplace(co_await std::move(deep_locking));
  }
  settle_miss_held(**warm, **cold, full, stored, Timestamp::now());
}

void Vessik::settle_miss_held(const WarmMemory& warm, const ColdMemory& cold, const FullKey& full,
                              const StoredVersionPtr& stored, Timestamp now) {
  // Counts a warm hit and refreshes the entry; the warm tier holds no values, so the read goes on.
  if (std::optional<VersionId> warm_id = warm_lookup_id(warm, full)) warm_get(warm, *warm_id, now);
  std::optional<std::string> cold_id = cold_lookup_id(cold, full);
  const bool in_cold = cold_id && cold_get(cold, *cold_id);
  if (!stored) return;
  if (in_cold) {
    promote_to_warm_held(warm, full, stored, now);
  } else {
    promote_to_hot_held(warm, full, stored, now);
  }
}

asio::awaitable<void> Vessik::promote_to_hot(FullKey key, StoredVersionPtr record) {
  // A warm put runs under the tier's shared hold: promotions never wait for each other.
  auto warm_locking = runtime::read_locked(*warm_);
  auto warm = co_await std::move(warm_locking);
  promote_to_hot_held(*warm, key, record, Timestamp::now());
}

void Vessik::promote_to_warm_held(const WarmMemory& warm, const FullKey& key, const StoredVersionPtr& record,
                                  Timestamp now) {
  warm_put(warm, key, record->write_id(), record->timestamp(), now);
  promote_to_hot_held(warm, key, record, now);
}

}  // namespace vessik
