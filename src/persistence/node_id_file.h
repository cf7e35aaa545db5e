// The database directory's "node_id" file: the cluster identity a directory keeps across restarts,
// so a node's entry in vector clocks stays the same one instead of growing a new entry per start.
// The id is bound to the directory itself (its device and inode): a copy of the directory, made to
// start another node, has another inode, finds the binding broken and takes a new id, so two live
// nodes never share one. A move within one file system keeps the id; anything that changes the
// inode only costs one more clock entry. Blocking; callers run it on the blocking pool while they
// hold the directory's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "types/database_error.h"

namespace vessik::persistence {

inline constexpr const char* kNodeIdFileName = "node_id";

// What the file says about this directory.
struct StoredNodeId {
  enum class State { kAbsent, kBound, kCopied, kUnreadable } state = State::kAbsent;
  std::string id;      // the stored id text when kBound
  std::string reason;  // why it does not read, when kUnreadable
};

// Reads DB/node_id. A file that does not read as one id bound to this very directory is reported,
// never an error: the caller then makes a new id.
StoredNodeId load_node_id(const std::filesystem::path& db_dir);

// Writes `id` bound to this directory (temporary file, sync, rename, directory sync); what stood
// under the file's name or its temporary's is replaced.
Result<Unit> store_node_id(const std::filesystem::path& db_dir, const std::string& id);

}  // namespace vessik::persistence
