// ClusterNode: a database's member of a cluster. It shares the database's store and engine, owns
// its settings, its peer table (Membership), its identity and the stop signal of its four loops
// (accept, health, gossip, anti-entropy). The put paths hand every local write to broadcast_write,
// which returns at once: sending and acknowledgements run on tasks of their own.
// The loops and connection handlers hold the node's shared core (never the node itself), so
// dropping the node closes the stop signal and ends the loops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/connection_slots.h"
#include "cluster/membership.h"
#include "cluster/peer_links.h"
#include "cluster/peer_reach.h"
#include "network/framing.h"
#include "network/message.h"
#include "runtime/shutdown_signal.h"
#include "storage/causal_storage.h"

namespace vessik {

struct ClusterConfig {
  using Seconds = std::chrono::seconds;
  using Millis = std::chrono::milliseconds;

  net::Duration health_check_interval = Seconds(5);
  net::Duration gossip_interval = Seconds(10);
  // Loopback unless the caller asks for more: the port serves unauthenticated reads and writes.
  net::SocketAddr bind_addr{asio::ip::make_address_v4("127.0.0.1"), 7878};
  std::optional<net::SocketAddr> join_addr;
  size_t quorum_size = 1;

  // Periods, deadlines and bounds; fixed for Python callers, settable here so tests run fast.
  net::Duration anti_entropy_interval = Seconds(30);
  net::Duration stale_peer_timeout = Seconds(60);
  net::Duration ack_timeout = Seconds(5);            // a replication's wait for its acknowledgement
  net::Duration replication_timeout = Seconds(5);    // a replication's connect and send
  net::Duration gossip_timeout = Seconds(5);         // a gossip's connect and send
  net::Duration anti_entropy_timeout = Seconds(30);  // one whole anti-entropy exchange
  net::Duration read_timeout = Seconds(5);           // each complete frame on an accepted connection
  net::Duration reply_timeout = Seconds(30);         // each reply (or snapshot frame) written back
  net::Duration join_timeout = Seconds(30);          // each step of the join, and each snapshot frame
  net::Duration link_idle_timeout = Seconds(2);      // a kept connection to a peer, unused (below read_timeout)
  net::Duration retry_backoff = Millis(100);         // times the attempt number
  int replication_attempts = 3;
  size_t max_peer_connections = 16;        // concurrent replication connections per peer, and kept ones
  size_t max_connections = 512;            // connections served at once
  size_t reserved_peer_connections = 128;  // of those, the ones only known peers can hold
  size_t max_connections_per_source = 64;  // connections not yet known as a peer's, per source address
  size_t max_peers = 64;                   // entries of the peer table
  size_t snapshot_chunk_bytes = 4u << 20;  // the body a join's snapshot frame is filled to
  size_t sync_frame_bytes = 1u << 20;      // the body an anti-entropy frame is filled to (one item may pass it)
  // One anti-entropy pass is budgeted for what an honest pass between stores of the sizes both sides
  // announce needs (ranges, frames, bytes, keys, time), never for less than these floors; a peer's
  // announced size counts up to a few times the larger of this node's and the key floor.
  size_t sync_pass_keys_floor = 1u << 18;
  net::Duration sync_pass_time_floor = Seconds(120);
};

// Limits the tasks that hold a slot at once; the others wait in line.
class AsyncGate;

// Where the versions a node takes from its peers go: written events, join snapshots and
// anti-entropy updates. A database with a directory supplies one that logs them like its own
// writes; the node's default reaches the store only.
class ReplicaStore {
 public:
  virtual ~ReplicaStore() = default;
  // The outcome once it is durable (kApplied and kKept are then in the log).
  virtual asio::awaitable<Result<ReplicaOutcome>> take(FullKey key, VersionedValue version) = 0;
};

// What the node's tasks share with it.
struct NodeCore {
  NodeCore(ClusterConfig c, net::NodeId id);

