#include "cluster/peer_book.h"

#include <algorithm>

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

void PeerBookKeeper::attach(std::shared_ptr<PeerBook> book, std::vector<KnownPeer> held) {
  std::sort(held.begin(), held.end(), [](const KnownPeer& a, const KnownPeer& b) { return a.node_id < b.node_id; });
  MutexLock lock(state_->mu);
  state_->book = std::move(book);
  state_->kept = std::move(held);
}

void PeerBookKeeper::offer(std::vector<KnownPeer> peers) {
  if (peers.empty()) return;
  std::shared_ptr<PeerBook> book;
  {
    MutexLock lock(state_->mu);
    if (!state_->book || state_->writing || peers == state_->kept) return;
    state_->kept = peers;
    state_->writing = true;
    book = state_->book;
  }
  runtime::spawn([](std::shared_ptr<State> state, std::shared_ptr<PeerBook> book,
                    std::vector<KnownPeer> peers) -> asio::awaitable<void> {
    const bool kept = co_await write_book(std::move(book), std::move(peers));
    MutexLock lock(state->mu);
    state->writing = false;
    // A failed write left the file as it was: the next offer writes again, changed or not.
    if (!kept) state->kept.clear();
  }(state_, std::move(book), std::move(peers)));
}

}  // namespace vessik
