// The one door to the files of a database directory: every file under it is created, replaced,
// rewritten and read through these functions. Nothing found under a name is trusted: no link is
// followed, no open blocks (a FIFO is refused or cleared, never waited on), a temporary is created
// exclusively after clearing whatever stood at its name, and a small file is read with a bound.
// The sync rules are here too (see "Syncs"). All blocking; callers run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/unique_fd.h"
#include "types/database_error.h"

namespace vessik::persistence {

namespace fs = std::filesystem;

// ---- errors ----

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A "Storage error" whose text is `prefix` followed by the OS error text of `err`.
DatabaseError storage_os_error(std::string_view prefix, int err);

// ---- what stands under a name ----

// True when an entry of any kind exists at `path` (a link is not followed); a failed query counts
// as absent.
bool entry_exists(const fs::path& path);

// ---- syncs ----
// What is synced, and only that: a log segment's data after each group's lines (sync_data), a value
// file's data before its rename (sync_data), a whole small file before its rename and the lock
// file after each rewrite (sync_file), and the directory of every new entry (sync_directory). The
// metadata hint is never synced. Each returns 0 or the errno.

int sync_data(int fd);
int sync_file(int fd);
Result<Unit> sync_directory(const fs::path& dir);

// Creates `dir` and its missing parents, syncing the parent of every directory it created.
// Failure texts start with `prefix`.
Result<Unit> create_directories_durable(const fs::path& dir, std::string_view prefix);

// ---- directories ----

// Makes room for a directory of the database that an operator may link elsewhere on purpose
// ("wal", "values"): a link under the name is followed and never cleared (one that leads to no
// directory fails, saying so), a directory is kept, and anything else (a file, a FIFO, a socket)
// is cleared with a WARNING, as it can hold nothing of the database. Absent is success; the caller
// then creates the directory. Failure texts start with `prefix`.
Result<Unit> clear_for_directory(const fs::path& dir, std::string_view prefix);

// The directory `dir` (whose parent exists), open for the *_at functions below and for its sync:
// never through a link, and made when absent. Whatever stands under the name and is not a
// directory (a link, dangling or not, a file, a FIFO) is cleared first, with a WARNING. `created`
// tells whether this call made the directory (its parent then needs a sync). Failure texts start
// with `prefix`.
Result<UniqueFd> open_or_make_directory(const fs::path& dir, std::string_view prefix, bool& created);

// The directory `dir` open without following a link under its own name, or nothing when no
// directory stands there: `other` then says what does ("a symbolic link", "a FIFO", ...), and
// stays empty when nothing does (nor under a parent). Failure texts start with `prefix`.
Result<UniqueFd> open_directory_if_present(const fs::path& dir, std::string_view prefix, std::string& other);

// ---- opening ----

struct RegularFile {
  UniqueFd fd;
  uint64_t size = 0;
};

// Opens the regular file at `path` with `flags` (O_RDONLY, O_RDWR or O_WRONLY, with O_APPEND or
// O_CREAT as wanted): never through a link (a link under the name fails, a dangling one too, so
// O_CREAT never creates a file elsewhere), without blocking on a FIFO, and only when what it opened
// is a regular file (a FIFO would block the reads for good, a device never ends). The descriptor
// then blocks as usual. Failure texts start with `prefix` and say what stands there.
Result<RegularFile> open_regular_file(const fs::path& path, int flags, std::string_view prefix);

// As open_regular_file, except that a name holding anything but a regular file (a link, dangling or
// not, a FIFO, a directory, a socket, a device) is no failure: nothing is returned and `other` says
// what stands there ("a symbolic link", "a FIFO", "a directory", ...). Opening the entry looks at it
// without following it nor waiting on it, and the caller leaves it or clears it as its name wants.
Result<std::optional<RegularFile>> open_regular_or_other(const fs::path& path, int flags, std::string_view prefix,
                                                         std::string& other);

// As open_regular_file, for a file that may be absent: nothing when no entry stands under the
// name (nor under a parent of it).
Result<std::optional<RegularFile>> open_if_present(const fs::path& path, int flags, std::string_view prefix);

// The same two for `name` in the directory open as dir_fd; `shown` is its path, for the texts.
Result<std::optional<RegularFile>> open_regular_or_other_at(int dir_fd, const std::string& name, const fs::path& shown,
                                                            int flags, std::string_view prefix, std::string& other);
Result<std::optional<RegularFile>> open_if_present_at(int dir_fd, const std::string& name, const fs::path& shown,
                                                      int flags, std::string_view prefix);

// The same for a file the directory may hold anew: what stands under the name and is not a regular
// file (a link, a FIFO, a directory) is cleared (see clear_name) and a new file created instead.
Result<RegularFile> open_or_replace(const fs::path& path, int flags, std::string_view prefix);

// ---- reading ----

// The whole content of a regular file of at most `max_bytes` bytes, read no further than the size
// it had when opened. A larger file fails, unread. Failure texts start with `prefix`.
Result<std::string> read_whole_file(const fs::path& path, std::string_view prefix,
                                    uint64_t max_bytes = std::numeric_limits<uint64_t>::max());
// The same for a file already open (`shown`: its path, for the texts; a failed read names it).
Result<std::string> read_whole_file(const RegularFile& file, const fs::path& shown, std::string_view prefix,
                                    uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

// A small file the directory keeps (a hint, an id, a list): its content, or nothing when no entry
// stands under the name. Anything but a regular file of at most `max_bytes` bytes (a link, a FIFO,
// a directory, a larger file) fails with a text that says what stands there; only the first
// max_bytes + 1 bytes are ever read.
Result<std::optional<std::string>> read_small_file(const fs::path& path, size_t max_bytes, std::string_view prefix);

// Reads from fd's current offset into `out` until the end or until `out` holds `limit` bytes;
// returns 0 or the errno.
int read_up_to(int fd, size_t limit, std::string& out);

// ---- writing ----

// Writes `bytes` to fd in full, retrying short writes and EINTR; returns 0 or the errno.
int write_all(int fd, const char* data, size_t len);

// Replaces the content of an open file with `bytes` in place (written at offset 0, then the tail
// past them cut off when `size`, the length it held, was longer); `size` becomes bytes' length.
// Synced when `sync`. Returns 0 or the errno.
int rewrite_in_place(int fd, std::string_view bytes, uint64_t& size, bool sync);

// Removes whatever stands at `path`: a file, a link (never its target), a FIFO, an empty
// directory. A directory that is not empty is moved aside, unread and whole, to "NAME.aside-N"
// (the first N free), with a warning: removing its content would mean walking a tree that others
// can change under us. Absent is success. Failure texts start with `prefix`.
Result<Unit> clear_name(const fs::path& path, std::string_view prefix);
// The same for `name` in the directory open as dir_fd (`shown`: its path, for the warning);
// returns 0 or the errno.
int clear_name_at(int dir_fd, const std::string& name, const fs::path& shown);

// A new, empty regular file at `tmp`, open for writing: created exclusively (O_EXCL, so never
// through a link nor into a FIFO), after clearing whatever stood under the name. Failure texts
// start with `prefix`.
Result<UniqueFd> create_temporary(const fs::path& tmp, std::string_view prefix, mode_t mode = 0666);
// The same for `name` in the directory open as dir_fd (`shown`: its path).
Result<UniqueFd> create_temporary_at(int dir_fd, const std::string& name, const fs::path& shown,
                                     std::string_view prefix, mode_t mode = 0666);

// Renames `tmp` onto `path`, replacing what stands there: a file or a link by the rename itself,
// a directory cleared first. Failure texts start with `prefix`.
Result<Unit> rename_into_place(const fs::path& tmp, const fs::path& path, std::string_view prefix);
// The same for two names in the directory open as dir_fd (`shown`: the path of `name`).
Result<Unit> rename_into_place_at(int dir_fd, const std::string& tmp, const std::string& name, const fs::path& shown,
                                  std::string_view prefix);

// Makes `bytes` the whole content of the small file `path`, atomically and durably: written to
// "PATH.tmp" (created as create_temporary does), synced, renamed into place (as rename_into_place
// does), and its directory synced. A crash leaves the old file or the new one, never a mix; the
// temporary left by a crash is cleared by the next write. Failure texts start with `prefix`.
Result<Unit> write_small_file(const fs::path& path, std::string_view bytes, std::string_view prefix,
                              mode_t mode = 0666);

// ---- text ----

// `text` without the Unicode White_Space characters at either end; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace vessik::persistence
