// The database directory's files: errno-based so every failure keeps the platform's own text, and
// every open carries O_NOFOLLOW | O_NONBLOCK so that what a name holds is looked at before it is
// used. O_NONBLOCK stays set on the regular files handed out: it changes nothing for them.
#include "persistence/dir_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "quorl/src/primitives/utf8.h"
#include "types/log.h"

namespace vessik::persistence {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

DatabaseError storage_os_error(std::string_view prefix, int err) {
  return DatabaseError::storage(std::string(prefix) + os_error_text(err));
}

bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- syncs ----

int sync_data(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

Result<Unit> sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(storage_os_error("Failed to sync directory: ", errno));
  if (int err = sync_file(fd.get())) return fail(storage_os_error("Failed to sync directory: ", err));
  return Unit{};
}

Result<Unit> create_directories_durable(const fs::path& dir, std::string_view prefix) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Unit{};
  // Walk up to the first existing ancestor, then create downwards so each new entry's parent
  // can be synced once it holds it.
  std::vector<fs::path> missing;
  fs::path p = dir.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  if (missing.empty()) {
    // Another thread may have made it since the first test (its entry then gets our sync too, as
    // that thread may not have synced it yet); otherwise it is not a directory.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      fs::path parent = p.parent_path();
      auto synced = sync_directory(parent.empty() ? fs::path(".") : parent);
      if (!synced) return fail(DatabaseError::storage(std::string(prefix) + synced.error().text()));
      return Unit{};
    }
    return fail(storage_os_error(prefix, ENOTDIR));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(storage_os_error(prefix, errno));
    if (::stat(it->c_str(), &st) != 0) return fail(storage_os_error(prefix, errno));
    if (!S_ISDIR(st.st_mode)) return fail(storage_os_error(prefix, ENOTDIR));
    fs::path parent = it->parent_path();
    auto synced = sync_directory(parent.empty() ? fs::path(".") : parent);
    if (!synced) return fail(DatabaseError::storage(std::string(prefix) + synced.error().text()));
  }
  return Unit{};
}

// ---- opening ----

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// One open of `path` and what it found: a regular file, nothing (absent), something else under
// the name, or a failure of the open itself.
struct Attempt {
  enum class Found { kRegular, kAbsent, kOther, kFailed } found = Found::kFailed;
  RegularFile file;
  int err = 0;
  mode_t mode = 0;  // kOther: the type of what stands there
};

Attempt attempt_open(int dir_fd, const std::string& name, int flags) {
  Attempt a;
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | kOpenFlags, 0666));
  if (!fd) {
    a.err = errno;
    struct stat st;
    if (a.err == ENOENT || a.err == ENOTDIR) {
      a.found = Attempt::Found::kAbsent;
    } else if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      // A link (ELOOP), a directory opened for writing (EISDIR), a FIFO without a reader (ENXIO).
      a.found = Attempt::Found::kOther;
      a.mode = st.st_mode;
    }
    return a;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    a.err = errno;
    return a;
  }
  if (!S_ISREG(st.st_mode)) {
    a.found = Attempt::Found::kOther;
    a.err = S_ISDIR(st.st_mode) ? EISDIR : 0;
    a.mode = st.st_mode;
    return a;
  }
  a.found = Attempt::Found::kRegular;
  a.file = RegularFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
  return a;
}

Attempt attempt_open(const fs::path& path, int flags) { return attempt_open(AT_FDCWD, path.string(), flags); }

// Why `path` could not be opened, saying what stands there when that is the cause.
DatabaseError open_error(const fs::path& path, const Attempt& a, std::string_view prefix) {
  if (a.found == Attempt::Found::kOther) {
    if (S_ISLNK(a.mode)) {
      return DatabaseError::storage(std::string(prefix) + path.string() +
                                    " is a symbolic link, which is never followed");
    }
    // A directory keeps the error its first read would have given.
    if (a.err == EISDIR || S_ISDIR(a.mode)) return storage_os_error(prefix, EISDIR);
    return DatabaseError::storage(std::string(prefix) + path.string() + " is not a regular file");
  }
  return storage_os_error(prefix, a.err);
}

// What a non-regular entry is, in words for a report.
std::string_view kind_text(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISREG(mode)) return "a regular file";
  return "something other than a regular file";
}

}  // namespace

Result<RegularFile> open_regular_file(const fs::path& path, int flags, std::string_view prefix) {
  Attempt a = attempt_open(path, flags);
  if (a.found != Attempt::Found::kRegular) return fail(open_error(path, a, prefix));
  return std::move(a.file);
}

Result<std::optional<RegularFile>> open_regular_or_other(const fs::path& path, int flags, std::string_view prefix,
                                                         std::string& other) {
  return open_regular_or_other_at(AT_FDCWD, path.string(), path, flags, prefix, other);
}

Result<std::optional<RegularFile>> open_if_present(const fs::path& path, int flags, std::string_view prefix) {
  return open_if_present_at(AT_FDCWD, path.string(), path, flags, prefix);
}

