#include "cluster/peer_book.h"

#include <algorithm>

#include "runtime/runtime.h"

namespace vessik {

namespace {

asio::awaitable<void> write_book(std::shared_ptr<PeerBook> book, std::vector<KnownPeer> peers) {
  // Bound to a name before the co_await: a lambda temporary inside a co_await expression is
  // destroyed twice by this compiler.
  auto writing = runtime::run_blocking([book, peers = std::move(peers)] {
    try {
      book->keep(peers);
    } catch (...) {  // a failed write leaves the file as it was; the next change writes again
    }
  });
  co_await std::move(writing);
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
    co_await write_book(std::move(book), std::move(peers));
    MutexLock lock(state->mu);
    state->writing = false;
  }(state_, std::move(book), std::move(peers)));
}

}  // namespace vessik