  net::NodeId node_id;
  std::string clock_name;  // node_id's text: this node's entry in vector clocks
  ClusterConfig config;
  std::shared_ptr<Membership> membership;
  std::shared_ptr<CausalStorage> storage;
  std::shared_ptr<ReplicaStore> replicas;
  ConnectionSlots slots;  // accepted connections
  PeerLinks links;        // kept connections to peers
  PeerReach reach;        // which peers stopped answering, told once per change

  // The replication gate of one peer, made on first use.
  std::shared_ptr<AsyncGate> peer_gate(const net::NodeId& peer);

  // Anti-entropy runs one pass at a time with a peer; a pass asked for while one runs follows it
  // (the running one may have read the store before the write that asked for it).
  // False when a pass with the peer is running: it will run once more.
  bool begin_sync(const net::NodeId& peer);
  // True when another pass was asked for meanwhile: the caller runs it.
  bool end_sync(const net::NodeId& peer);
  // True the first time it is asked about a peer id that no pass has started with.
  bool first_contact(const net::NodeId& peer);

  // Bytes of anti-entropy frames this node sent (requests and replies).
  std::atomic<uint64_t> sync_bytes_sent{0};

 private:
  struct SyncState {
    bool running = false;
    bool again = false;
    bool contacted = false;
  };
  std::mutex gates_mu_;
  std::unordered_map<net::NodeId, std::shared_ptr<AsyncGate>, net::NodeIdHash> gates_;
  std::unordered_map<net::NodeId, SyncState, net::NodeIdHash> syncs_;  // under gates_mu_
};

class ClusterNode {
 public:
  // `node_id`: the identity a database directory keeps across restarts; a new random one without.
  ClusterNode(std::shared_ptr<CausalStorage> storage, std::shared_ptr<quorl::Engine> engine, ClusterConfig config = {},
              std::optional<net::NodeId> node_id = std::nullopt);
  virtual ~ClusterNode();

  const net::NodeId& node_id() const { return core_->node_id; }
  std::string short_node_id() const { return core_->node_id.short_text(); }
  // The name under which the database's local writes advance their vector clocks.
  const std::string& clock_name() const { return core_->clock_name; }
  const ClusterConfig& config() const { return core_->config; }
  Membership& membership() { return *core_->membership; }
  std::vector<net::PeerInfo> peer_list() const { return core_->membership->list_peers(); }
  // The listener's address once started, else the configured one.
  net::SocketAddr bound_address() const;
  NodeState node_state() const { return core_->membership->node_state(); }
  bool running() const;
  // Connections this node has opened to peers, and accepted connections it serves now.
  uint64_t connections_opened() const { return core_->links.opened(); }
  size_t connections_served() const { return core_->slots.open(); }

  // Binds, joins `join_addr` (with its snapshot) when set, and spawns the four loops.
  asio::awaitable<Result<Unit>> start();
  // Clears the running flag and signals the loops; the node keeps its table and stays attached.
  void stop();

  // Where taken versions go; set before start (the default reaches the store only).
  void set_replica_store(std::shared_ptr<ReplicaStore> replicas) { core_->replicas = std::move(replicas); }

  // Takes the current versions of a peer's snapshot as they were written (ids, times, clocks),
  // each through the replica store and the same rule as a replicated write.
  asio::awaitable<Result<Unit>> apply_snapshot(std::vector<net::KeyedVersion> current_state,
                                               std::vector<net::KeyedVersions> history_log);

  // One anti-entropy pass with the peer now (tests and benchmarks; the node runs its own). True
  // when it ran to its end.
  asio::awaitable<bool> anti_entropy_with(net::PeerInfo peer);
  // Bytes of the anti-entropy frames this node sent, as requester and as peer.
  uint64_t sync_bytes_sent() const { return core_->sync_bytes_sent.load(); }

  // Sends the write to every known peer on tasks of its own; never waits.
  virtual void broadcast_write(const FullKey& key, const VersionedValue& version);

  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

