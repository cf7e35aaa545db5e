// The bound on the vector clocks a node takes from its peers. A real cluster's clocks name a
// handful of nodes; each entry costs memory in every version that carries it, so a clock from the
// network naming more than kMaxClockEntries nodes is refused while it is read, before the rest is
// held. The node's own log is read unbounded, so no line written before the bound is lost. A version
// this node makes (a write, a merge, a tombstone) is held to the same bound where it is made: one its
// peers would refuse is refused to its caller instead, before anything of it is stored, logged or sent.
#pragma once

#include <cstddef>

#include "quorl/src/primitives/json_reader.h"
#include "types/database_error.h"
#include "types/records.h"

namespace vessik {

inline constexpr size_t kMaxClockEntries = 1024;

// read_vector_clock (records.h) with the bound `max_entries`; read_vector_clock itself applies
// kMaxClockEntries.
bool read_vector_clock_bounded(quorl::JsonReader& r, VectorClock& out, size_t max_entries);
// The log's own clocks.
bool read_vector_clock_unbounded(quorl::JsonReader& r, VectorClock& out);

// The refusal of a clock past the bound, told apart from other unreadable input.
bool is_clock_limit_error(const DatabaseError& error);

// Whether a version with `clock` may be made here (and so taken by every peer).
inline bool clock_within_bound(const VectorClock& clock) { return clock.clocks.size() <= kMaxClockEntries; }
// The refusal of a write of `key` whose version would carry a clock naming `entries` nodes.
DatabaseError clock_bound_refusal(const FullKey& key, size_t entries);
bool is_clock_bound_refusal(const DatabaseError& error);

}  // namespace vessik
