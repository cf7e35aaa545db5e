// The database directory's "peer_addrs" file: the peers a cluster node last knew (id and address),
// so that a node restarted without a join address finds its cluster again. Small and bounded
// (kMaxPeerAddrs entries, kMaxPeerAddrsBytes bytes), read with that bound and written whole through
// the directory's file module (dir_files.h): links are never followed. Blocking; callers run it on
// the blocking pool while they hold the directory's lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "types/database_error.h"

namespace vessik::persistence {

inline constexpr const char* kPeerAddrsFileName = "peer_addrs";
inline constexpr size_t kMaxPeerAddrs = 64;
inline constexpr size_t kMaxPeerAddrsBytes = 16 * 1024;

// One peer as the file keeps it: texts, checked by the caller (a node id and a socket address).
struct StoredPeerAddr {
  std::string node_id;
  std::string address;
  bool operator==(const StoredPeerAddr&) const = default;
};

// The peers of DB/peer_addrs; none when there is no such file. A file that cannot be read, is too
// large or does not hold the expected form is an error (the caller warns and goes on without it).
Result<std::vector<StoredPeerAddr>> load_peer_addrs(const std::filesystem::path& db_dir);

// Replaces DB/peer_addrs with `peers` (at most kMaxPeerAddrs of them are kept).
Result<Unit> store_peer_addrs(const std::filesystem::path& db_dir, const std::vector<StoredPeerAddr>& peers);

}  // namespace vessik::persistence
