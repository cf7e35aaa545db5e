// File-system helpers of the persistence layer: OS error texts, durable directory creation and
// syncs, whole-file reads, and the white-space trim the lock file needs. All blocking; callers
// run them on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "persistence/unique_fd.h"
#include "types/database_error.h"

namespace vessik::persistence {

namespace fs = std::filesystem;

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A "Storage error" whose text is `prefix` followed by the OS error text of `err`.
DatabaseError storage_os_error(std::string_view prefix, int err);

// True when an entry exists at `path` (symlinks not followed); a failed query counts as absent.
bool entry_exists(const fs::path& path);

// Syncs a directory so that entries created or renamed in it survive a power loss.
Result<Unit> sync_directory(const fs::path& dir);

// Creates `dir` and its missing parents, syncing the parent of every directory it created.
// Failure texts start with `prefix`.
Result<Unit> create_directories_durable(const fs::path& dir, std::string_view prefix);

// Opens `path` (symlinks followed) only when it is a regular file: a FIFO would block the open or
// the reads for good, and a device such as /dev/zero never ends. Without blocking on the open; the
// descriptor reads as usual. Failure texts start with `prefix`.
// Fails unless fd is a regular file (`path` names it in the error); its size otherwise.
Result<uint64_t> require_regular_file(int fd, const fs::path& path, std::string_view prefix);
struct RegularFile {
  UniqueFd fd;
  uint64_t size = 0;
};
Result<RegularFile> open_regular_file(const fs::path& path, int flags, std::string_view prefix);

// The whole content of a regular file of at most `max_bytes` bytes, read no further than the size
// it had when opened. Failure texts start with `prefix`.
Result<std::string> read_whole_file(const fs::path& path, std::string_view prefix,
                                    uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

// Writes `bytes` to fd in full, retrying short writes and EINTR; returns 0 or the errno.
int write_all(int fd, const char* data, size_t len);

// `text` without the Unicode White_Space characters at either end; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace vessik::persistence