Result<std::optional<RegularFile>> open_regular_or_other_at(int dir_fd, const std::string& name, const fs::path& shown,
                                                            int flags, std::string_view prefix, std::string& other) {
  Attempt a = attempt_open(dir_fd, name, flags);
  if (a.found == Attempt::Found::kOther) {
    other = kind_text(a.mode);
    return std::optional<RegularFile>();
  }
  if (a.found != Attempt::Found::kRegular) return fail(open_error(shown, a, prefix));
  return std::optional<RegularFile>(std::move(a.file));
}

Result<std::optional<RegularFile>> open_if_present_at(int dir_fd, const std::string& name, const fs::path& shown,
                                                      int flags, std::string_view prefix) {
  Attempt a = attempt_open(dir_fd, name, flags);
  if (a.found == Attempt::Found::kAbsent) return std::optional<RegularFile>();
  if (a.found != Attempt::Found::kRegular) return fail(open_error(shown, a, prefix));
  return std::optional<RegularFile>(std::move(a.file));
}

Result<RegularFile> open_or_replace(const fs::path& path, int flags, std::string_view prefix) {
  Attempt a = attempt_open(path, flags);
  if (a.found == Attempt::Found::kRegular) return std::move(a.file);
  if (a.found != Attempt::Found::kOther) return fail(open_error(path, a, prefix));
  auto cleared = clear_name(path, prefix);
  if (!cleared) return fail(std::move(cleared).error());
  a = attempt_open(path, flags | O_CREAT | O_EXCL);
  if (a.found != Attempt::Found::kRegular) return fail(open_error(path, a, prefix));
  return std::move(a.file);
}

// ---- directories ----

namespace {

void warn_cleared(const fs::path& path, mode_t mode) {
  log::event(log::Target::kStorage, log::Level::kWarn,
             "Something other than a directory stood under the name of a folder of the database; it was cleared",
             {{"path", path.string()}, {"found", std::string(kind_text(mode))}});
}

}  // namespace

