#include "cluster/peer_book.h"

#include <algorithm>
#include <chrono>

#include "runtime/runtime.h"

namespace vessik {

namespace {

asio::awaitable<bool> write_book(std::shared_ptr<PeerBook> book, std::vector<KnownPeer> peers) {
  // Bound to a name before the co_await: a lambda temporary inside a co_await expression is
  // destroyed twice by this compiler.
  auto writing = runtime::run_blocking([book, peers = std::move(peers)] {
    try {
      return book->keep(peers);
    } catch (...) {
      return false;
    }
  });
  co_return co_await std::move(writing);
}

}  // namespace

void PeerBookKeeper::attach(std::shared_ptr<PeerBook> book, std::vector<KnownPeer> held, Source source) {
  std::sort(held.begin(), held.end(), [](const KnownPeer& a, const KnownPeer& b) { return a.node_id < b.node_id; });
  MutexLock lock(state_->mu);
  state_->book = std::move(book);
  state_->kept = std::move(held);
  state_->source = std::move(source);
}

std::function<void()> PeerBookKeeper::notifier() const {
  return [weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) changed(state);
  };
}

void PeerBookKeeper::changed(const std::shared_ptr<State>& state) {
  Source source;
  {
    MutexLock lock(state->mu);
    if (!state->book || state->closed) return;
    source = state->source;
  }
  // Compared here, so that a call with nothing new (each health pass) costs no task.
  const std::vector<KnownPeer> peers = source ? source() : std::vector<KnownPeer>{};
  {
    MutexLock lock(state->mu);
    if (state->writing) {
      state->again = true;
      return;
    }
    if (peers.empty() || peers == state->kept) return;
    state->writing = true;
  }
  runtime::spawn(write_changes(state));
}

asio::awaitable<void> PeerBookKeeper::write_changed(std::shared_ptr<State> state) {
  std::shared_ptr<PeerBook> book;
  Source source;
  {
    MutexLock lock(state->mu);
    book = state->book;
    source = state->source;
  }
  // Read now, not when the change was told: what is written is never older than the last change.
  std::vector<KnownPeer> peers = source ? source() : std::vector<KnownPeer>{};
  if (peers.empty()) co_return;
  {
    MutexLock lock(state->mu);
    if (peers == state->kept) co_return;
  }
  const bool kept = co_await write_book(std::move(book), peers);
  MutexLock lock(state->mu);
  // A failed write left the file as it was: the next change (or health pass) writes again.
  if (kept) {
    state->kept = std::move(peers);
  } else {
    state->kept.clear();
  }
}

asio::awaitable<void> PeerBookKeeper::write_changes(std::shared_ptr<State> state) {
  for (;;) {
    co_await write_changed(state);
    MutexLock lock(state->mu);
    if (!state->again || state->closed) {
      state->writing = false;
      co_return;
    }
    state->again = false;
  }
}

asio::awaitable<void> PeerBookKeeper::close() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    {
      MutexLock lock(state_->mu);
      state_->closed = true;
      if (!state_->book) co_return;
      if (!state_->writing) {
        state_->writing = true;
        break;
      }
    }
    // A write that runs ends within a file write; it starts no other.
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_await write_changed(state_);
  MutexLock lock(state_->mu);
  state_->writing = false;
}

}  // namespace vessik
