// PeerBookKeeper: hands the peers a node knows (KnownPeer: id and address) to its PeerBook, where
// a database with a directory keeps them across restarts, so that a node restarted without a join
// address finds its cluster again. Written whole when that set changes (the peer table tells the
// keeper of each change), never to an empty set (a node that lost every peer keeps the last ones it
// knew as its best guess), one write at a time on the blocking pool: changes made while a write
// runs are taken by one more write after it, so a burst costs two writes at most. Closed at the
// node's stop, after a last write; nothing is written after that.
// Lock: State::mu, short, never held across the write.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "cluster/membership.h"
#include "types/thread_annotations.h"

namespace vessik {

class PeerBook {
 public:
  virtual ~PeerBook() = default;
  // Blocking; called on the blocking pool, one call at a time. Reports its own failures; false
  // when the peers could not be kept (the keeper then writes them again at the next call).
  virtual bool keep(const std::vector<KnownPeer>& peers) = 0;
};

class PeerBookKeeper {
 public:
  using Source = std::function<std::vector<KnownPeer>()>;

  // Before start: the book, the peers it holds now (not written again until they change), and
  // where the known peers are read (ordered by id, as Membership::known_peers gives them).
  void attach(std::shared_ptr<PeerBook> book, std::vector<KnownPeer> held, Source source);
  // The known peers may have changed: a write follows when they differ from the last ones kept
  // (or the last write failed).
  void changed() { changed(state_); }
  // The same, for the peer table to call on each change; it holds the keeper weakly.
  std::function<void()> notifier() const;
  // A last write when the peers changed, once any running write has ended; no write after it.
  asio::awaitable<void> close();

 private:
  struct State {
    Mutex mu;
    std::shared_ptr<PeerBook> book GUARDED_BY(mu);
    Source source GUARDED_BY(mu);
    std::vector<KnownPeer> kept GUARDED_BY(mu);
    bool writing GUARDED_BY(mu) = false;
    bool again GUARDED_BY(mu) = false;   // changed while a write ran
    bool closed GUARDED_BY(mu) = false;  // by close(): no write starts
  };
  static void changed(const std::shared_ptr<State>& state);
  // Writes the known peers when they differ from the last ones kept.
  static asio::awaitable<void> write_changed(std::shared_ptr<State> state);
  static asio::awaitable<void> write_changes(std::shared_ptr<State> state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vessik
