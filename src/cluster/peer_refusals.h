// PeerRefusals: the spells during which a node refuses writes, told to the operator once per spell
// instead of once per write. Each side keeps one: the writer for the peers that refuse its writes
// (a spell ends when an anti-entropy pass leaves nothing refused), the peer for the writers whose
// writes it refuses (a spell ends when it stores one of theirs that it tried after its last
// refusal). The table is bounded: past `max_entries` a new id's refusal is reported every time,
// holding nothing.
// Writes are ordered against refusals by stamps, not by when their outcomes arrive: a write made
// durable in a commit before the one that failed may report after the failure, and it shows
// nothing about writes tried since.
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
  // `tried`: the stamps drawn, once the refusal happened, for the writes tried (see stored).
  bool refused(const net::NodeId& peer, uint64_t count = 1, uint64_t tried = 0) EXCLUDES(mu_);
  // The refusals of `peer` are over, as far as what began at `since` shows (a pass that began before
  // the spell cannot end it): the writes refused during the spell that this ends, or none when no
  // spell ran or it began at `since` or later.
  std::optional<uint64_t> ended(const net::NodeId& peer, Clock::time_point since = Clock::time_point::max())
      EXCLUDES(mu_);
  // The refusals of `peer` are over if the write stamped `tried` (drawn before the store saw it),
  // now stored, was tried after the spell's last refusal: the writes refused during the spell, or
  // none when no spell runs or the write was tried before (its success says nothing of the writes
  // refused since).
  std::optional<uint64_t> stored(const net::NodeId& peer, uint64_t tried) EXCLUDES(mu_);
  bool refusing(const net::NodeId& peer) const EXCLUDES(mu_);
  // Forgets every peer not in `known` (those that left the peer table).
  void retain(const std::unordered_set<net::NodeId, net::NodeIdHash>& known) EXCLUDES(mu_);

 private:
  const size_t max_entries_;
  mutable Mutex mu_;
  struct Spell {
    Clock::time_point began;
    uint64_t refused = 0;
    uint64_t last_refusal = 0;  // the most stamps drawn when a refusal of the spell was told
  };
  std::unordered_map<net::NodeId, Spell, net::NodeIdHash> spells_ GUARDED_BY(mu_);
};

}  // namespace vessik
