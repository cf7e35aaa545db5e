// What the two files that take peers' writes share (remote_writes.cc, the cluster's way, and
// clock_verdicts.cc): the storage events that name a key, and a delete standing in for the
// missing current version. For the store's own files only.
#pragma once

#include <string>
#include <string_view>

#include "types/log.h"
#include "types/records.h"

namespace vessik::peer_writes {

using LogLevel = log::Level;
using log::Target;

inline void storage_event(LogLevel level, const FullKey& key, std::string_view before, std::string_view after) {
  if (!log::enabled(level)) return;
  std::string message(before);
  message += fullkey_debug(key);
  message += after;
  log::event(Target::kStorage, level, message);
}

// A delete stands in for the missing current version in outcomes against a tombstone.
inline VersionedValue version_of_tombstone(const Tombstone& t) {
  return VersionedValue{std::make_shared<const Json>(nullptr),
                        t.deleted_at,
                        make_write_id("tombstone_" + fullkey_debug(t.key), t.deleted_at),
                        "tombstone",
                        std::nullopt,
                        t.vector_clock};
}

}  // namespace vessik::peer_writes
