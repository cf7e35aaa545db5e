// DatabaseReplicas: where a node started with a database takes its peers' versions, through the
// database's logged replica path. The node's tasks hold it and may outlive the database, so it holds
// the database weakly, and strongly only for a take's store step and log append; the node's stop
// closes it and waits for those (close), so once the stop returns nothing of the node keeps the
// database, or its directory's lock, alive.
// What grows with a value's size stays out of that hold: each version's distinction is folded here
// first, a large value's on the blocking pool a piece at a time and given up when the node stops; a
// version the store holds already is not folded at all; and a key's takes that bring a large value
// run one at a time, so that copies of one version brought by several passes are folded once (a
// take waiting for its turn holds the value it brought, and no text of it). A version under an id
// the store refuses (one with a colon) is not folded, and nothing is folded or written at all once
// the database refuses writes: a node whose disk filled would otherwise spend a core on every
// copy its peers offer, to refuse it.
// Lock: mu_ guards the count of takes that hold the database; nothing is called under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster_node.h"
#include "runtime/keyed_async_lock.h"
#include "runtime/shutdown_signal.h"
#include "types/thread_annotations.h"

namespace vessik {

class Vessik;

class DatabaseReplicas : public ReplicaStore {
 public:
  // `storage` is the database's store, used to fold and to find versions held already.
  DatabaseReplicas(std::weak_ptr<Vessik> db, std::shared_ptr<CausalStorage> storage)
      : db_(std::move(db)), storage_(std::move(storage)) {}

  asio::awaitable<Result<ReplicaOutcome>> take(FullKey key, VersionedValue version) override;
  asio::awaitable<std::vector<Result<ReplicaOutcome>>> take_all(FullKey key,
                                                                std::vector<VersionedValue> versions) override;
  asio::awaitable<void> close() override;
  // Once the database refuses writes (or is gone), until it is reopened.
  bool refuses_all() const override;

  // A value whose canonical text is this long or longer is folded on the blocking pool, a piece of
  // this size at a time (a fold costs a digest per byte: tens of milliseconds for a piece).
  static constexpr size_t kFoldApartBytes = size_t{64} << 10;
  // Whether the canonical text of `value` is `bytes` long or longer, as far as its strings, member
  // names and punctuation show without writing it (escapes and number digits only add to those):
  // a copy that waits for its turn must not write the text of a large value to find it is large.
  // No recursion, and the walk holds one place per level of nesting, never one per member: an
  // array of millions of numbers is found large at its brackets and commas.
  static bool text_at_least(const Json& value, size_t bytes);

 private:
  asio::awaitable<std::vector<Result<ReplicaOutcome>>> take_versions(FullKey key, std::vector<VersionedValue> versions,
                                                                     HeldAnswer held);
  // The distinction of a large value's text; none when the node stopped before it was done.
  asio::awaitable<std::optional<std::string>> fold_apart(std::string text);
  // Why every take fails now, before any work on its value (the database refuses writes, or is
  // gone); none while it takes them.
  const char* refusal() const;
  // A take that is about to hold the database counts itself in; false once closed.
  bool enter();
  void leave();

  std::weak_ptr<Vessik> db_;
  std::shared_ptr<CausalStorage> storage_;
  runtime::KeyedAsyncLock large_takes_;
  std::atomic<bool> closed_{false};
  Mutex mu_;
  size_t holding_ GUARDED_BY(mu_) = 0;
  runtime::ShutdownSender released_;  // fires once closed with no take holding the database
};

}  // namespace vessik
