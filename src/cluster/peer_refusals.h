// PeerRefusals: the spells during which a node refuses writes, told to the operator once per spell
// instead of once per write. Each side keeps one: the writer for the peers that refuse its writes
// (a spell ends when an anti-entropy pass leaves nothing refused), the peer for the writers whose
// writes it refuses (a spell ends when it takes one of theirs). The table is bounded: past
// `max_entries` a new id's refusal is reported every time, holding nothing.
// Lock: mu_, short, never held across I/O or while logging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "network/message.h"
#include "types/thread_annotations.h"

namespace vessik {

class PeerRefusals {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerRefusals(size_t max_entries) : max_entries_(max_entries) {}

  // `count` writes of or to `peer` were refused. True when this begins a spell: the caller says so.
  bool refused(const net::NodeId& peer, uint64_t count = 1) EXCLUDES(mu_);
  // The refusals of `peer` are over, as far as what began at `since` shows (a pass that began before
  // the spell cannot end it): the writes refused during the spell that this ends, or none when no
  // spell ran or it began at `since` or later.
  std::optional<uint64_t> ended(const net::NodeId& peer, Clock::time_point since = Clock::time_point::max())
      EXCLUDES(mu_);
  bool refusing(const net::NodeId& peer) const EXCLUDES(mu_);
  // Forgets every peer not in `known` (those that left the peer table).
  void retain(const std::unordered_set<net::NodeId, net::NodeIdHash>& known) EXCLUDES(mu_);

 private:
  const size_t max_entries_;
  mutable Mutex mu_;
  struct Spell {
    Clock::time_point began;
    uint64_t refused = 0;
  };
  std::unordered_map<net::NodeId, Spell, net::NodeIdHash> spells_ GUARDED_BY(mu_);
};

}  // namespace vessik
