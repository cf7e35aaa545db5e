// The database directory's lock file ".lock". It holds "RUNNING" while a database object is open
// on the directory and "CLEAN" after a clean release. Exclusion comes from exclusive flocks on the
// file and on the directory, held for the life of the LockFile: the file's words only tell whether
// the last owner released it cleanly, so a crashed owner never locks the directory out, and
// removing the file while its owner lives does not let a second owner in.
#pragma once

#include <filesystem>
#include <memory>

#include "persistence/unique_fd.h"
#include "types/database_error.h"

namespace vessik::persistence {

class LockFile {
 public:
  enum class Outcome { kClean, kUnclean };

  // Takes the lock of `db_dir`, creating the directory when the lock file is absent or says
  // "CLEAN", and writes "RUNNING". Logs "Unclean shutdown detected, running recovery" (WARN) or
  // "Lock acquired successfully" (DEBUG). Refuses with "Database is already running (lock file
  // exists). ..." while any other holder, in this process or another, has the lock; a holder of
  // this process first gets a moment to let go (see lock_file.cc). Anything but a regular file
  // under ".lock" (a link, a FIFO, a directory) is no holder's lock: it is cleared, with a WARNING
  // of the storage target saying what it was, and the lock file made as on a first opening.
  static Result<std::unique_ptr<LockFile>> acquire(const std::filesystem::path& db_dir);

  // Writes "CLEAN" into the same file, syncs it, and drops the lock.
  ~LockFile();

  // The owning database object is gone; the lock may live a moment longer in work still finishing
  // (an append on the blocking pool). An opening of the same directory in this process then waits
  // for that work instead of being refused.
  void owner_released();

  Outcome outcome() const { return outcome_; }
  const std::filesystem::path& path() const { return path_; }

  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  LockFile(UniqueFd fd, UniqueFd dir_fd, std::filesystem::path path, Outcome outcome)
      : fd_(std::move(fd)), dir_fd_(std::move(dir_fd)), path_(std::move(path)), outcome_(outcome) {}

  UniqueFd fd_;
  UniqueFd dir_fd_;  // the directory, flocked too: removing ".lock" does not free the database
  std::filesystem::path path_;
  Outcome outcome_;
};

inline constexpr const char* kAlreadyRunningText =
    "Database is already running (lock file exists). If this is incorrect, remove the lock file manually.";

}  // namespace vessik::persistence
