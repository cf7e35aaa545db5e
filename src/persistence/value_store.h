// Content-addressed value files: "values"/D2/REST holds the canonical JSON text of the value whose
// distinction is D2+REST. A file is written under REST.tmp (created anew, never through a link),
// synced, renamed into place and its directory synced, so once a store reports success the value
// file is a complete, durable regular file. A file found under the name that this process has not
// made durable itself is compared with the value first and rewritten when it differs. Values are
// stored a group at a time: the files of a group are written and synced side by side, and each
// directory they land in is synced once for the whole group.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "persistence/unique_fd.h"
#include "quorl/src/primitives/json.h"
#include "types/database_error.h"

namespace vessik::persistence {

// A value hash names a file only when it is 4 or more lowercase hexadecimal digits; anything
// else could name an arbitrary path.
bool is_valid_value_hash(std::string_view hash);

// values_dir/D2/REST for a valid hash.
std::filesystem::path value_file_path(const std::filesystem::path& values_dir, std::string_view hash);

class ValueStore {
 public:
  struct Pending {
    std::string_view hash;
    const quorl::Json* value;  // null stands for JSON null
  };

  // The file-system sync a large group uses; replaced only by tests, to make it fail.
  using SyncFs = int (*)(int fd);

  explicit ValueStore(std::filesystem::path values_dir, SyncFs syncfs = &::syncfs)
      : values_dir_(std::move(values_dir)), syncfs_(syncfs) {}

  // Makes the value file of every pending hash (all distinct) exist and be durable, and returns
  // one result per hash: a failure fails only the hashes it touches. Blocks for the file work,
  // spreading it over the runtime's blocking pool. Calls must not overlap (the log's single
  // flusher makes them), so one hash is never written twice at once. When `created` is given,
  // it tells for each hash whether nothing stood under its name before this call (a failed hash
  // may still have left its file there).
  std::vector<Result<Unit>> store_group(std::span<const Pending> values, std::vector<bool>* created = nullptr);

  // Removes the value files of `hashes`: files a failed write created that no log line names.
  void remove(std::span<const std::string_view> hashes);

  const std::filesystem::path& values_dir() const { return values_dir_; }

 private:
  struct Dir;
  // Creates the D2 directory if missing; true when this call created it (or another may have
  // without syncing its parent yet).
  Result<bool> ensure_dir(const std::filesystem::path& dir);
  // The new files values[which[...]] written, synced and renamed into place; failures go to
  // their results.
  void write_files(std::span<const Pending> values, std::span<const size_t> which, std::vector<Result<Unit>>& results);
  // The same for a large group, made durable by file-system syncs instead of one sync per file;
  // false when the syncs could not start (the caller then syncs file by file).
  bool write_files_by_syncfs(std::span<const Pending> values, std::span<const size_t> which,
                             std::vector<Result<Unit>>& results);
  void remember(std::string_view hash);
  enum class OnDisk { kAbsent, kSame, kDifferent };
  // What stands under the value's name: nothing, a regular file holding exactly its text, or
  // anything else (a damaged file, a link, a special file), which is then replaced.
  OnDisk examine(const Pending& p) const;
  std::filesystem::path temporary_path(std::string_view hash) const;
  // The value's text written to its temporary file, left open; on failure none is left and
  // `result` holds the error.
  UniqueFd write_temporary(const Pending& p, Result<Unit>& result);
  void discard_temporary(std::string_view hash, DatabaseError error, Result<Unit>& result);
  void rename_into_place(std::string_view hash, Result<Unit>& result);

  std::filesystem::path values_dir_;
  // Hashes whose files this process has made durable or found whole; bounded: emptied when full,
  // after which files found on disk are compared again.
  static constexpr size_t kKnownMax = 4096;
  // New files of a group held open at once (a batch's values go in slices of this many).
  static constexpr size_t kOpenMax = 256;
  // From this many new files a group is made durable with two syncs of the whole file system (one
  // before its renames, one after) instead of a sync per file and per directory: each per-file
  // sync of a new file commits the journal, and a batch of thousands pays that thousands of times.
  // A file-system sync also writes out whatever else is dirty on it, so small groups never use it.
  static constexpr size_t kSyncFsMin = 1024;
  SyncFs syncfs_;
  std::unordered_set<std::string> known_;
};

// Removes the temporary files ("*.tmp") that writers which crashed or failed left in the D2
// directories of values_dir. Only for the opening, under the directory's lock, before any write.
void remove_stale_temporaries(const std::filesystem::path& values_dir);

}  // namespace vessik::persistence
