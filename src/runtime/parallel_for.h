// parallel_for: runs body(i) for every i in [0, n) on the calling thread and on helpers posted to
// the blocking pool, for CPU-heavy work that splits into independent pieces (a scan by shard).
// Pieces are claimed from one counter; the caller claims too and waits only for pieces a running
// helper has already claimed, so it never waits on queued work: nesting it, or every pool thread
// calling it at once, cannot deadlock. `body` must not throw and must not block.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "quorl/src/primitives/thread_annotations.h"
#include "runtime/runtime.h"

namespace vessik::runtime {

template <class F>
void parallel_for(size_t n, size_t helpers, F&& body) {
  struct State {
    std::atomic<size_t> next{0};
    quorl::Mutex mu;
    size_t done GUARDED_BY(mu) = 0;
    quorl::CondVar all_done;
  };
  if (n == 0) return;
  auto state = std::make_shared<State>();
  auto* fn = &body;
  // A helper that starts after every piece was claimed touches only the shared state, never `body`.
  auto work = [state, fn, n] {
    size_t ran = 0;
    for (size_t i; (i = state->next.fetch_add(1)) < n; ++ran) (*fn)(i);
    if (ran == 0) return;
    quorl::MutexLock lock(state->mu);
    state->done += ran;
    if (state->done == n) state->all_done.notify_all();
  };
  for (size_t h = 0; h < helpers && h + 1 < n; ++h) asio::post(Runtime::get().blocking_executor(), work);
  work();
  quorl::MutexLock lock(state->mu);
  while (state->done != n) state->all_done.wait(state->mu);
}

}  // namespace vessik::runtime
