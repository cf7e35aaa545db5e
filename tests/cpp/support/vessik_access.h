// The tests' way to the components of an open database, which its public face does not show:
// `VessikTestAccess::storage(db)`, `::hot(db)` and so on. Production code never includes this.
#pragma once

#include <memory>

#include "core/vessik.h"

namespace vessik {

// Each accessor returns a const reference to the database's own member, so a test sees the live
// component and not a copy, and the reference is only valid while `db` lives. None of them change
// the database, but the objects behind the shared pointers can still be driven through them.
struct VessikTestAccess {
  static const std::shared_ptr<CausalStorage>& storage(const Vessik& db) { return db.storage_; }
  static const std::shared_ptr<Engine>& engine(const Vessik& db) { return db.engine_; }
  static const DistinctionContext& context(const Vessik& db) { return db.context_; }
  static const Distinction& storage_root(const Vessik& db) { return db.storage_root_; }
  static const std::shared_ptr<ViewManager>& views(const Vessik& db) { return db.views_; }
  static const std::shared_ptr<SubscriptionStore>& subscriptions(const Vessik& db) { return db.subscriptions_; }
  static const std::shared_ptr<HotTier>& hot(const Vessik& db) { return db.hot_; }
  static const std::shared_ptr<WarmTier>& warm(const Vessik& db) { return db.warm_; }
  static const std::shared_ptr<ColdTier>& cold(const Vessik& db) { return db.cold_; }
  static const std::shared_ptr<DeepTier>& deep(const Vessik& db) { return db.deep_; }
  static const std::shared_ptr<AuthManager>& auth(const Vessik& db) { return db.auth_; }
  static const std::shared_ptr<LifecycleManager>& lifecycle(const Vessik& db) { return db.lifecycle_; }
  static const std::shared_ptr<VectorIndex>& vector_index(const Vessik& db) { return db.vector_index_; }
  // Unlike its neighbours, this one calls `db.cluster()` and returns the shared pointer by value,
  // so the test holds its own reference to the node.
  static std::shared_ptr<ClusterNode> cluster(const Vessik& db) { return db.cluster(); }
  static const std::shared_ptr<persistence::WriteAheadLog>& wal(const Vessik& db) { return db.wal_; }
  // Returns a count from `db.reads_unsettled()`, not a member, so each call reads the current
  // figure.
  static size_t reads_unsettled(const Vessik& db) { return db.reads_unsettled(); }
};

}  // namespace vessik
