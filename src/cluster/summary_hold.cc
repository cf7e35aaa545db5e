#include "cluster/summary_hold.h"

#include "runtime/runtime.h"

namespace vessik {

SummaryHold::SummaryHold() : held_(std::make_shared<Held>()), timer_(runtime::executor()) {}

std::shared_ptr<const SyncTable> SummaryHold::Held::within_hold(std::shared_ptr<const SyncTable>& ended) {
  MutexLock lock(mu);
  if (table && Clock::now() >= until) ended = std::move(table);
  return table;
}

std::shared_ptr<const SyncTable> SummaryHold::held() {
  std::shared_ptr<const SyncTable> ended;
  return held_->within_hold(ended);
}

void SummaryHold::take(std::shared_ptr<const SyncTable> table, Clock::duration hold) {
  const auto until = Clock::now() + hold;
  {
    MutexLock lock(held_->mu);
    held_->table = std::move(table);
    held_->until = until;
  }
  // A connection that only pings, or sends nothing, must not keep the summary: its next frame may
  // never come.
  timer_.expires_at(until);
  timer_.async_wait([weak = std::weak_ptr<Held>(held_)](asio::error_code ec) {
    if (ec) return;
    if (auto held = weak.lock()) {
      std::shared_ptr<const SyncTable> ended;
      held->within_hold(ended);
    }
  });
}

}  // namespace vessik
