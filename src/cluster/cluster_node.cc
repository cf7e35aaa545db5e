#include "cluster/cluster_node.h"

#include "cluster/async_gate.h"
#include "runtime/runtime.h"

namespace vessik {

using net::Message;
using net::PeerInfo;
using net::SocketAddr;

std::string escape_peer_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// A node without a database behind it: taken versions reach the store only.
class StoreOnlyReplicas : public ReplicaStore {
 public:
  explicit StoreOnlyReplicas(std::shared_ptr<CausalStorage> storage) : storage_(std::move(storage)) {}
  asio::awaitable<Result<ReplicaOutcome>> take(FullKey key, VersionedValue version) override {
    co_return storage_->apply_replica_version(key, std::move(version));
  }

 private:
  std::shared_ptr<CausalStorage> storage_;
};

}  // namespace

std::shared_ptr<AsyncGate> NodeCore::peer_gate(const net::NodeId& peer) {
  std::lock_guard lock(gates_mu_);
  auto& gate = gates_[peer];
  if (!gate) gate = std::make_shared<AsyncGate>(runtime::executor(), config.max_peer_connections);
  return gate;
}

ClusterNode::ClusterNode(std::shared_ptr<CausalStorage> storage, std::shared_ptr<quorl::Engine> engine,
                         ClusterConfig config)
    : core_(std::make_shared<NodeCore>()), engine_(std::move(engine)) {
  core_->node_id = net::NodeId::random();
  core_->clock_name = core_->node_id.text();
  core_->config = std::move(config);
  core_->membership = std::make_shared<Membership>();
  core_->storage = std::move(storage);
  core_->replicas = std::make_shared<StoreOnlyReplicas>(core_->storage);
}

ClusterNode::~ClusterNode() { shutdown_.close(); }

SocketAddr ClusterNode::bound_address() const {
  std::lock_guard lock(state_mu_);
  return bound_addr_ ? *bound_addr_ : core_->config.bind_addr;
}

bool ClusterNode::running() const {
  std::lock_guard lock(state_mu_);
  return running_;
}

asio::awaitable<Result<Unit>> ClusterNode::start() {
  {
    std::lock_guard lock(state_mu_);
    if (running_) co_return fail(DatabaseError::storage("Node already running"));
    running_ = true;
  }
  const ClusterConfig& config = core_->config;
  net::Tcp::acceptor listener(runtime::executor());
  asio::error_code ec;
  listener.open(config.bind_addr.protocol(), ec);
  // A restarted node takes its port back at once, whatever connections of its predecessor linger.
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(config.bind_addr, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return fail(
        DatabaseError::storage("Failed to bind to " + net::socket_addr_text(config.bind_addr) + ": " + ec.message()));
  }
  const SocketAddr local = listener.local_endpoint(ec);
  if (ec) co_return fail(DatabaseError::storage("Failed to get local address: " + ec.message()));
  {
    std::lock_guard lock(state_mu_);
    bound_addr_ = local;
  }

  if (config.join_addr) {
    auto joined = co_await join_cluster(*config.join_addr, local);
    if (!joined) co_return fail(joined.error());
  }

  runtime::spawn(accept_loop(std::move(listener), core_, shutdown_.subscribe()));
  runtime::spawn(health_check_loop(core_, shutdown_.subscribe()));
  runtime::spawn(gossip_loop(core_, local, shutdown_.subscribe()));
  runtime::spawn(anti_entropy_loop(core_, shutdown_.subscribe()));
  co_return Unit{};
}

asio::awaitable<Result<Unit>> ClusterNode::join_cluster(SocketAddr join_addr, SocketAddr own_addr) {
  const auto limit = core_->config.join_timeout;
  auto connected = co_await net::within(limit, net::connect_to_peer(join_addr));
  if (!connected) co_return fail(net::timed_out(limit));
  if (!*connected) co_return fail(connected->error());
  net::Tcp::socket socket = std::move(**connected);

  net::Message join = net::Join{core_->node_id, own_addr};
  auto joined = co_await net::within(limit, net::send_request(socket, std::move(join)));
  if (!joined) co_return fail(net::timed_out(limit));
  if (!*joined) co_return fail(joined->error());
  if (auto* ack = std::get_if<net::JoinAck>(&**joined)) {
    const Timestamp first_seen = Timestamp::now();
    const Timestamp last_seen = Timestamp::now();
    core_->membership->upsert_peer({ack->node_id, join_addr, first_seen, last_seen, net::PeerStatus::kHealthy});
    for (auto& peer : ack->peers) {
      if (peer.node_id != core_->node_id) core_->membership->upsert_peer(std::move(peer));
    }
  } else if (auto* error = std::get_if<net::ErrorMessage>(&**joined)) {
    co_return fail(DatabaseError::storage("Join failed: " + error->message));
  } else {
    co_return fail(DatabaseError::storage("Unexpected response to join request"));
  }

  net::Message snapshot_request = net::SnapshotRequest{core_->node_id};
  auto synced = co_await net::within(limit, net::send_request(socket, std::move(snapshot_request)));
  if (!synced) co_return fail(net::timed_out(limit));
  if (!*synced) co_return fail(synced->error());
  if (auto* snapshot = std::get_if<net::SnapshotResponse>(&**synced)) {
    co_return co_await apply_snapshot(std::move(snapshot->current_state), std::move(snapshot->history_log));
  }
  if (auto* error = std::get_if<net::ErrorMessage>(&**synced)) {
    co_return fail(DatabaseError::storage("Sync failed: " + error->message));
  }
  co_return fail(DatabaseError::storage("Unexpected response to snapshot request"));
}

void ClusterNode::stop() {
  std::lock_guard lock(state_mu_);
  if (!running_) return;
  running_ = false;
  shutdown_.send(true);
}

asio::awaitable<Result<Unit>> ClusterNode::apply_snapshot(std::vector<net::KeyedVersion> current_state,
                                                          std::vector<net::KeyedVersions> history_log) {
  (void)history_log;  // older versions stay with the peer; the current ones carry their ids
  FullKeyMap current;
  for (auto& [key, version] : current_state) current.insert_or_assign(std::move(key), std::move(version));
  for (auto& [key, version] : current) {
    auto taken = co_await core_->replicas->take(key, std::move(version));
    if (!taken) co_return fail(taken.error());
  }
  co_return Unit{};
}

void ClusterNode::broadcast_write(const FullKey& key, const VersionedValue& version) {
  auto peers = core_->membership->list_peers();
  if (peers.empty()) return;
  auto message = std::make_shared<const Message>(net::WriteEvent{core_->node_id, key, version});
  for (auto& peer : peers) {
    runtime::spawn(send_write_to_peer(core_, std::move(peer), message, version.write_id, key));
  }
}

}  // namespace vessik
