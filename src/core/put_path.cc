// The logged write paths: put, delete, batch put and the versions taken from peers. Order of one write: the value's
// fold (on the blocking pool for a long value), store step and log reservation under the key's write-order stripe,
// then the durable append (value files, then the log line, on the blocking pool), the broadcast spawn, the hot-tier put
// and the (coalesced) view-refresh request. A failed append is the caller's error: the write is rolled back out of the
// store before the caller hears of it, skips the broadcast and the hot tier, and every later logged write of the
// database is refused until it is reopened. A batch folds its values on the pool while the caller still converts them
// (batch_fold.h) and stores them under all its stripes once they are folded; only the items that stay in the hot tier
// are put there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/vessik.h"
#include "runtime/parallel_for.h"
#include "runtime/runtime.h"
#include "types/clock_bound.h"
#include "types/log.h"

namespace vessik {

using persistence::WriteAheadLog;

namespace {

// What one write path logs around its durable append.
struct AppendTexts {
  const char* persisting;
  const char* persisted;
  const char* failed;
};

constexpr AppendTexts kPutAppend{"Persisting to WAL", "Write persisted to WAL", "Failed to persist write to WAL"};
constexpr AppendTexts kBatchAppend{"Persisting batch to WAL", "Batch persisted to WAL",
                                   "Failed to persist batch to WAL"};
constexpr AppendTexts kReplicaAppend{"Persisting replicated write to WAL", "Replicated write persisted to WAL",
                                     "Failed to persist replicated write to WAL"};

// Finishes the append reserved under the write-order stripe (or takes the reservation's failure)
// and returns its error, if any, for the caller to roll back and report.
// The completion runs on the blocking pool and keeps the log, and with it the lock file, alive:
// if the caller is cancelled meanwhile, the append still runs to its end and the lock outlives it.
asio::awaitable<std::optional<DatabaseError>> finish_append(std::shared_ptr<WriteAheadLog> wal,
                                                            Result<Unit> reservation,
                                                            std::optional<WriteAheadLog::Ticket> ticket,
                                                            AppendTexts texts) {
  log::event(log::Target::kCore, log::Level::kTrace, texts.persisting);
  Result<Unit> appended = std::move(reservation);
  if (ticket) {
    auto completing = wal->complete_async(std::move(*ticket));
    appended = co_await std::move(completing);
  }
  if (appended) {
    log::event(log::Target::kCore, log::Level::kTrace, texts.persisted);
    co_return std::nullopt;
  }
  log::event(log::Target::kCore, log::Level::kError, texts.failed, {{"error", appended.error().display()}});
  co_return appended.error();
}

size_t pool_helpers() { return std::max(1u, std::thread::hardware_concurrency()) - 1; }

// Below this many items a batch folds and commits inline: a hop to the pool would cost more than
// it saves.
constexpr size_t kInlineBatchItems = BatchFold::kInlineItems;

// A duration as "1.5s", "2.25ms", "150µs" or "10ns".
std::string duration_debug(std::chrono::nanoseconds d) {
  const uint64_t n = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(frac));
      std::string f(buf);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (n >= 1'000'000'000) return with_fraction(n / 1'000'000'000, n % 1'000'000'000, 9, "s");
  if (n >= 1'000'000) return with_fraction(n / 1'000'000, n % 1'000'000, 6, "ms");
  if (n >= 1'000) return with_fraction(n / 1'000, n % 1'000, 3, "\xC2\xB5s");
  return std::to_string(n) + "ns";
}

// Whether `value`'s canonical text is at most `budget` bytes long, found by charging its parts against
// the budget until it runs out, so a big value costs about `budget` bytes' worth of walking. Strings
// count without escapes and every scalar as a few bytes: the fold's cost, not the exact text, is
// what is weighed. Nesting deeper than any value a caller converts counts as too long.
bool text_within(const Json& value, size_t& budget, int depth = 0) {
  constexpr int kMaxDepth = 128;
  auto take = [&budget](size_t bytes) {
    if (bytes > budget) return false;
    budget -= bytes;
    return true;
  };
  if (depth > kMaxDepth) return false;
  if (const auto* text = value.get_ptr<const Json::string_t*>()) return take(text->size() + 2);
  if (const auto* items = value.get_ptr<const Json::array_t*>()) {
    if (!take(2)) return false;
    for (const Json& item : *items) {
      if (!take(1) || !text_within(item, budget, depth + 1)) return false;
    }
    return true;
  }
  if (const auto* members = value.get_ptr<const Json::object_t*>()) {
    if (!take(2)) return false;
    for (const auto& [name, member] : *members) {
      if (!take(name.size() + 4) || !text_within(member, budget, depth + 1)) return false;
    }
    return true;
  }
  return take(8);
}

bool folds_on_caller(const Json& value) {
  size_t budget = Vessik::kFoldOnCallerBytes;
  return text_within(value, budget);
}

}  // namespace

void Vessik::roll_back(const std::vector<std::pair<FullKey, VersionedValue>>& written, bool refuse_writes) {
  if (refuse_writes) writes_refused_.store(true);
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    MutexLock order(write_order_.stripe(it->first));
    storage_->storage_rollback(it->first, it->second);
  }
}

std::optional<HotEviction> Vessik::hot_put_current(const FullKey& key, quorl::FunctionRef<HotVersion()> fallback) {
  return hot_put_resolved(*hot_, key, [&]() -> HotVersion {
    if (StoredVersionPtr current = storage_->current_record(key)) return hot_version_of(std::move(current));
    return fallback();
  });
}

void Vessik::spawn_broadcasts(const std::vector<std::pair<FullKey, VersionedValue>>& broadcasts) {
  if (auto node = cluster()) {
    for (const auto& [key, version] : broadcasts) ClusterNode::replicate(node, key, version);
  }
}

struct Vessik::PutStep {
  FullKey key;
  VersionedValue version;
  Result<Unit> reservation = Unit{};
  std::optional<WriteAheadLog::Ticket> ticket;
};

std::optional<Result<Vessik::PutStep>> Vessik::store_for_put(std::string ns, std::string key, Json& value,
                                                             bool try_only,
                                                             std::optional<quorl::ValueIdentity> identified) {
  auto announce = [] {
    log::event(log::Target::kCore, log::Level::kTrace, "Serializing value");
    log::event(log::Target::kCore, log::Level::kTrace, "Storing in CausalStorage");
  };
  // A put that may not wait announces itself once it holds its stripe, after letting it go: no
  // event (which may take the interpreter lock) is emitted under a core lock, nor twice when the
  // caller falls back to waiting.
  if (!try_only) announce();
  PutStep step{FullKey{std::move(ns), std::move(key)}, {}, Unit{}, std::nullopt};
  // Identified before the key's exclusion: the fold is the costly step and needs no lock.
  const quorl::ValueIdentity identity = identified ? std::move(*identified) : storage_->identify_value(value);
  std::optional<DatabaseError> refused;
  {
    Mutex& stripe = write_order_.stripe(step.key);
    if (try_only) {
      if (!stripe.try_lock()) return std::nullopt;
    } else {
      stripe.lock();
    }
    MutexLock order(stripe, std::adopt_lock);
    if (writes_refused_.load()) {
      refused = DatabaseError::storage(kWritesRefusedText);
    } else {
      auto node = cluster();
      auto stored = storage_->storage_put_identified(step.key.ns, step.key.key, std::move(value), identity,
                                                     node ? &node->clock_name() : nullptr);
      if (!stored) {
        refused = stored.error();
      } else {
        step.version = std::move(*stored);
        if (wal_) {
          auto reserved = wal_->reserve(step.key.ns, step.key.key, step.version, nullptr, identity.text);
          if (reserved)
            step.ticket = std::move(*reserved);
          else
            step.reservation = fail(reserved.error());
        }
      }
    }
  }
  if (try_only) announce();
  if (refused) return fail(std::move(*refused));
  log::event(log::Target::kCore, log::Level::kDebug, "Value stored", {{"version", step.version.distinction_id}});
  return step;
}

Result<VersionedValue> Vessik::finish_put(PutStep& step, std::optional<DatabaseError> log_error) {
  if (log_error) {
    roll_back({{step.key, step.version}}, step.ticket.has_value());
    return fail(std::move(*log_error));
  }
  spawn_broadcasts({{step.key, step.version}});
  (void)hot_put_current(step.key, [&] { return HotVersion::of(step.version); });
  log::event(log::Target::kCore, log::Level::kTrace, "Value promoted to hot memory");
  views_->request_refresh();
  log::event(log::Target::kCore, log::Level::kInfo, "Put operation completed",
             {{"version", step.version.distinction_id}});
  return std::move(step.version);
}

asio::awaitable<Result<VersionedValue>> Vessik::put_value(std::string ns, std::string key, Json value) {
  // A long fold never suspends: on a runtime worker it would hold up the network and timers queued
  // behind it. The pool folds the value in place; this frame waits for it, even when cancelled.
  std::optional<quorl::ValueIdentity> identity;
  if (!folds_on_caller(value)) {
    auto folding = runtime::run_blocking([this, &value] { return storage_->identify_value(value); });
    identity.emplace(co_await std::move(folding));
  }
  auto stored = store_for_put(std::move(ns), std::move(key), value, false, std::move(identity));
  if (!*stored) co_return fail(stored->error());
  PutStep& step = **stored;
  std::optional<DatabaseError> log_error;
  if (db_path_) {
    std::optional<WriteAheadLog::Ticket> ticket;
    if (step.ticket) ticket.emplace(std::move(*step.ticket));
    auto appending = finish_append(wal_, step.reservation, std::move(ticket), kPutAppend);
    log_error = co_await std::move(appending);
  }
  co_return finish_put(step, std::move(log_error));
}

bool Vessik::put_value_now(std::string ns, std::string key, Json& value, PutDone done) {
  if (!folds_on_caller(value)) return false;
  auto stored = store_for_put(std::move(ns), std::move(key), value, true);
  if (!stored) return false;
  if (!*stored) {
    done(fail(stored->error()), nullptr);
    return true;
  }
  auto step = std::make_shared<PutStep>(std::move(**stored));
  auto finish = [self = shared_from_this(), step, done](std::optional<DatabaseError> log_error) {
    std::exception_ptr fault;
    std::optional<Result<VersionedValue>> result;
    try {
      result.emplace(self->finish_put(*step, std::move(log_error)));
    } catch (...) {
      fault = std::current_exception();
    }
    done(result ? std::move(*result) : fail(DatabaseError::storage("internal fault")), fault);
  };
  if (!db_path_ || !step->ticket) {
    // Nothing to wait for: no log, or its reservation failed (the put then fails as put_value's does).
    std::optional<DatabaseError> log_error;
    if (db_path_) {
      log::event(log::Target::kCore, log::Level::kTrace, kPutAppend.persisting);
      if (step->reservation) {
        log::event(log::Target::kCore, log::Level::kTrace, kPutAppend.persisted);
      } else {
        log::event(log::Target::kCore, log::Level::kError, kPutAppend.failed,
                   {{"error", step->reservation.error().display()}});
        log_error = step->reservation.error();
      }
    }
    finish(std::move(log_error));
    return true;
  }
  log::event(log::Target::kCore, log::Level::kTrace, kPutAppend.persisting);
  WriteAheadLog::Ticket ticket = std::move(*step->ticket);
  // The ticket stays marked as taken: a failed append rolls back as a reserved one.
  step->ticket.emplace();
  wal_->complete_then(std::move(ticket), [finish = std::move(finish)](Result<Unit> appended) mutable {
    // The flusher's thread runs the rest when it can neither wait on the interpreter lock nor
    // hold up the groups behind it for long: a success whose events nobody listens to.
    if (appended && !log::enabled(log::Level::kInfo)) {
      log::event(log::Target::kCore, log::Level::kTrace, kPutAppend.persisted);
      return finish(std::nullopt);
    }
    asio::post(runtime::executor(), [finish = std::move(finish), appended = std::move(appended)]() mutable {
      if (appended) {
        log::event(log::Target::kCore, log::Level::kTrace, kPutAppend.persisted);
        return finish(std::nullopt);
      }
      log::event(log::Target::kCore, log::Level::kError, kPutAppend.failed, {{"error", appended.error().display()}});
      finish(appended.error());
    });
  });
  return true;
}

asio::awaitable<Result<Unit>> Vessik::delete_key(std::string ns, std::string key) {
  // A deleted key is never a search hit: its vector leaves the index on every way out of this
  // call, a failed or cancelled append included (the null version is then already current), but
  // not a delete refused before anything was stored, which leaves the value current.
  struct DropVector {
    Vessik* db;
    FullKey key;
    bool keep = false;
    ~DropVector() {
      if (!keep) db->index_remove(key.ns, key.key);
    }
  } drop{this, FullKey{ns, key}};
  auto putting = put_value(std::move(ns), std::move(key), Json(nullptr));
  auto stored = co_await std::move(putting);
  if (!stored) {
    drop.keep = is_clock_bound_refusal(stored.error());
    co_return fail(stored.error());
  }
  co_return Unit{};
}

asio::awaitable<Result<ReplicaOutcome>> Vessik::take_replica(FullKey key, VersionedValue version) {
  std::vector<VersionedValue> one;
  one.push_back(std::move(version));
  auto taking = take_replicas(std::move(key), std::move(one), HeldAnswer::kCurrent);
  auto outcomes = co_await std::move(taking);
  co_return std::move(outcomes.front());
}

asio::awaitable<std::vector<Result<ReplicaOutcome>>> Vessik::take_replicas(FullKey key,
                                                                           std::vector<VersionedValue> versions,
                                                                           HeldAnswer held, ContentId content) {
  auto logged = [](const Result<ReplicaOutcome>& taken) {
    return taken && (taken->kind == ReplicaOutcome::Kind::kApplied || taken->kind == ReplicaOutcome::Kind::kKept);
  };
  std::vector<Result<ReplicaOutcome>> outcomes;
  outcomes.reserve(versions.size());
  size_t stored = 0;
  Result<Unit> reservation = Unit{};
  std::optional<WriteAheadLog::Ticket> ticket;
  {
    MutexLock order(write_order_.stripe(key));
    if (writes_refused_.load()) {
      outcomes.assign(versions.size(), fail(DatabaseError::storage(kWritesRefusedText)));
      co_return outcomes;
    }
    for (auto& version : versions) {
      outcomes.push_back(storage_->apply_replica_version(key, std::move(version), held, content));
      stored += logged(outcomes.back()) ? 1 : 0;
    }
    if (wal_ && stored > 0) {
      std::vector<persistence::BatchEntry> entries;
      entries.reserve(stored);
      for (const auto& taken : outcomes) {
        if (!logged(taken)) continue;
        entries.push_back({key.ns, key.key, &taken->version, taken->superseded_by ? &*taken->superseded_by : nullptr});
      }
      // A lone version is logged as a lone replicated write is.
      auto reserved = entries.size() == 1
                          ? wal_->reserve(entries[0].ns, entries[0].key, *entries[0].version, entries[0].superseded_by)
                          : wal_->reserve_batch(entries);
      if (reserved)
        ticket = std::move(*reserved);
      else
        reservation = fail(reserved.error());
    }
  }
  if (stored == 0) co_return outcomes;
  if (db_path_) {
    const bool reserved = ticket.has_value();
    auto appending = finish_append(wal_, std::move(reservation), std::move(ticket), kReplicaAppend);
    if (auto log_error = co_await std::move(appending)) {
      std::vector<std::pair<FullKey, VersionedValue>> written;
      written.reserve(stored);
      for (auto& taken : outcomes) {
        if (!logged(taken)) continue;
        written.emplace_back(key, std::move(taken->version));
        taken = fail(*log_error);
      }
      roll_back(written, reserved);
      co_return outcomes;
    }
  }
  for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
    if (*it && (*it)->kind == ReplicaOutcome::Kind::kApplied) {
      const VersionedValue& applied = (*it)->version;
      (void)hot_put_current(key, [&] { return HotVersion::of(applied); });
      break;
    }
  }
  co_return outcomes;
}

