// SyncSummaries: the store's summary for anti-entropy (a SyncTable, about 125 bytes a key), shared
// by every connection that asks and by this node's own passes, so that many askers cost what one
// costs. One summary is built at a time; an asker that needs one while a build runs waits for it.
// Peers are served the current summary while it is fresh: younger than the fresh window (a floor,
// or eight times what the last build took, so that a node under constant writes and questions spends
// at most an eighth of its time summarising, and a quiet node's next pass sees the last one's
// changes). This node's own pass takes a summary begun after the pass began,
// so that a pass asked for by a write sees that write.
// A summary stays alive as long as a connection or pass holds it. At most kMostHeld of them are
// ever served to peers while alive, whoever built them (a pass's summary served to a peer counts as
// one): past that, peers are served the newest of those however old it is until their holders let
// go (told in one WARNING once it is older than an honest pass holds one).
// Lock: mu_ (the current summary and the ones handed out); build_ is held across a build.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "cluster/sync_table.h"
#include "runtime/async_rw_lock.h"
#include "storage/causal_storage.h"
#include "types/thread_annotations.h"

namespace vessik {

class SyncSummaries {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMostHeld = 3;
  // `fresh`: the fresh window's floor; the window is at least `builds_per_window` times the last
  // build's time. `hold`: what an honest pass holds a summary for at most; a peer served at the
  // bound one older than that is told in the warning.
  SyncSummaries(Clock::duration fresh, Clock::duration hold, int builds_per_window = 8)
      : fresh_(fresh), hold_(hold), builds_per_window_(builds_per_window) {}

  // For a peer's frames: the current summary while it is fresh, else a new one.
  asio::awaitable<std::shared_ptr<const SyncTable>> for_peer(std::shared_ptr<CausalStorage> storage);
  // For this node's own pass, begun at `since`: a summary whose build began then or later.
  asio::awaitable<std::shared_ptr<const SyncTable>> since(std::shared_ptr<CausalStorage> storage,
                                                          Clock::time_point since);

  // Summaries built so far, how many are alive now, and how many of those were served to peers
  // (tests and benchmarks).
  uint64_t builds() const;
  size_t alive() const;
  size_t served_alive() const;

 private:
  enum class Need { kFresh, kSince };
  asio::awaitable<std::shared_ptr<const SyncTable>> obtain(std::shared_ptr<CausalStorage> storage, Need need,
                                                           Clock::time_point since);
  // The current summary when it serves the need (nullptr when a build is called for); `warning`:
  // what to tell once the lock is let go.
  std::shared_ptr<const SyncTable> usable(Need need, Clock::time_point since, std::string& warning) REQUIRES(mu_);
  // What a peer is served in place of `table` (begun at `began`): `table` itself while it is among
  // those served or the bound leaves room for it, else the newest of those served.
  std::shared_ptr<const SyncTable> to_peer(std::shared_ptr<const SyncTable> table, Clock::time_point began,
                                           std::string& warning) REQUIRES(mu_);
  // The one WARNING of an episode of held summaries, when a peer is served one `age` old at the bound.
  void tell_held(Clock::duration age, std::string& warning) REQUIRES(mu_);
  size_t alive_locked() REQUIRES(mu_);
  size_t served_locked() REQUIRES(mu_);

  const Clock::duration fresh_;
  const Clock::duration hold_;
  const int builds_per_window_;
  runtime::AsyncRwLock build_;
  mutable Mutex mu_;
  std::shared_ptr<const SyncTable> current_ GUARDED_BY(mu_);
  Clock::time_point began_ GUARDED_BY(mu_);                             // when the current one's build began
  Clock::duration took_ GUARDED_BY(mu_){};                              // what the last build took
  std::vector<std::weak_ptr<const SyncTable>> handed_ GUARDED_BY(mu_);  // every summary built, while alive
  struct Served {
    std::weak_ptr<const SyncTable> table;
    Clock::time_point began;
  };
  std::vector<Served> served_ GUARDED_BY(mu_);  // those served to peers, while alive, oldest first
  uint64_t builds_ GUARDED_BY(mu_) = 0;
  bool told_ GUARDED_BY(mu_) = false;  // the warning of this episode of held summaries
};

}  // namespace vessik