 private:
  asio::awaitable<Result<Unit>> join_cluster(net::SocketAddr join_addr, net::SocketAddr own_addr);
  // Asks for the snapshot in several frames and applies each as it arrives.
  asio::awaitable<Result<Unit>> take_snapshot(net::Tcp::socket& socket);

  std::shared_ptr<NodeCore> core_;
  std::shared_ptr<quorl::Engine> engine_;
  runtime::ShutdownSender shutdown_;
  mutable std::mutex state_mu_;
  bool running_ = false;
  std::optional<net::SocketAddr> bound_addr_;
};

// ---- the node's tasks (each file of this folder holds one group) ----------------------------------

// Serving side.
asio::awaitable<void> accept_loop(net::Tcp::acceptor listener, std::shared_ptr<NodeCore> core,
                                  runtime::ShutdownReceiver stop);
// `ticket`: the connection's admission (ConnectionSlots), released when the task ends.
asio::awaitable<void> handle_connection(net::Tcp::socket socket, net::SocketAddr remote, uint64_t ticket,
                                        std::shared_ptr<NodeCore> core);
// What the node does with one received message: no reply, a reply, or an error that ends the
// connection. `remote` is the connection's peer address. A WriteEvent is answered once the
// replica store has made it durable.
asio::awaitable<Result<std::optional<net::Message>>> handle_message(net::Message message,
                                                                    std::shared_ptr<NodeCore> core,
                                                                    net::SocketAddr remote);

// Sends the store to a joiner: several frames when `stream`, else one (or an Error when it does
// not fit one). A value too large for any frame fails the transfer with a text that names it.
asio::awaitable<Result<Unit>> serve_snapshot(net::Tcp::socket& socket, NodeCore& core, bool stream);

// Replication. `body` is the encoded WriteEvent, shared by the write's tasks.
asio::awaitable<void> send_write_to_peer(std::shared_ptr<NodeCore> core, net::PeerInfo peer,
                                         std::shared_ptr<const std::string> body, std::string write_id, FullKey key);

// Health, quorum and gossip.
asio::awaitable<void> health_check_loop(std::shared_ptr<NodeCore> core, runtime::ShutdownReceiver stop);
asio::awaitable<void> gossip_loop(std::shared_ptr<NodeCore> core, net::SocketAddr announced,
                                  runtime::ShutdownReceiver stop);
// One health pass: checks spawned, stale peers dropped, quorum judged.
void health_pass(const std::shared_ptr<NodeCore>& core);

// Anti-entropy.
asio::awaitable<void> anti_entropy_loop(std::shared_ptr<NodeCore> core, runtime::ShutdownReceiver stop);
// A pass with the peer: both end with every version and tombstone the other holds. True when it
// ran to its end (also when it followed another pass that was running).
asio::awaitable<bool> anti_entropy_with_peer(std::shared_ptr<NodeCore> core, net::PeerInfo peer);
// The reply to a SyncRequest (a peer that asks for everything in one frame): what the requester
// lacks or holds differently, within one frame.
net::SyncResponse sync_response(const net::SyncRequest& request, NodeCore& core);
// What a connection's anti-entropy frames share: the node's table, built at the first frame that
// needs it.
class SyncTable;
struct SyncServing {
  std::shared_ptr<const SyncTable> table;
};
// The reply to a SyncDigests, SyncKeys or SyncDelta frame; none for any other message.
asio::awaitable<std::optional<net::Message>> serve_sync(net::Message& message, NodeCore& core, SyncServing& serving);
// Takes the keys' versions through the replica store, many keys at once; the first failure, if any.
// With `peer` (its short id), the versions the store refused are told in one warning.
asio::awaitable<Result<Unit>> take_versions(NodeCore& core, std::vector<net::KeyedVersions>& updates,
                                            std::string_view peer = {});

// A text from a peer, safe for a log line or standard error: control characters escaped.
std::string escape_peer_text(std::string_view text);

}  // namespace vessik
