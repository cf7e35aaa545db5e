// The seed's side of a join: the store sent as SnapshotResponse frames filled up to
// `snapshot_chunk_bytes`, each written before the next is built, so the memory held is about two
// frames while one is built, one while it is written (and one shard's list of keys, and the keys of
// the namespace being walked when it is a small part of the store), whatever the store's size. A joiner that asks for
// one frame gets one, or an Error when the store does not fit it. A key whose current version does not travel (the rule
// every path keeps, sync_frames.h) ends the transfer with an Error that names it and quotes the figure the rule
// compared: a joiner must never miss it unawares.
#include <algorithm>

#include "cluster/cluster_node.h"
#include "types/log.h"

namespace vessik {

namespace {

// Room left in a frame for the body around the lists.
constexpr size_t kBodyOverhead = 256;

struct KeyPieces {
  FullKey key;
  std::string current;  // the [key, version] pair
  std::string history;  // the [key, older versions] pair; empty when there are none
  size_t lone = 0;      // the current version's figure under the rule (net::lone_version_bytes)
};

// Walks the store namespace by namespace and shard by shard, one key at a time.
class StoreWalk {
 public:
  explicit StoreWalk(CausalStorage& storage) : storage_(storage), namespaces_(storage.storage_list_namespaces()) {}

  std::optional<KeyPieces> next() {
    while (row_ == rows_.size()) {
      if (!load_next_shard()) return std::nullopt;
    }
    auto& [key, version] = rows_[row_++];
    FullKey full{namespaces_[ns_ - 1], std::move(key)};
    KeyPieces out{full, net::encode_snapshot_item(net::KeyedVersion{full, version}), {}, 0};
    const size_t key_text = net::key_text_bytes(full);
    out.lone = net::lone_version_bytes(key_text, net::version_text_in_snapshot_item(out.current.size(), key_text));
    if (auto versions = storage_.storage_versions(full.ns, full.key)) {
      std::erase_if(*versions, [&](const VersionedValue& v) { return v.write_id == version.write_id; });
      if (!versions->empty()) out.history = net::encode_snapshot_item(net::KeyedVersions{full, std::move(*versions)});
    }
    return out;
  }

 private:
  bool load_next_shard() {
    rows_.clear();
    row_ = 0;
    if (ns_ == 0 || shard_ == storage_.storage_shard_count()) {
      if (ns_ == namespaces_.size()) return false;
      ++ns_;
      shard_ = 0;
      keys_ = storage_.storage_namespace_keys(namespaces_[ns_ - 1]);
    }
    storage_.storage_visit_namespace_shard(keys_, shard_++, [&](const std::string& key, const VersionedValue& version) {
      rows_.emplace_back(key, version);
    });
    return true;
  }

  CausalStorage& storage_;
  std::vector<std::string> namespaces_;
  size_t ns_ = 0;                      // one past the namespace being walked
  CausalStorage::NamespaceKeys keys_;  // its keys, taken as the walk enters it
  size_t shard_ = 0;
  std::vector<std::pair<std::string, VersionedValue>> rows_;
  size_t row_ = 0;
};

DatabaseError too_large_to_replicate(const FullKey& key, size_t bytes) {
  return DatabaseError::storage("Value of " + fullkey_debug(key) + " is too large to replicate: " +
                                std::to_string(bytes) + " bytes (max: " + std::to_string(net::kMaxMessageSize) + ")");
}

// Adds a key to the frame's lists; the caller has checked that it fits.
void append(std::string& list, const std::string& piece) {
  if (piece.empty()) return;
  if (!list.empty()) list += ',';
  list += piece;
}

// Tells the joiner why its snapshot ends here; the connection stays usable.
asio::awaitable<Result<Unit>> refuse(net::Tcp::socket& socket, NodeCore& core, const DatabaseError& error) {
  log::event(log::Target::kCluster, log::Level::kError,
             "Snapshot for a joining node failed: " + escape_peer_text(error.display()));
  net::Message reply = net::ErrorMessage{error.text()};
  auto sent = co_await net::within(core.config.reply_timeout, net::send_message(socket, reply));
  if (!sent) co_return fail(net::timed_out(core.config.reply_timeout));
  if (!*sent) co_return fail(sent->error());
  co_return Unit{};
}

}  // namespace

asio::awaitable<Result<Unit>> serve_snapshot(net::Tcp::socket& socket, NodeCore& core, bool stream) {
  const size_t frame_limit = net::kMaxMessageSize - kBodyOverhead;
  const size_t budget = stream ? std::clamp<size_t>(core.config.snapshot_chunk_bytes, 1, frame_limit) : frame_limit;
  StoreWalk walk(*core.storage);
  std::string current, history;
  std::optional<KeyPieces> pending = walk.next();
  for (;;) {
    while (pending) {
      // Older versions are what the joiner can best do without: dropped when the key needs the room.
      if (pending->current.size() + pending->history.size() + 2 > frame_limit) pending->history.clear();
      // Alone in its frame, a current version that travels always fits: the rule measured that frame.
      if (!version_travels(pending->lone)) {
        co_return co_await refuse(socket, core, too_large_to_replicate(pending->key, pending->lone));
      }
      const size_t size = current.size() + history.size() + pending->current.size() + pending->history.size() + 2;
      if (!current.empty() && size > budget) break;
      append(current, pending->current);
      append(history, pending->history);
      pending = walk.next();
    }
    const bool more = pending.has_value();
    if (more && !stream) {
      co_return co_await refuse(
          socket, core,
          DatabaseError::storage("Snapshot does not fit one message (max: " + std::to_string(net::kMaxMessageSize) +
                                 " bytes): the joining node must take it in several frames"));
    }
    const std::string body = net::encode_snapshot_body(core.node_id, current, history, more);
    // A joiner may read slowly or not at all: while it does, only the frame is held, not the lists
    // it was made from as well.
    std::string().swap(current);
    std::string().swap(history);
    auto sent = co_await net::within(core.config.reply_timeout, net::send_frame(socket, body));
    if (!sent) co_return fail(net::timed_out(core.config.reply_timeout));
    if (!*sent) co_return fail(sent->error());
    if (!more) co_return Unit{};
  }
}

}  // namespace vessik
