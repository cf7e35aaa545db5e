// Log replay: reads every segment of a database directory's log in segment order, checks each
// entry's checksum, reads its value file and hands the restored version to `sink` in log order.
// Damaged lines and missing value files are reported on file descriptor 2 as "Warning: ..."
// lines and skipped; unreadable files and value files that are not JSON end the replay.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "types/database_error.h"
#include "types/records.h"

namespace vessik::persistence {

using ReplaySink = std::function<void(const std::string& ns, const std::string& key, VersionedValue version)>;

struct ReplayStats {
  uint64_t restored = 0;
  uint64_t warnings = 0;
};

// Blocking; the opening runs it on the blocking pool.
Result<ReplayStats> replay_log(const std::filesystem::path& db_dir, const ReplaySink& sink);

}  // namespace vessik::persistence
