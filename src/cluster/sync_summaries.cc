#include "cluster/sync_summaries.h"

#include <algorithm>
#include <string>

#include "cluster/sync_frames.h"
#include "types/log.h"

namespace vessik {

asio::awaitable<std::shared_ptr<const SyncTable>> SyncSummaries::for_peer(std::shared_ptr<CausalStorage> storage) {
  return obtain(std::move(storage), Need::kFresh, {});
}

asio::awaitable<std::shared_ptr<const SyncTable>> SyncSummaries::since(std::shared_ptr<CausalStorage> storage,
                                                                       Clock::time_point since) {
  return obtain(std::move(storage), Need::kSince, since);
}

uint64_t SyncSummaries::builds() const {
  MutexLock lock(mu_);
  return builds_;
}

size_t SyncSummaries::alive() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(handed_.begin(), handed_.end(), [](const auto& held) { return !held.expired(); }));
}

size_t SyncSummaries::served_alive() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(served_.begin(), served_.end(), [](const auto& served) { return !served.table.expired(); }));
}

size_t SyncSummaries::alive_locked() {
  std::erase_if(handed_, [](const auto& held) { return held.expired(); });
  return handed_.size();
}

size_t SyncSummaries::served_locked() {
  std::erase_if(served_, [](const auto& served) { return served.table.expired(); });
  return served_.size();
}

std::shared_ptr<const SyncTable> SyncSummaries::usable(Need need, Clock::time_point since, std::string& warning) {
  if (!current_) return nullptr;
  if (need == Need::kSince) return began_ >= since ? current_ : nullptr;
  const auto age = Clock::now() - began_;
  if (age < std::max(fresh_, builds_per_window_ * took_)) return to_peer(current_, began_, warning);
  if (served_locked() < kMostHeld) return nullptr;
  // At the bound: the newest of those served, however old it is.
  auto table = to_peer(current_, began_, warning);
  if (table == current_) tell_held(age, warning);
  return table;
}

void SyncSummaries::tell_held(Clock::duration age, std::string& warning) {
  if (told_ || age < hold_) return;
  told_ = true;
  warning = "Anti-entropy: " + std::to_string(alive_locked()) +
            " summaries of the store are held by connections and passes; peers are served one built " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + " s ago until those end";
}

std::shared_ptr<const SyncTable> SyncSummaries::to_peer(std::shared_ptr<const SyncTable> table, Clock::time_point began,
                                                        std::string& warning) {
  served_locked();
  // Holders let go without the lock: what is alive is what locks now.
  std::shared_ptr<const SyncTable> newest;
  Clock::time_point newest_began;
  size_t alive = 0;
  for (const auto& s : served_) {
    auto held = s.table.lock();
    if (!held) continue;
    if (held == table) return table;
    ++alive;
    newest = std::move(held);
    newest_began = s.began;
  }
  if (alive < kMostHeld) {
    served_.push_back({table, began});  // summaries only get newer: the list stays oldest first
    return table;
  }
  // Older summaries are still held (by connections within their hold): another one would add a
  // summary's worth of memory for every round of holders, the summaries of this node's own passes
  // included, which the newest ask of its peers would otherwise hand on.
  tell_held(Clock::now() - newest_began, warning);
  return newest;
}

asio::awaitable<std::shared_ptr<const SyncTable>> SyncSummaries::obtain(std::shared_ptr<CausalStorage> storage,
                                                                        Need need, Clock::time_point since) {
  std::string warning;
  std::shared_ptr<const SyncTable> table;
  {
    MutexLock lock(mu_);
    table = usable(need, since, warning);
  }
  if (!warning.empty()) log::event(log::Target::kCluster, log::Level::kWarn, warning);
  if (table) co_return table;
  // One build at a time: those who wait for it find it when they get the lock.
  auto guard = co_await build_.write();
  {
    MutexLock lock(mu_);
    table = usable(need, since, warning);
  }
  if (!warning.empty()) log::event(log::Target::kCluster, log::Level::kWarn, warning);
  if (table) co_return table;
  const auto began = Clock::now();
  table = co_await build_table(storage);
  {
    MutexLock lock(mu_);
    current_ = table;
    began_ = began;
    took_ = Clock::now() - began;
    alive_locked();
    handed_.push_back(table);
    ++builds_;
    told_ = false;
    // Another asker may have taken the last room while this one built.
    if (need == Need::kFresh) table = to_peer(table, began, warning);
  }
  if (!warning.empty()) log::event(log::Target::kCluster, log::Level::kWarn, warning);
  co_return table;
}

}  // namespace vessik
