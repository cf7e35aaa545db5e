// File-system helpers: errno-based so every failure keeps the platform's own text.
#include "persistence/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "persistence/unique_fd.h"
#include "quorl/src/primitives/utf8.h"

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

Result<Unit> sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(storage_os_error("Failed to sync directory: ", errno));
  if (::fsync(fd.get()) != 0) return fail(storage_os_error("Failed to sync directory: ", errno));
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

Result<uint64_t> require_regular_file(int fd, const fs::path& path, std::string_view prefix) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(storage_os_error(prefix, errno));
  // A directory keeps the error its first read would have given.
  if (S_ISDIR(st.st_mode)) return fail(storage_os_error(prefix, EISDIR));
  if (!S_ISREG(st.st_mode))
    return fail(DatabaseError::storage(std::string(prefix) + path.string() + " is not a regular file"));
  return static_cast<uint64_t>(st.st_size);
}

Result<RegularFile> open_regular_file(const fs::path& path, int flags, std::string_view prefix) {
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return fail(storage_os_error(prefix, errno));
  auto size = require_regular_file(fd.get(), path, prefix);
  if (!size) return fail(std::move(size).error());
  return RegularFile{std::move(fd), *size};
}

Result<std::string> read_whole_file(const fs::path& path, std::string_view prefix, uint64_t max_bytes) {
  auto file = open_regular_file(path, O_RDONLY, prefix);
  if (!file) return fail(std::move(file).error());
  if (file->size > max_bytes) {
    return fail(DatabaseError::storage(std::string(prefix) + path.string() + " holds " + std::to_string(file->size) +
                                       " bytes, more than the " + std::to_string(max_bytes) +
                                       " a file of its kind may"));
  }
  std::string out(static_cast<size_t>(file->size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(file->fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(storage_os_error(prefix, errno));
    }
    if (n == 0) break;  // cut short while being read
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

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