struct Vessik::BatchCommit {
  std::vector<StoredVersionPtr> records;
  Result<Unit> reservation = Unit{};
  std::optional<WriteAheadLog::Ticket> ticket;
};

// The batch goes to the store once every value is folded, as one spread over its keys, so the
// pool's threads are woken once for the whole batch; the clock is read for each item in item
// order, so timestamps increase in item order and a key's items chain in order.
Result<Unit> Vessik::commit_batch(BatchFold& batch, bool inline_batch, BatchCommit& out) {
  auto& keys = batch.keys();
  const size_t n = keys.size();
  // A big batch commits its keys side by side on the pool (this thread claims groups too).
  auto spread = [inline_batch](size_t pieces, quorl::FunctionRef<void(size_t)> piece) {
    if (inline_batch) {
      for (size_t i = 0; i < pieces; ++i) piece(i);
    } else {
      runtime::parallel_for(pieces, pool_helpers(), [&](size_t i) { piece(i); });
    }
  };
  auto stripes = write_order_.stripes_for(keys, [](const FullKey& key) -> const FullKey& { return key; });
  WriteOrder::lock_all(stripes);
  Result<Unit> committed = Unit{};
  if (writes_refused_.load()) committed = fail(DatabaseError::storage(kWritesRefusedText));
  if (committed) {
    auto node = cluster();
    batch.fold_through(n);
    std::vector<CausalStorage::FoldedItem> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) items.push_back({&keys[i], &batch.ids()[i], batch.texts()[i], batch.pinned(i)});
    auto records = storage_->storage_put_batch_spread(items, node ? &node->clock_name() : nullptr, spread);
    if (records)
      out.records = std::move(*records);
    else
      committed = fail(records.error());
  }
  if (committed) {
    if (wal_) {
      // The log takes the ids from these and each value's text from the batch.
      std::vector<VersionedValue> logged;
      logged.reserve(n);
      for (const auto& record : out.records) logged.push_back(to_versioned(*record, nullptr));
      std::vector<persistence::BatchEntry> entries;
      entries.reserve(n);
      for (size_t i = 0; i < n; ++i)
        entries.push_back({keys[i].ns, keys[i].key, &logged[i], nullptr, batch.texts()[i]});
      auto reserved = wal_->reserve_batch(entries);
      if (reserved)
        out.ticket = std::move(*reserved);
      else
        out.reservation = fail(reserved.error());
    }
  }
  WriteOrder::unlock_all(stripes);
  return committed;
}

