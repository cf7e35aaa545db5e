// The launcher (see bridge_launcher.h) and the task of every call: its body, then its
// completion without a further hop.
#include "bridge_launcher.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "types/thread_annotations.h"

namespace vessik::py::bridge {
namespace {

// The task, on its strand: the body, then its completion without a further hop. A call cancelled
// before it started never runs its body (the cancellation may have been emitted before the task
// could hear it).
asio::awaitable<void> run_call(SharedPtr shared, Body body) {
  shared->started = true;
  std::exception_ptr fault;
  Outcome out;
  if (!shared->cancel_requested.load()) {
    try {
      out = co_await std::move(body);
    } catch (...) {
      fault = std::current_exception();
    }
  }
  complete(shared, fault, std::move(out));
}

// Calls made on Python threads and not yet spawned. The first call of a burst posts one launcher,
// which takes every waiting call at once: each call but the last is posted to its own strand, so
// the runtime's workers run the bodies of a burst side by side; the last one starts inline on the
// launcher's worker when no other call is running, so a lone call pays no second wake-up. The
// launcher then lingers a moment:
// a program that awaits its calls one at a time makes its next call about when the last one
// completes, and a launcher still awake takes it without the wake-up of a sleeping worker.
struct Launch {
  SharedPtr call;
  Body body;
};
Mutex g_inbound_mu;
auto& g_inbound GUARDED_BY(g_inbound_mu) = *new std::vector<Launch>();
bool g_launching GUARDED_BY(g_inbound_mu) = false;  // a launcher is posted or lingering and will take g_inbound
std::atomic<bool> g_inbound_waiting{false};         // g_inbound is not empty; written under g_inbound_mu

constexpr auto kLauncherLinger = std::chrono::microseconds(100);

// On the call's strand, where its cancellation is emitted too (the signal is not thread-safe):
// starts the call's task. A cancellation emitted once the task listens but before run_call began
// makes the task end without running it; the completion handler then completes the call, so its
// references are released and it is no longer counted as unfinished. The task's end does nothing
// else, so it completes inline, not posted.
void spawn_call(SharedPtr call, Body body) {
  SharedPtr keep = call;
  auto on_end = [keep](std::exception_ptr) {
    if (!keep->started) complete(keep, nullptr, Outcome::none());
  };
  try {
    asio::co_spawn(keep->strand, run_call(std::move(call), std::move(body)),
                   asio::bind_cancellation_slot(keep->cancel.slot(),
                                                asio::bind_executor(runtime::InlineExecutor{}, std::move(on_end))));
  } catch (...) {
    complete(keep, std::current_exception(), Outcome::none());
  }
}

// Starts the call's task on its strand, inline when the strand is free on this worker.
void start_call(SharedPtr call, Body body) {
  SharedPtr keep = call;
  try {
    asio::dispatch(keep->strand, [call = std::move(call), body = std::move(body)]() mutable {
      spawn_call(std::move(call), std::move(body));
    });
  } catch (...) {
    complete(keep, std::current_exception(), Outcome::none());
  }
}

void launch_burst(std::vector<Launch>& launches) {
  // Only a call that no earlier call is still running beside starts inline: calls made while
  // others run (a gather) are spread even when they come one by one to a lingering launcher.
  const bool alone = g_unfinished.load(std::memory_order_relaxed) <= static_cast<long>(launches.size());
  const size_t posted = alone ? launches.size() - 1 : launches.size();
  for (size_t i = 0; i < posted; ++i) {
    Launch& l = launches[i];
    SharedPtr call = l.call;
    try {
      asio::post(call->strand, [l = std::move(l)]() mutable { spawn_call(std::move(l.call), std::move(l.body)); });
    } catch (...) {
      complete(call, std::current_exception(), Outcome::none());
    }
  }
  if (alone) start_call(std::move(launches.back().call), std::move(launches.back().body));
  launches.clear();
}

// Every waiting call.
std::vector<Launch> take_inbound() REQUIRES(g_inbound_mu) {
  std::vector<Launch> launches;
  launches.swap(g_inbound);
  g_inbound_waiting.store(false, std::memory_order_relaxed);
  return launches;
}

void launch_inbound() {
  std::vector<Launch> launches;
  {
    MutexLock lock(g_inbound_mu);
    launches = take_inbound();
    // Calls made from here on post a launcher of their own: a body that runs long before its
    // first wait holds up only the calls of its own burst, never every later call of the process.
    g_launching = false;
  }
  while (!launches.empty()) {
    launch_burst(launches);
    {
      MutexLock lock(g_inbound_mu);
      if (g_launching) return;  // calls came while the burst ran and posted a launcher of their own
      if (g_inbound.empty()) {
        g_launching = true;  // lingering: calls made now only queue
      } else {
        launches = take_inbound();
        continue;
      }
    }
    const auto until = std::chrono::steady_clock::now() + kLauncherLinger;
    while (!g_inbound_waiting.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    MutexLock lock(g_inbound_mu);
    launches = take_inbound();
    g_launching = false;
  }
}

}  // namespace

void launch(SharedPtr call, Body body) {
  bool post;
  {
    MutexLock lock(g_inbound_mu);
    g_unfinished.fetch_add(1, std::memory_order_relaxed);
    g_inbound.push_back(Launch{std::move(call), std::move(body)});
    g_inbound_waiting.store(true, std::memory_order_release);
    post = !std::exchange(g_launching, true);
  }
  if (post) asio::post(runtime::executor(), &launch_inbound);
}

void launcher_before_fork() ACQUIRE(g_inbound_mu) { g_inbound_mu.lock(); }
void launcher_after_fork_in_parent() RELEASE(g_inbound_mu) { g_inbound_mu.unlock(); }

// The calls waiting for a launcher are the parent's (their bodies hold the parent's core
// objects): leaked, never run or released here.
void launcher_after_fork_in_child() RELEASE(g_inbound_mu) {
  new std::vector<Launch>(std::exchange(g_inbound, {}));
  g_launching = false;
  g_inbound_waiting.store(false);
  g_unfinished.store(0);
  g_inbound_mu.unlock();
}

}  // namespace vessik::py::bridge
