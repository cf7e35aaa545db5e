// Log replay: reads every segment of a database directory's log in segment order, checks each
// entry's checksum, reads its value file and hands the restored version to `sink` in log order.
// Damaged lines and missing or damaged value files are reported as warnings of the storage log
// target naming the segment ("file") and its line, and skipped (log::warn_visibly: on standard
// error when nobody listens), as is, with one warning and unread, a segment's name that holds
// anything but a regular file; only files that cannot be opened or read end the replay.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/wal_format.h"
#include "types/database_error.h"
#include "types/records.h"

namespace vessik::persistence {

using ReplaySink = std::function<void(const std::string& ns, const std::string& key, VersionedValue version)>;
// Receives the entries of peers' versions that lost to the key's current version (history only);
// without one they are passed over. True when the store made the version current after all (the
// version it lost to was never logged): the key's next restored version then follows it.
using SupersededSink = std::function<bool(const std::string& ns, const std::string& key, VersionedValue version,
                                          const std::string& superseded_by)>;

struct ReplayStats {
  uint64_t restored = 0;
  uint64_t warnings = 0;
};

// The distinction of a value as the store computes it. Replay treats a value file whose content
// does not fold to its name as damaged; an empty function checks nothing (tests of the log alone).
using ValueFold = std::function<std::string(const Json&)>;

// Blocking; the opening runs it on the blocking pool. A value file that is missing, is not JSON,
// or does not fold to its name is reported and its entries are skipped; after 100 warnings for one
// segment the rest are counted in one line. Each key's restored versions are linked in log order.
Result<ReplayStats> replay_log(const std::filesystem::path& db_dir, const ReplaySink& sink, const ValueFold& fold,
                               const SupersededSink& superseded = {});

// One line of a segment as replay reads it: an entry to restore, a warning text, or neither (a
// blank line, an entry that is not a put).
struct LineRecord {
  std::optional<LogEntry> entry;
  std::string warning;
  uint64_t line = 0;  // its number in the segment, from 1; set by the segment reader
};
LineRecord read_log_line(std::string_view line);

// The version that an entry restores, holding `value` (read from its value file).
VersionedValue restored_version(LogEntry entry, quorl::JsonPtr value);

}  // namespace vessik::persistence