namespace {

// Item i's value as a shared tree: the tree it came as when the batch kept it, else read back from
// the store (or the store's pinned tree). Takes a kept tree out of the batch.
JsonPtr batch_value(BatchFold& batch, size_t i, const StoredVersion& record) {
  if (Json* kept = batch.kept_tree(i)) return std::make_shared<const Json>(std::move(*kept));
  return record.value->tree();
}

// The items whose hot-tier puts decide what the tier holds once the batch is in, in item order:
// the last item of each of the batch's last `limit` distinct keys. Run one at a time the tier is
// exact LRU, so every earlier item's entry would be pushed out by these (or replaced by its key's
// later item) before the batch ends; its put is skipped.
std::vector<size_t> hot_tail(const std::vector<FullKey>& keys, size_t limit) {
  struct Hash {
    size_t operator()(const FullKey* k) const { return FullKeyHash{}(*k); }
  };
  struct Eq {
    bool operator()(const FullKey* a, const FullKey* b) const { return *a == *b; }
  };
  std::unordered_set<const FullKey*, Hash, Eq> seen;
  std::vector<size_t> tail;
  for (size_t i = keys.size(); i-- > 0 && tail.size() < limit;) {
    if (seen.insert(&keys[i]).second) tail.push_back(i);
  }
  std::reverse(tail.begin(), tail.end());
  return tail;
}

}  // namespace

