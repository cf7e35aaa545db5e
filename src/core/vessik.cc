// Opening and release of the database object. The persistent opening changes the file system in
// this order: directory creation (clean outcome only) and lock file, then nothing but reads until
// the first write. Every component is built in one fixed order (hot, warm, cold, deep tiers,
// identities, views, subscriptions, lifecycle, shutdown signal, vector index): the order in which
// components record their first actions in the engine depends on it.
#include "core/vessik.h"

#include <string_view>

#include "lifecycle/background_tasks.h"
#include "persistence/wal_reader.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

namespace fs = std::filesystem;

struct Vessik::Parts {
  std::optional<fs::path> db_path;
  std::shared_ptr<CausalStorage> storage;
  DistinctionContext context;
  std::shared_ptr<Engine> engine;
  Distinction storage_root;
  VessikConfig config;
  std::shared_ptr<persistence::WriteAheadLog> wal;
};

Vessik::Parts Vessik::first_parts(VessikConfig config) {
  Vessik::Parts parts;
  parts.config = config;
  parts.context = distinction_context_new();
  parts.engine = parts.context.engine;
  parts.storage_root = root_for_kind(parts.context.roots, RootKind::kStorage);
  return parts;
}

namespace {

// Yes when the parent directory holds "wal" or the path itself exists; a failed test is no.
bool database_exists(const fs::path& db_path) {
  std::error_code ec;
  fs::path parent = db_path.parent_path();
  if (parent.empty() && db_path.has_relative_path()) parent = fs::path(".");
  if (!parent.empty() && fs::exists(parent / "wal", ec)) return true;
  return fs::exists(db_path, ec);
}

}  // namespace

Vessik::Vessik(Parts parts)
    : db_path_(std::move(parts.db_path)),
      storage_(std::move(parts.storage)),
      context_(std::move(parts.context)),
      engine_(std::move(parts.engine)),
      storage_root_(std::move(parts.storage_root)),
      config_(parts.config),
      wal_(std::move(parts.wal)) {
  hot_ = hot_memory_new(config_.hot_capacity, 2, context_);
  warm_ = warm_memory_new(context_);
  cold_ = cold_memory_new(context_);
  deep_ = deep_memory_new(context_);
  auth_ = auth_manager_new(storage_, config_.auth, context_);
  views_ = view_manager_new(storage_, context_);
  subscriptions_ = subscription_store_new(context_);
  lifecycle_ = std::make_shared<LifecycleManager>(build_lifecycle(context_, default_lifecycle_config()));
  shutdown_tx_.emplace();
  shutdown_rx_.emplace(shutdown_tx_->subscribe());
  vector_index_ = vector_index_new();
  rebuild_vector_index();
}

std::shared_ptr<Vessik> Vessik::assemble(Parts parts) {
  std::shared_ptr<Vessik> db(new Vessik(std::move(parts)));
  if (db->config_.background_enabled) {
    BackgroundSettings settings;
    settings.idle_scan_interval = db->config_.idle_scan_interval;
    settings.demotion_interval = db->config_.demotion_interval;
    settings.snapshot_interval = db->config_.snapshot_interval;
    // The tasks hold the tiers and the store, never the object, so they do not keep it alive.
    start_background_tasks(TierHandles{db->hot_, db->warm_, db->cold_, db->deep_, db->storage_}, settings,
                           *db->shutdown_rx_);
  }
  return db;
}

Vessik::~Vessik() {
  // Documented release order. Closing the shutdown signal only posts wake-ups to the periodic
  // tasks; nothing here waits for them.
  db_path_.reset();
  storage_.reset();
  context_ = DistinctionContext{};
  engine_.reset();
  views_.reset();
  subscriptions_.reset();
  hot_.reset();
  warm_.reset();
  cold_.reset();
  deep_.reset();
  auth_.reset();
  lifecycle_.reset();
  vector_index_.reset();
  cluster_.store(nullptr);
  shutdown_tx_.reset();
  shutdown_rx_.reset();
  // The log holds the lock file, and so does every append still running on the blocking pool (of
  // a cancelled put): the lock file says "CLEAN" only once no write of this object can follow.
  if (wal_) wal_->owner_released();
  wal_.reset();
}

