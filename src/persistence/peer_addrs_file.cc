#include "persistence/peer_addrs_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "persistence/file_util.h"
#include "quorl/src/primitives/json_reader.h"

namespace vessik::persistence {

using quorl::Json;

namespace {

// {"peers":[{"node_id":"<id>","address":"<address>"},...]} and a line feed.
constexpr std::string_view kReadPrefix = "Failed to read peer address file: ";
constexpr std::string_view kWritePrefix = "Failed to write peer address file: ";

DatabaseError damaged(std::string_view why) {
  return DatabaseError::storage(std::string(kReadPrefix) + std::string(why));
}

}  // namespace

Result<std::vector<StoredPeerAddr>> load_peer_addrs(const fs::path& db_dir) {
  const fs::path path = db_dir / kPeerAddrsFileName;
  if (!entry_exists(path)) return std::vector<StoredPeerAddr>{};
  // Never through a link: the file is this directory's own.
  auto file = open_regular_file(path, O_RDONLY | O_NOFOLLOW, kReadPrefix);
  if (!file) return fail(std::move(file).error());
  if (file->size > kMaxPeerAddrsBytes) {
    return fail(damaged(std::to_string(file->size) + " bytes, more than the " + std::to_string(kMaxPeerAddrsBytes) +
                        " it may hold"));
  }
  std::string text(static_cast<size_t>(file->size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file->fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(storage_os_error(kReadPrefix, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);

  auto parsed = quorl::parse_json(text);
  if (!parsed) return fail(damaged(parsed.error().to_string()));
  const Json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("peers") || !doc["peers"].is_array()) {
    return fail(damaged("no list of peers"));
  }
  const Json& list = doc["peers"];
  if (list.size() > kMaxPeerAddrs) {
    return fail(damaged(std::to_string(list.size()) + " peers, more than " + std::to_string(kMaxPeerAddrs)));
  }
  std::vector<StoredPeerAddr> peers;
  peers.reserve(list.size());
  for (const Json& entry : list) {
    if (!entry.is_object() || !entry.contains("node_id") || !entry.contains("address") ||
        !entry["node_id"].is_string() || !entry["address"].is_string()) {
      return fail(damaged("a peer without a node id and an address"));
    }
    peers.push_back({entry["node_id"].get<std::string>(), entry["address"].get<std::string>()});
  }
  return peers;
}

Result<Unit> store_peer_addrs(const fs::path& db_dir, const std::vector<StoredPeerAddr>& peers) {
  Json list = Json::array();
  for (size_t i = 0; i < peers.size() && i < kMaxPeerAddrs; ++i) {
    list.push_back(Json{{"node_id", peers[i].node_id}, {"address", peers[i].address}});
  }
  Json doc = Json::object();
  doc["peers"] = std::move(list);
  const std::string text = doc.dump() + '\n';
  if (text.size() > kMaxPeerAddrsBytes) {
    return fail(DatabaseError::storage(std::string(kWritePrefix) + "the list is larger than " +
                                       std::to_string(kMaxPeerAddrsBytes) + " bytes"));
  }

  const fs::path path = db_dir / kPeerAddrsFileName;
  const fs::path tmp = db_dir / (std::string(kPeerAddrsFileName) + ".tmp");
  // Whatever a crash (or anyone) left at the temporary name goes first; the new one is created
  // exclusively, so a link planted there between the two steps fails the write instead of being
  // followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(storage_os_error(kWritePrefix, errno));
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(storage_os_error(kWritePrefix, errno));
    int err = write_all(fd.get(), text.data(), text.size());
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (err) {
      ::unlink(tmp.c_str());
      return fail(storage_os_error(kWritePrefix, err));
    }
  }
  // The rename replaces the directory entry itself: a link standing at the name is replaced, not
  // followed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(storage_os_error(kWritePrefix, err));
  }
  return sync_directory(db_dir);
}

}  // namespace vessik::persistence
