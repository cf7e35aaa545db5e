#include "persistence/node_id_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "persistence/file_util.h"

namespace vessik::persistence {

namespace {

// The file holds one line: the id, the directory's device and its inode, separated by one space.
constexpr uint64_t kMaxFileBytes = 256;

struct Binding {
  uint64_t device = 0;
  uint64_t inode = 0;
};

std::optional<Binding> binding_of(const fs::path& db_dir) {
  struct stat st{};
  if (::stat(db_dir.c_str(), &st) != 0) return std::nullopt;
  return Binding{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string line_of(const std::string& id, Binding b) {
  return id + ' ' + std::to_string(b.device) + ' ' + std::to_string(b.inode) + '\n';
}

bool read_u64(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

StoredNodeId load_node_id(const fs::path& db_dir) {
  using State = StoredNodeId::State;
  const fs::path path = db_dir / kNodeIdFileName;
  if (!entry_exists(path)) return {State::kAbsent, {}};
  auto text = read_whole_file(path, "", kMaxFileBytes);
  const auto here = binding_of(db_dir);
  if (!text || !here || text->empty() || text->back() != '\n') return {State::kUnreadable, {}};
  std::string_view line(text->data(), text->size() - 1);
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  Binding stored;
  if (second == std::string_view::npos || first == 0 ||
      !read_u64(line.substr(first + 1, second - first - 1), stored.device) ||
      !read_u64(line.substr(second + 1), stored.inode)) {
    return {State::kUnreadable, {}};
  }
  if (stored.device != here->device || stored.inode != here->inode) return {State::kCopied, {}};
  return {State::kBound, std::string(line.substr(0, first))};
}

Result<Unit> store_node_id(const fs::path& db_dir, const std::string& id) {
  constexpr std::string_view kPrefix = "Failed to write node id file: ";
  const auto here = binding_of(db_dir);
  if (!here) return fail(storage_os_error(kPrefix, errno));
  const fs::path path = db_dir / kNodeIdFileName;
  const fs::path tmp = db_dir / (std::string(kNodeIdFileName) + ".tmp");
  const std::string line = line_of(id, *here);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(storage_os_error(kPrefix, errno));
    if (int err = write_all(fd.get(), line.data(), line.size())) return fail(storage_os_error(kPrefix, err));
    if (::fsync(fd.get()) != 0) return fail(storage_os_error(kPrefix, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(storage_os_error(kPrefix, errno));
  return sync_directory(db_dir);
}

}  // namespace vessik::persistence