asio::awaitable<std::shared_ptr<Vessik>> Vessik::open_in_memory(VessikConfig config) {
  log::event(log::Target::kCore, log::Level::kInfo, "Starting Vessik in-memory instance");
  Parts parts = first_parts(config);
  parts.storage = std::make_shared<CausalStorage>(parts.context.engine);
  auto db = assemble(std::move(parts));
  log::event(log::Target::kCore, log::Level::kInfo, "Vessik in-memory instance started");
  co_return db;
}

asio::awaitable<Result<std::shared_ptr<Vessik>>> Vessik::open_with_persistence(std::string path, VessikConfig config) {
  // A NUL would silently cut the path short at the system call.
  if (path.find('\0') != std::string::npos)
    co_return fail(DatabaseError::storage("Invalid database path: it contains a NUL byte"));
  // An empty path names no directory; the system calls would report "Not a directory" or worse.
  if (path.empty()) co_return fail(DatabaseError::storage("Invalid database path: it is empty"));
  fs::path db_path(path);
  log::event(log::Target::kCore, log::Level::kInfo, "Starting Vessik with persistence", {{"db_path", path}});
  Parts parts = first_parts(config);

  // The lock is held by a shared handle from here on: released with this frame on a failure or a
  // cancellation, it writes "CLEAN" and drops the flock.
  // Awaitables are built in statements of their own: temporaries with destructors inside a
  // co_await expression are not reliably handled by the compiler we build with.
  auto acquiring = runtime::run_blocking([db_path]() -> Result<std::shared_ptr<persistence::LockFile>> {
    auto lock = persistence::LockFile::acquire(db_path);
    if (!lock) return fail(lock.error());
    return std::shared_ptr<persistence::LockFile>(std::move(*lock));
  });
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return fail(acquired.error());
  std::shared_ptr<persistence::LockFile> lock = std::move(*acquired);

  auto testing = runtime::run_blocking([db_path] { return database_exists(db_path); });
  const bool exists = co_await std::move(testing);
  parts.storage = std::make_shared<CausalStorage>(parts.context.engine);
  if (exists) {
    log::event(log::Target::kCore, log::Level::kInfo, "Loading existing database from WAL");
    auto storage = parts.storage;
    auto replaying = runtime::run_blocking([db_path, storage] {
      auto fold = [engine = storage->engine()](const Json& value) { return engine->value_to_distinction(value).id; };
      return persistence::replay_log(
          db_path,
          [&](const std::string& ns, const std::string& key, VersionedValue v) {
            storage->insert_version(ns, key, std::move(v));
          },
          fold,
          [&](const std::string& ns, const std::string& key, VersionedValue v, const std::string& later) {
            return storage->insert_superseded_version(ns, key, std::move(v), later);
          });
    });
    auto replayed = co_await std::move(replaying);
    if (!replayed) co_return fail(replayed.error());
    log::event(log::Target::kCore, log::Level::kInfo, "Database loaded from WAL",
               {{"keys", std::to_string(parts.storage->storage_key_count())}});
  } else {
    log::event(log::Target::kCore, log::Level::kInfo, "Creating new database");
  }
  auto opening = runtime::run_blocking(
      // Handed over, not copied: a copy left in the finished job would outlive a quick release.
      [db_path, lock = std::move(lock)]() mutable {
        return persistence::WriteAheadLog::open(db_path, std::move(lock));
      });
  parts.wal = co_await std::move(opening);
  parts.db_path = std::move(db_path);
  co_return assemble(std::move(parts));
}

}  // namespace vessik
