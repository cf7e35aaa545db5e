// The cluster start: a database opened at a path with a started node attached to it, taking its
// peers' versions through the database's logged replica path. A directory keeps the node's id and
// the peers it knew; both are read and written on the blocking pool while the database lives.
#include <atomic>

#include "core/database_replicas.h"
#include "core/vessik.h"
#include "persistence/node_id_file.h"
#include "persistence/peer_addrs_file.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {
namespace {

void cluster_info(const std::string& text) { log::event(log::Target::kCluster, log::Level::kInfo, text); }

// The id kept in the directory, or a new one kept there from now on. A directory that is not where
// its id was made (a copy) gets a new id: the original may be running as a node of its own.
Result<net::NodeId> directory_node_id(const std::filesystem::path& dir) {
  using State = persistence::StoredNodeId::State;
  auto stored = persistence::load_node_id(dir);
  if (stored.state == State::kBound) {
    if (auto id = net::NodeId::parse(stored.id)) return *id;
    stored.state = State::kUnreadable;
    stored.reason = "its id does not read as one";
  }
  const net::NodeId id = net::NodeId::random();
  // Kept first, told after: a start that cannot keep its new id fails with that cause alone.
  auto kept = persistence::store_node_id(dir, id.text());
  if (!kept) return fail(kept.error());
  if (stored.state == State::kCopied) {
    cluster_info(
        "The database directory is not the one its node id was made in (a copy, or a move to another "
        "file system): this node takes the new id " +
        id.short_text());
  } else if (stored.state == State::kUnreadable) {
    log::event(log::Target::kCluster, log::Level::kWarn,
               "Node id file is unreadable (" + stored.reason + "): this node takes the new id " + id.short_text());
  }
  return id;
}

void cluster_warn(const std::string& text) { log::event(log::Target::kCluster, log::Level::kWarn, text); }

// The directory's peer address file. Written only while the database lives: once it is gone the
// directory may belong to another process, so a late write of this node's tasks is dropped.
class DirectoryPeerBook : public PeerBook {
 public:
  DirectoryPeerBook(std::weak_ptr<Vessik> db, std::filesystem::path dir) : db_(std::move(db)), dir_(std::move(dir)) {}
  bool keep(const std::vector<KnownPeer>& peers) override {
    auto db = db_.lock();
    if (!db) return true;  // nothing to keep any more
    std::vector<persistence::StoredPeerAddr> stored;
    stored.reserve(peers.size());
    for (const auto& p : peers) stored.push_back({p.node_id.text(), net::socket_addr_text(p.address)});
    auto kept = persistence::store_peer_addrs(dir_, stored);
    // Told once per spell of failures: the health pass offers every change.
    if (!kept && !failing_.exchange(true)) {
      cluster_warn(kept.error().display() + "; a restart without a join address may not find this node's peers");
    } else if (kept) {
      failing_ = false;
    }
    return kept.ok();
  }

 private:
  std::weak_ptr<Vessik> db_;
  std::filesystem::path dir_;
  std::atomic<bool> failing_{false};
};

// The peers the directory kept from the last run. A file that cannot be read is no reason to fail
// the start: the node starts knowing no peer, and says so.
std::vector<KnownPeer> remembered_peers(const std::filesystem::path& dir) {
  auto loaded = persistence::load_peer_addrs(dir);
  if (!loaded) {
    cluster_warn(loaded.error().display() + "; this node starts knowing none of its earlier peers");
    return {};
  }
  std::vector<KnownPeer> peers;
  size_t bad = 0;
  for (const auto& entry : *loaded) {
    auto id = net::NodeId::parse(entry.node_id);
    auto address = net::parse_socket_addr(entry.address);
    if (id && address) {
      peers.push_back({*id, *address});
    } else {
      ++bad;
    }
  }
  if (bad > 0) {
    cluster_warn("Peer address file lists " + std::to_string(bad) +
                 (bad == 1 ? " entry that is" : " entries that are") + " not a node id and an address; skipped");
  }
  return peers;
}

struct DirectoryCluster {
  net::NodeId id;
  std::vector<KnownPeer> remembered;
};

Result<DirectoryCluster> directory_cluster(const std::filesystem::path& dir) {
  auto id = directory_node_id(dir);
  if (!id) return fail(id.error());
  return DirectoryCluster{*id, remembered_peers(dir)};
}

}  // namespace

asio::awaitable<Result<std::pair<std::shared_ptr<ClusterNode>, std::shared_ptr<Vessik>>>> Vessik::start_clustered(
    std::string path, ClusterConfig config) {
  auto opened = co_await open_with_persistence(std::move(path));
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<Vessik> db = std::move(*opened);
  auto started = co_await db->start_cluster_node(std::move(config));
  if (!started) co_return fail(started.error());
  co_return std::make_pair(std::move(*started), std::move(db));
}

// With a directory the node takes the id the directory keeps (made and kept on the first start), so
// its restarts advance one vector clock entry, and the peers it knew, so a restart without a join
// address finds them again; in memory every node has a new id and starts knowing no peer.
asio::awaitable<Result<std::shared_ptr<ClusterNode>>> Vessik::start_cluster_node(ClusterConfig config) {
  std::optional<DirectoryCluster> kept;
  if (db_path_) {
    // Bound to a name before the co_await: a lambda temporary inside a co_await expression is
    // destroyed twice by this compiler.
    auto keeping = runtime::run_blocking([dir = *db_path_] { return directory_cluster(dir); });
    auto read = co_await std::move(keeping);
    if (!read) co_return fail(read.error());
    kept = std::move(*read);
  }
  auto node = std::make_shared<ClusterNode>(storage_, engine_, std::move(config),
                                            kept ? std::optional<net::NodeId>(kept->id) : std::nullopt);
  node->set_replica_store(std::make_shared<DatabaseReplicas>(weak_from_this(), storage_));
  if (kept) {
    node->set_peer_book(std::make_shared<DirectoryPeerBook>(weak_from_this(), *db_path_), std::move(kept->remembered));
  }
  auto started = co_await node->start();
  if (!started) co_return fail(started.error());
  set_cluster(node);
  co_return node;
}

}  // namespace vessik
