// The node id file: one line read with a bound, written whole through the directory's file module.
#include "persistence/node_id_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "persistence/dir_files.h"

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
  auto text = read_small_file(path, kMaxFileBytes, "");
  if (!text) return {State::kUnreadable, {}, text.error().text()};
  if (!*text) return {State::kAbsent, {}, {}};
  const auto here = binding_of(db_dir);
  if (!here) return {State::kUnreadable, {}, "the directory " + db_dir.string() + " cannot be examined"};
  const std::string& all = **text;
  auto damaged = [&] { return StoredNodeId{State::kUnreadable, {}, path.string() + " does not hold one id line"}; };
  if (all.empty() || all.back() != '\n') return damaged();
  std::string_view line(all.data(), all.size() - 1);
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  Binding stored;
  if (second == std::string_view::npos || first == 0 ||
      !read_u64(line.substr(first + 1, second - first - 1), stored.device) ||
      !read_u64(line.substr(second + 1), stored.inode)) {
    return damaged();
  }
  if (stored.device != here->device || stored.inode != here->inode) return {State::kCopied, {}, {}};
  return {State::kBound, std::string(line.substr(0, first)), {}};
}

Result<Unit> store_node_id(const fs::path& db_dir, const std::string& id) {
  constexpr std::string_view kPrefix = "Failed to write node id file: ";
  const auto here = binding_of(db_dir);
  if (!here) return fail(storage_os_error(kPrefix, errno));
  // Whatever stands under "node_id" or "node_id.tmp" (a link, a FIFO, a directory) is replaced.
  return write_small_file(db_dir / kNodeIdFileName, line_of(id, *here), kPrefix, 0644);
}

}  // namespace vessik::persistence
