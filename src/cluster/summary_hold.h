// SummaryHold: the summary of the store that one served connection's anti-entropy frames share. It
// is taken at the first frame that needs it and kept while the connection advances (so that its
// digests and listings agree), for at most its hold whatever the connection sends or leaves unsent
// meanwhile: a timer lets go of it when the hold ends, also while the connection waits for a frame.
// Lock: Held::mu (the summary and the end of its hold), short, never held while a summary is freed.
// The timer is touched by the connection's task only; its handler reaches the summary through a
// weak reference, so it may run after the connection ended.
#pragma once

#include <chrono>
#include <memory>

#include <asio.hpp>

#include "cluster/sync_table.h"
#include "types/thread_annotations.h"

namespace vessik {

class SummaryHold {
 public:
  using Clock = std::chrono::steady_clock;

  SummaryHold();

  // The summary taken, while its hold lasts; null before one is taken and once the hold ended.
  std::shared_ptr<const SyncTable> held();
  // Takes `table` for `hold` from now.
  void take(std::shared_ptr<const SyncTable> table, Clock::duration hold);

  SummaryHold(const SummaryHold&) = delete;
  SummaryHold& operator=(const SummaryHold&) = delete;

 private:
  struct Held {
    Mutex mu;
    std::shared_ptr<const SyncTable> table GUARDED_BY(mu);
    Clock::time_point until GUARDED_BY(mu);
    // The summary while its hold lasts; once it ended, let go of (and freed by the caller, unlocked).
    std::shared_ptr<const SyncTable> within_hold(std::shared_ptr<const SyncTable>& ended) EXCLUDES(mu);
  };
  std::shared_ptr<Held> held_;
  asio::steady_timer timer_;
};

}  // namespace vessik