std::shared_ptr<BatchFold> Vessik::begin_batch(size_t capacity, bool results) const {
  // Trees nobody reads are freed as soon as they are folded; a peer's broadcasts carry values.
  return BatchFold::make(engine_, capacity, !results && !cluster() ? capacity : 0);
}

asio::awaitable<Result<std::vector<VersionedValue>>> Vessik::put_batch(std::vector<BatchItem> items) {
  auto batch = begin_batch(items.size());
  for (auto& item : items) batch->add(std::move(item.ns), std::move(item.key), std::move(item.value));
  items = {};
  batch->finish();
  auto putting = put_batch(std::move(batch));
  co_return co_await std::move(putting);
}

asio::awaitable<Result<std::vector<VersionedValue>>> Vessik::put_batch(std::shared_ptr<BatchFold> batch) {
  auto storing = store_batch(std::move(batch), true);
  co_return co_await std::move(storing);
}

asio::awaitable<Result<size_t>> Vessik::put_batch_count(std::shared_ptr<BatchFold> batch) {
  const size_t n = batch->size();
  auto storing = store_batch(std::move(batch), false);
  auto stored = co_await std::move(storing);
  if (!stored) co_return fail(stored.error());
  co_return n;
}

asio::awaitable<Result<std::vector<VersionedValue>>> Vessik::store_batch(std::shared_ptr<BatchFold> batch,
                                                                         bool results) {
  const size_t n = batch->size();
  if (n == 0) co_return std::vector<VersionedValue>{};
  const auto start = std::chrono::steady_clock::now();
  const std::string count = std::to_string(n);
  log::event(log::Target::kCore, log::Level::kTrace, "Starting batch put operation", {{"count", count}});
  log::event(log::Target::kCore, log::Level::kTrace, "Storing batch in CausalStorage");

  // A big batch waits for its folds and commits on the blocking pool; the pool body works on the
  // batch and on `commit` in place: this frame waits for it, even when cancelled.
  const bool inline_batch = n <= kInlineBatchItems;
  BatchCommit commit;
  Result<Unit> stored = Unit{};
  if (inline_batch) {
    stored = commit_batch(*batch, true, commit);
  } else {
    auto committing = runtime::run_blocking([&] { return commit_batch(*batch, false, commit); });
    stored = co_await std::move(committing);
  }
  if (!stored) co_return fail(stored.error());
  const auto& keys = batch->keys();
  const std::vector<StoredVersionPtr>& records = commit.records;

  if (db_path_) {
    const bool reserved = commit.ticket.has_value();
    auto appending = finish_append(wal_, std::move(commit.reservation), std::move(commit.ticket), kBatchAppend);
    if (auto log_error = co_await std::move(appending)) {
      std::vector<std::pair<FullKey, VersionedValue>> written;
      written.reserve(n);
      for (size_t i = 0; i < n; ++i) written.emplace_back(keys[i], to_versioned(*records[i], nullptr));
      roll_back(written, reserved);
      co_return fail(std::move(*log_error));
    }
  }
  const bool broadcast = cluster() != nullptr;
  std::vector<VersionedValue> versions;
  if (results || broadcast) {
    versions.reserve(n);
    for (size_t i = 0; i < n; ++i) versions.push_back(to_versioned(*records[i], batch_value(*batch, i, *records[i])));
  }
  if (broadcast) {
    std::vector<std::pair<FullKey, VersionedValue>> pairs;
    pairs.reserve(n);
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(keys[i], versions[i]);
    spawn_broadcasts(pairs);
  }
  for (size_t i : hot_tail(keys, std::max<uint64_t>(hot_->capacity(), 1))) {
    (void)hot_put_current(keys[i], [&] { return hot_version_of(records[i]); });
  }
  log::event(log::Target::kCore, log::Level::kTrace, "Batch values promoted to hot memory");
  views_->request_refresh();

  log::event(log::Target::kCore, log::Level::kInfo, "Batch put operation completed",
             {{"count", count}, {"elapsed", duration_debug(std::chrono::steady_clock::now() - start)}});
  co_return std::move(versions);
}

Result<std::vector<VersionedValue>> Vessik::put_batch_in_ns(std::string ns,
                                                            std::vector<std::pair<std::string, Json>> items) {
  std::vector<std::pair<FullKey, Json>> to_store;
  to_store.reserve(items.size());
  for (auto& [key, value] : items) to_store.emplace_back(FullKey{ns, std::move(key)}, std::move(value));
  return storage_->storage_put_batch(std::move(to_store));
}

}  // namespace vessik