Result<Unit> clear_for_directory(const fs::path& dir, std::string_view prefix) {
  struct stat st;
  // Absent, or not to be examined: creating the directory says why.
  if (::lstat(dir.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Unit{};
  if (S_ISLNK(st.st_mode)) {
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Unit{};
    // Perhaps a disk not mounted yet: the link is the operator's, and what it names may come back.
    return fail(
        DatabaseError::storage(std::string(prefix) + dir.string() +
                               " is a symbolic link that leads to no directory; it is followed, never cleared"));
  }
  if (int err = clear_name_at(AT_FDCWD, dir.string(), dir)) return fail(storage_os_error(prefix, err));
  warn_cleared(dir, st.st_mode);
  return Unit{};
}

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

Result<UniqueFd> open_or_make_directory(const fs::path& dir, std::string_view prefix, bool& created) {
  created = false;
  // A few rounds cover a name that someone else changes meanwhile.
  for (int round = 0; round < 4; ++round) {
    UniqueFd fd(::open(dir.c_str(), kDirectoryFlags));
    if (fd) return fd;
    if (errno == ENOENT) {
      if (::mkdir(dir.c_str(), 0777) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return fail(storage_os_error(prefix, errno));
      }
      continue;
    }
    // A link (O_NOFOLLOW with O_DIRECTORY says ENOTDIR for one), a file, a FIFO; or a parent
    // that is no directory, which lstat reports below.
    if (errno != ENOTDIR && errno != ELOOP) return fail(storage_os_error(prefix, errno));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(storage_os_error(prefix, errno));
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (int err = clear_name_at(AT_FDCWD, dir.string(), dir)) return fail(storage_os_error(prefix, err));
    warn_cleared(dir, st.st_mode);
  }
  return fail(DatabaseError::storage(std::string(prefix) + dir.string() + " kept changing while it was opened"));
}

Result<UniqueFd> open_directory_if_present(const fs::path& dir, std::string_view prefix, std::string& other) {
  UniqueFd fd(::open(dir.c_str(), kDirectoryFlags));
  if (fd) return fd;
  const int err = errno;
  if (err == ENOENT) return UniqueFd();
  if (err != ENOTDIR && err != ELOOP) return fail(storage_os_error(prefix, err));
  struct stat st;
  // ENOTDIR from a parent that is no directory: nothing stands under the name.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) other = kind_text(st.st_mode);
  return UniqueFd();
}

// ---- reading ----

int read_up_to(int fd, size_t limit, std::string& out) {
  char buf[4096];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return 0;
}

namespace {

DatabaseError too_large(const fs::path& path, uint64_t size, uint64_t max_bytes, std::string_view prefix) {
  return DatabaseError::storage(std::string(prefix) + path.string() + " holds " + std::to_string(size) +
                                " bytes, more than the " + std::to_string(max_bytes) + " a file of its kind may");
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path, std::string_view prefix, uint64_t max_bytes) {
  auto file = open_regular_file(path, O_RDONLY, prefix);
  if (!file) return fail(std::move(file).error());
  return read_whole_file(*file, path, prefix, max_bytes);
}

Result<std::string> read_whole_file(const RegularFile& file, const fs::path& shown, std::string_view prefix,
                                    uint64_t max_bytes) {
  if (file.size > max_bytes) return fail(too_large(shown, file.size, max_bytes, prefix));
  std::string out(static_cast<size_t>(file.size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(file.fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(storage_os_error(std::string(prefix) + shown.string() + ": ", errno));
    }
    if (n == 0) break;  // cut short while being read
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::optional<std::string>> read_small_file(const fs::path& path, size_t max_bytes, std::string_view prefix) {
  auto file = open_if_present(path, O_RDONLY, prefix);
  if (!file) return fail(std::move(file).error());
  if (!*file) return std::optional<std::string>();
  if ((*file)->size > max_bytes) return fail(too_large(path, (*file)->size, max_bytes, prefix));
  std::string text;
  // One byte past the bound tells a file that grew since it was opened.
  if (int err = read_up_to((*file)->fd.get(), max_bytes + 1, text)) return fail(storage_os_error(prefix, err));
  if (text.size() > max_bytes) return fail(too_large(path, text.size(), max_bytes, prefix));
  return std::optional<std::string>(std::move(text));
}

// ---- writing ----

int write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that accepts nothing would loop forever
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int rewrite_in_place(int fd, std::string_view bytes, uint64_t& size, bool sync) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    at += static_cast<size_t>(n);
  }
  if (size > bytes.size() && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return errno;
  size = bytes.size();
  return sync ? sync_file(fd) : 0;
}

int clear_name_at(int dir_fd, const std::string& name, const fs::path& shown) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  // Linux says EISDIR for a directory, POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM) return errno;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  for (int n = 1; n <= 100; ++n) {
    const std::string aside = name + ".aside-" + std::to_string(n);
    // Never onto something that is there already: it may be an earlier directory moved aside.
    if (::renameat2(dir_fd, name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log::event(log::Target::kStorage, log::Level::kWarn,
                 "A directory stood under a name of the database directory; it was moved aside",
                 {{"path", shown.string()}, {"moved_to", shown.string() + ".aside-" + std::to_string(n)}});
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) return errno;
  }
  return ENOTEMPTY;
}

Result<Unit> clear_name(const fs::path& path, std::string_view prefix) {
  if (int err = clear_name_at(AT_FDCWD, path.string(), path)) return fail(storage_os_error(prefix, err));
  return Unit{};
}

Result<UniqueFd> create_temporary(const fs::path& tmp, std::string_view prefix, mode_t mode) {
  return create_temporary_at(AT_FDCWD, tmp.string(), tmp, prefix, mode);
}

Result<UniqueFd> create_temporary_at(int dir_fd, const std::string& name, const fs::path& shown,
                                     std::string_view prefix, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | kOpenFlags;
  UniqueFd fd(::openat(dir_fd, name.c_str(), kFlags, mode));
  if (fd) return fd;
  if (errno != EEXIST) return fail(storage_os_error(prefix, errno));
  // Left by a crash, or planted: nothing under a temporary's name is ours to keep.
  if (int err = clear_name_at(dir_fd, name, shown)) return fail(storage_os_error(prefix, err));
  fd.reset(::openat(dir_fd, name.c_str(), kFlags, mode));
  if (!fd) return fail(storage_os_error(prefix, errno));
  return fd;
}

Result<Unit> rename_into_place(const fs::path& tmp, const fs::path& path, std::string_view prefix) {
  return rename_into_place_at(AT_FDCWD, tmp.string(), path.string(), path, prefix);
}

Result<Unit> rename_into_place_at(int dir_fd, const std::string& tmp, const std::string& name, const fs::path& shown,
                                  std::string_view prefix) {
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) == 0) return Unit{};
  // A file is never renamed onto a directory: one standing under the name is cleared first.
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return fail(storage_os_error(prefix, errno));
  if (int err = clear_name_at(dir_fd, name, shown)) return fail(storage_os_error(prefix, err));
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return fail(storage_os_error(prefix, errno));
  return Unit{};
}

Result<Unit> write_small_file(const fs::path& path, std::string_view bytes, std::string_view prefix, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    auto fd = create_temporary(tmp, prefix, mode);
    if (!fd) return fail(std::move(fd).error());
    int err = write_all(fd->get(), bytes.data(), bytes.size());
    if (err == 0) err = sync_file(fd->get());
    if (err != 0) {
      (void)::unlink(tmp.c_str());
      return fail(storage_os_error(prefix, err));
    }
  }
  auto renamed = rename_into_place(tmp, path, prefix);
  if (!renamed) {
    (void)::unlink(tmp.c_str());
    return renamed;
  }
  const fs::path dir = path.parent_path();
  auto synced = sync_directory(dir.empty() ? fs::path(".") : dir);
  if (!synced) return fail(DatabaseError::storage(std::string(prefix) + synced.error().text()));
  return Unit{};
}

// ---- text ----

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t n = quorl::decode_utf8(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    char32_t cp;
    size_t n = quorl::decode_utf8(text, start, cp);
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vessik::persistence
