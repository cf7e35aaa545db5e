/*
 * Loads and stores the directory's list of peers, each a node id and an address, as one JSON
 * document. Loading reads the file with a byte bound. It treats an absent file as an empty list
 * and fails the whole load, as a storage error, on any malformed shape or on too many peers.
 * Storing keeps at most kMaxPeerAddrs entries and refuses a text over the byte bound, then writes
 * the file whole through write_small_file.
 */
#include "persistence/peer_addrs_file.h"

#include "persistence/dir_files.h"
#include "quorl/src/primitives/json_reader.h"

namespace vessik::persistence {

using quorl::Json;

namespace {

// {"peers":[{"node_id":"<id>","address":"<address>"},...]} and a line feed.
constexpr std::string_view kReadPrefix = "Failed to read peer address file: ";
constexpr std::string_view kWritePrefix = "Failed to write peer address file: ";

// Every shape failure becomes a storage error under the read prefix.
DatabaseError damaged(std::string_view why) {
  return DatabaseError::storage(std::string(kReadPrefix) + std::string(why));
}

}  // namespace

Result<std::vector<StoredPeerAddr>> load_peer_addrs(const fs::path& db_dir) {
  auto read = read_small_file(db_dir / kPeerAddrsFileName, kMaxPeerAddrsBytes, kReadPrefix);
  if (!read) return fail(std::move(read).error());
  // A missing file is an empty list, not an error.
  if (!*read) return std::vector<StoredPeerAddr>{};
  const std::string& text = **read;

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
  // One malformed entry fails the whole load; extra members in an entry are ignored.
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
  // Entries past kMaxPeerAddrs are dropped, so a stored list never exceeds the count that loading
  // refuses.
  for (size_t i = 0; i < peers.size() && i < kMaxPeerAddrs; ++i) {
    list.push_back(Json{{"node_id", peers[i].node_id}, {"address", peers[i].address}});
  }
  Json doc = Json::object();
  doc["peers"] = std::move(list);
  const std::string text = doc.dump() + '\n';
  // Long ids or addresses can still exceed the byte bound; then nothing is written and the file
  // keeps its previous content.
  if (text.size() > kMaxPeerAddrsBytes) {
    return fail(DatabaseError::storage(std::string(kWritePrefix) + "the list is larger than " +
                                       std::to_string(kMaxPeerAddrsBytes) + " bytes"));
  }

  return write_small_file(db_dir / kPeerAddrsFileName, text, kWritePrefix, 0644);
}

}  // namespace vessik::persistence
