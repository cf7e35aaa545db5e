// PeerBookKeeper: hands the peers a node knows (KnownPeer: id and address) to its PeerBook, where
// a database with a directory keeps them across restarts, so that a node restarted without a join
// address finds its cluster again. Written only when that set changes, never to an empty set (a
// node that lost every peer keeps the last ones it knew as its best guess), one write at a time on
// the blocking pool. Lock: State::mu, short, never held across the write.
#pragma once

#include <memory>
#include <vector>

#include "cluster/membership.h"
#include "types/thread_annotations.h"

namespace vessik {

class PeerBook {
 public:
  virtual ~PeerBook() = default;
  // Blocking; called on the blocking pool, one call at a time. Reports its own failures; false
  // when the peers could not be kept (the keeper then offers them again at the next call).
  virtual bool keep(const std::vector<KnownPeer>& peers) = 0;
};

class PeerBookKeeper {
 public:
  // Before start: the book, and the peers it holds now (not written again until they change).
  void attach(std::shared_ptr<PeerBook> book, std::vector<KnownPeer> held);
  // The table's known peers now (ordered by id); a write follows when they differ from the last
  // ones kept and no write is running (a later call catches what changed meanwhile).
  void offer(std::vector<KnownPeer> peers);

 private:
  struct State {
    Mutex mu;
    std::shared_ptr<PeerBook> book GUARDED_BY(mu);
    std::vector<KnownPeer> kept GUARDED_BY(mu);
    bool writing GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vessik
