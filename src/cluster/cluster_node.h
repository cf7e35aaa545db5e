// ClusterNode: a database's member of a cluster. It shares the database's store and engine, owns
// its settings, its peer table (Membership), its identity and the stop signal of its four loops
// (accept, health, gossip, anti-entropy). The put paths hand every local write to `replicate`,
// which returns at once: broadcast_write queues it for each peer (ReplicationQueues), and senders of
// their own deliver it and wait for the acknowledgements.
// The loops and connection handlers hold the node's shared core (never the node itself), so
// dropping the node closes the stop signal, ends the loops and cuts the connections it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cluster/connection_slots.h"
#include "cluster/membership.h"
#include "cluster/peer_book.h"
#include "cluster/peer_links.h"
#include "cluster/peer_reach.h"
#include "cluster/peer_refusals.h"
#include "cluster/replication_queue.h"
#include "cluster/summary_hold.h"
#include "cluster/sync_frames.h"
#include "cluster/sync_summaries.h"
#include "network/framing.h"
#include "network/message.h"
#include "runtime/shutdown_signal.h"
#include "storage/causal_storage.h"
#include "types/thread_annotations.h"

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
  // A dropped peer that had answered is tried again (first a stale limit after the drop, then at
  // doubling waits up to the cap) for this long after its last answer, then forgotten.
  net::Duration dropped_peer_retry_for = std::chrono::hours(24 * 7);
  net::Duration dropped_peer_retry_cap = std::chrono::minutes(5);
  net::Duration alone_warning_after = Seconds(15);   // a node still knowing no peer then says so
  net::Duration ack_timeout = Seconds(5);            // a replication's wait for its acknowledgement
  net::Duration replication_timeout = Seconds(5);    // a replication's connect and send
  net::Duration gossip_timeout = Seconds(5);         // a gossip's connect and send
  net::Duration anti_entropy_timeout = Seconds(30);  // one whole anti-entropy exchange
  net::Duration read_timeout = Seconds(5);           // each complete frame on an accepted connection
  net::Duration reply_timeout = Seconds(30);         // each reply (or snapshot frame) written back
  net::Duration join_timeout = Seconds(30);          // each step of the join, and each snapshot frame
  net::Duration link_idle_timeout = Seconds(2);      // a kept connection to a peer, unused (below read_timeout)
  net::Duration retry_backoff = Millis(100);         // times the attempt number
  net::Duration stop_flush_timeout = Seconds(10);    // a stop's wait for the writes queued for peers
  int replication_attempts = 3;
  size_t max_peer_connections = 16;        // concurrent replication connections per peer, and kept ones
  size_t max_queued_writes = 100'000;      // writes queued for one peer (past it, anti-entropy brings them)
  size_t max_queued_bytes = 64u << 20;     // bytes of those (an encoded write counts for each peer)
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
  // The store's summary is shared by every peer that asks while it is younger than this (or than
  // eight times its build); a connection keeps the one it took for at most sync_summary_hold.
  net::Duration sync_summary_fresh = Seconds(0);
  net::Duration sync_summary_hold = Seconds(30);
};

// Why a take or a pass of a stopped node ended.
inline constexpr const char* kNodeStoppedText = "the node stopped";

// Where the versions a node takes from its peers go: written events, join snapshots and
// anti-entropy updates. A database with a directory supplies one that logs them like its own
// writes; the node's default reaches the store only.
class ReplicaStore {
 public:
  virtual ~ReplicaStore() = default;
  // The outcome once it is durable (kApplied and kKept are then in the log).
  virtual asio::awaitable<Result<ReplicaOutcome>> take(FullKey key, VersionedValue version) = 0;
  // A key's versions taken in order as one durable step, the way a local batch is written: one
  // outcome per version, in order, each given once the step is durable (a step that fails fails
  // every version it stored). This default takes them one at a time.
  virtual asio::awaitable<std::vector<Result<ReplicaOutcome>>> take_all(FullKey key,
                                                                        std::vector<VersionedValue> versions);
  // The node stops: no take begins from now on (each fails, storing nothing), and this returns once
  // every take begun has ended, stored whole or not at all. This default holds nothing to wait for.
  virtual asio::awaitable<void> close() { co_return; }
  // True once the store refuses every version until it is made anew (a database whose disk filled
  // refuses writes until it is reopened): the node then asks its peers for none, and each take
  // fails before any work on the version's value. This default never does.
  virtual bool refuses_all() const { return false; }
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
  ConnectionSlots slots;         // accepted connections
  PeerLinks links;               // kept connections to peers
  PeerReach reach;               // which peers stopped answering, told once per change
  PeerRefusals refused_by;       // peers that refuse this node's writes, told once per spell
  PeerRefusals refused_writers;  // writers whose writes this node refuses, told once per spell
  PeerRefusals refused_ids;      // peers whose versions under ids with a colon it refuses (tell_refused_ids)
  PeerBookKeeper book;           // the known peers, kept across restarts where the node has a directory

  // When start ran (the health pass judges a node that still knows no peer from then on), and
  // whether that was said since the table last had a peer.
  std::atomic<std::chrono::steady_clock::time_point> started_at{};
  std::atomic<bool> alone_told{false};
  // Stamps of the peers' writes this node tries (each drawn before the store sees the write): a
  // refusal notes how many were drawn, so that a write tried before it, whenever its outcome
  // arrives, ends no spell of refused_writers.
  std::atomic<uint64_t> writes_tried{0};
  uint64_t try_stamp() { return writes_tried.fetch_add(1) + 1; }

  // Set by the stop, before the replica store is closed: from then on the node takes nothing, and
  // what fails because it stopped is no peer's refusal. Its passes with a peer it owes writes still
  // send (the stop's flush waits for them, or runs one); the others end at their next frame.
  std::atomic<bool> stopping{false};
  // Set once the stop has done with its peers (all delivered, or its time ran out): a pass of this
  // node's own sends nothing more.
  std::atomic<bool> stopped{false};

  // The writes waiting for each peer.
  ReplicationQueues queues;
  // Writes handed over (ClusterNode::replicate) and not yet queued: a stop waits for them too.
  std::atomic<uint64_t> handing_over{0};

  // Anti-entropy runs one pass at a time with a peer; a pass asked for while one runs follows it
  // (the running one may have read the store before the write that asked for it).
  // False when a pass with the peer is running: it will run once more, unless `follow` is false
  // (a caller that waits to run a pass of its own, without keeping the running one going).
  bool begin_sync(const net::NodeId& peer, bool follow = true);
  // True when another pass was asked for meanwhile: the caller runs it.
  bool end_sync(const net::NodeId& peer);
  // Whether a pass with the peer runs (or one more is due after it).
  bool syncing(const net::NodeId& peer);
  // True the first time it is asked about a peer id that no pass has started with.
  bool first_contact(const net::NodeId& peer);
  // Forgets the passes of every peer not in `known` (those that left the peer table), but for
  // passes still running; a peer taken back counts as first met again. The peers it keeps (tests).
  void retain_syncs(const std::unordered_set<net::NodeId, net::NodeIdHash>& known);
  size_t syncs_tracked();

  // Bytes of anti-entropy frames this node sent (requests and replies).
  std::atomic<uint64_t> sync_bytes_sent{0};
  // The largest of those frames' bodies, and what each frame sent adds to both.
  std::atomic<uint64_t> sync_largest_frame{0};
  void sync_frame_sent(size_t body_bytes) {
    sync_bytes_sent += body_bytes + 4;
    uint64_t seen = sync_largest_frame.load();
    while (body_bytes > seen && !sync_largest_frame.compare_exchange_weak(seen, body_bytes)) {}
  }
  // Versions read from the store for anti-entropy frames (replies and pushes).
  std::atomic<uint64_t> sync_versions_read{0};
  // The versions no frame can carry that anti-entropy warned about.
  OversizedVersions oversized;
  // The store's summary, shared by every connection that asks and by this node's own passes.
  SyncSummaries summaries;
  // Where answers to peers' anti-entropy frames are worked out: strands of the blocking pool, each
  // running one answer at a time, a quarter as many as the runtime's workers. However many
  // connections ask, serving peers takes at most that share of the machine, and the node's own
  // calls keep the rest.
  using AnswerStrand = asio::strand<asio::thread_pool::executor_type>;
  AnswerStrand answer_strand();

 private:
  struct SyncState {
    bool running = false;
    bool again = false;
    bool contacted = false;
  };
  Mutex syncs_mu_;
  std::unordered_map<net::NodeId, SyncState, net::NodeIdHash> syncs_ GUARDED_BY(syncs_mu_);
  std::vector<AnswerStrand> answer_strands_;
  std::atomic<size_t> next_answer_{0};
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
  // Clears the running flag and signals the loops; ends the takes of peers' versions (none begins
  // after this, and the ones holding the replica store finish: with a database, nothing of the node
  // holds it once this returns); closes the listener and every connection it serves, and waits for
  // the handling in flight on them (up to `stop_flush_timeout`), so that the node answers no one
  // once this returns and a node started next on its port and directory is the one its peers
  // reach; writes its peer book a last time. Then waits up to
  // `stop_flush_timeout` until the writes queued for peers that answer are delivered (and a pass
  // has brought such a peer what it was owed: the pass sends, and takes nothing back). After that
  // no pass of the node's sends anything. The node keeps its table and stays attached. The
  // writes not known to be delivered (flush_replication) are logged in one WARNING and returned. A
  // stop of a stopped node does nothing and returns 0.
  asio::awaitable<uint64_t> stop();

  // Where taken versions go; set before start (the default reaches the store only).
  void set_replica_store(std::shared_ptr<ReplicaStore> replicas) { core_->replicas = std::move(replicas); }
  // Where the known peers are kept, with the ones it held from the last run; set before start. A
  // start without a join address looks for those peers (a two-way anti-entropy pass follows each
  // first answer, and its gossip makes them take this node back).
  void set_peer_book(std::shared_ptr<PeerBook> book, std::vector<KnownPeer> remembered);

  // Takes the current versions of a peer's snapshot as they were written (ids, times, clocks),
  // each through the replica store and the same rule as a replicated write.
  // `from`: the peer that sent it.
  asio::awaitable<Result<Unit>> apply_snapshot(const net::NodeId& from, std::vector<net::KeyedVersion> current_state,
                                               std::vector<net::KeyedVersions> history_log);

  // One anti-entropy pass with the peer, of this call's own: it waits for a pass that runs to end
  // (tests and benchmarks; the node runs its own). True when it ran to its end and the peer took
  // every version it was sent.
  asio::awaitable<bool> anti_entropy_with(net::PeerInfo peer);
  // Bytes of the anti-entropy frames this node sent, as requester and as peer.
  uint64_t sync_bytes_sent() const { return core_->sync_bytes_sent.load(); }
  // The largest of those frames' bodies, and its zeroing (tests).
  uint64_t largest_sync_frame() const { return core_->sync_largest_frame.load(); }
  void reset_largest_sync_frame() { core_->sync_largest_frame = 0; }
  // Versions it read from its store for those frames, as requester and as peer.
  uint64_t sync_versions_read() const { return core_->sync_versions_read.load(); }
  // Summaries of the store built for anti-entropy, and how many are held now (tests and benchmarks).
  uint64_t sync_summaries_built() const { return core_->summaries.builds(); }
  size_t sync_summaries_alive() const { return core_->summaries.alive(); }
  size_t sync_summaries_served() const { return core_->summaries.served_alive(); }
  // Peers whose anti-entropy passes the node keeps track of (tests).
  size_t sync_peers_tracked() const { return core_->syncs_tracked(); }

  // Hands a local write over to be broadcast (by broadcast_write) on a task of its own; returns at
  // once.
  static void replicate(std::shared_ptr<ClusterNode> node, FullKey key, VersionedValue version);
  // Queues the write for every known peer; never waits.
  virtual void broadcast_write(const FullKey& key, const VersionedValue& version);
  // What the peers' queues hold and are owed, summed (tests and benchmarks).
  ReplicationBacklog replication_backlog() const;

  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

 private:
  asio::awaitable<Result<Unit>> join_cluster(net::SocketAddr join_addr, net::SocketAddr own_addr);
  // Ends what the node serves: the listener (`listening` fires once it is closed) and every
  // accepted connection with its handling.
  asio::awaitable<void> stop_serving(std::optional<runtime::ShutdownReceiver> listening);
  // Asks for the snapshot in several frames and applies each as it arrives.
  asio::awaitable<Result<Unit>> take_snapshot(net::Tcp::socket& socket, net::SocketAddr join_addr);

  std::shared_ptr<NodeCore> core_;
  std::shared_ptr<quorl::Engine> engine_;
  runtime::ShutdownSender shutdown_;
  mutable Mutex state_mu_;
  bool running_ GUARDED_BY(state_mu_) = false;
  std::optional<net::SocketAddr> bound_addr_ GUARDED_BY(state_mu_);
  std::optional<runtime::ShutdownReceiver> accept_ended_ GUARDED_BY(state_mu_);  // once the loops run
  std::vector<KnownPeer> remembered_;                                            // set before start, read by start only
};

// ---- the node's tasks (each file of this folder holds one group) ----------------------------------

// Serving side.
// `ended` closes once the listener is closed (also when the task is dropped unrun).
asio::awaitable<void> accept_loop(net::Tcp::acceptor listener, std::shared_ptr<NodeCore> core,
                                  runtime::ShutdownReceiver stop, runtime::ShutdownSender ended);
// `ticket`: the connection's admission (ConnectionSlots), released when the task ends.
asio::awaitable<void> handle_connection(net::Tcp::socket socket, net::SocketAddr remote, uint64_t ticket,
                                        std::shared_ptr<NodeCore> core);
// What the node does with one received message: no reply, a reply, or an error that ends the
// connection. `remote` is the connection's peer address. A WriteEvent is answered once the
// replica store has made it durable, or with an Error saying why it was not taken.
asio::awaitable<Result<std::optional<net::Message>>> handle_message(net::Message message,
                                                                    std::shared_ptr<NodeCore> core,
                                                                    net::SocketAddr remote);

// Sends the store to a joiner: several frames when `stream`, else one (or an Error when it does
// not fit one). A current version that does not travel (version_travels) fails the transfer with a
// text that names it and quotes its figure.
asio::awaitable<Result<Unit>> serve_snapshot(net::Tcp::socket& socket, NodeCore& core, bool stream);

// Replication: one of the senders of a peer's queue, delivering its writes until none waits.
asio::awaitable<void> send_queued_writes(std::shared_ptr<NodeCore> core, net::NodeId peer,
                                         std::shared_ptr<PeerQueue> queue);
// A stop's wait (stop_flush_timeout) for the queues of the peers that answer; the writes not known
// to be delivered, logged in one WARNING when there are any: for each peer those queued (one sent
// and not yet acknowledged among them) and those owed that no completed pass brought. Never fewer
// than a peer lacks; more when a pass the wait cut short had brought some, or another road did.
asio::awaitable<uint64_t> flush_replication(std::shared_ptr<NodeCore> core);
// The writes owed to `peer` when an anti-entropy pass with it begins (at `began`), and the pass's
// success with the versions it brought the peer: the owed ones are then delivered (logged with what
// the passes brought once the peer is owed nothing), and refusals told before the pass began are over.
uint64_t owed_writes(NodeCore& core, const net::NodeId& peer);
void brought_level(NodeCore& core, const net::NodeId& peer, uint64_t covered, uint64_t brought,
                   PeerRefusals::Clock::time_point began);
// A pass that failed or that the peer refused some of: the versions it did bring count all the same.
void brought_some(NodeCore& core, const net::NodeId& peer, uint64_t brought);
// Why `reply`, read from `peer`'s address, is not the peer's answer; none when it names the peer.
// A peer is back only when it answers as itself: not by a frame of this node's own handed back,
// nor by another node or program on its old port.
std::optional<std::string> foreign_answer(const NodeCore& core, const net::NodeId& peer, const net::Message& reply);
// `peer` refused writes of this node (a replicated write, or versions an anti-entropy pass sent):
// said once per spell, which the next pass that it refuses nothing ends.
void tell_refused(NodeCore& core, const net::NodeId& peer, std::string_view cause);

// Health, quorum and gossip.
asio::awaitable<void> health_check_loop(std::shared_ptr<NodeCore> core, runtime::ShutdownReceiver stop);
asio::awaitable<void> gossip_loop(std::shared_ptr<NodeCore> core, net::SocketAddr announced,
                                  runtime::ShutdownReceiver stop);
// One health pass: checks spawned, stale peers dropped, quorum judged.
void health_pass(const std::shared_ptr<NodeCore>& core);

// Anti-entropy.
asio::awaitable<void> anti_entropy_loop(std::shared_ptr<NodeCore> core, runtime::ShutdownReceiver stop);
// A pass with the peer: both end with every version and tombstone the other holds. True when it
// ran to its end and the peer took every version it was sent (also when it followed another pass
// that was running).
asio::awaitable<bool> anti_entropy_with_peer(std::shared_ptr<NodeCore> core, net::PeerInfo peer);
// The passes with the peer once begin_sync has let this caller in: one, and one more for each
// asked for meanwhile. True when the last ran to its end and the peer took all it was sent.
asio::awaitable<bool> sync_passes(std::shared_ptr<NodeCore> core, net::PeerInfo peer);
// The reply to a SyncDigests, SyncKeys, SyncDelta or SyncRequest frame (a peer that asks for
// everything in one frame: what the requester lacks or holds differently, within one frame); none
// for any other message. `serving`: the connection's summary, held for sync_summary_hold.
asio::awaitable<std::optional<net::Message>> serve_sync(net::Message& message, NodeCore& core, SummaryHold& serving);
// Versions (and tombstones) a store would not take from a peer: how many, and the first cause.
struct Refused {
  uint64_t count = 0;
  std::string first;
  void add(uint64_t n, std::string_view cause) {
    if (n > 0 && count == 0) first = cause;
    count += n;
  }
};
// What a store did with a peer's versions (and tombstones): how many were new to it, and what it
// refused, as a peer's that no node would write (`invalid`; `colon_ids`, those under a write id
// with a colon, apart) or for a cause of its own (`failed`: its disk filled, for instance).
struct TakeCounts {
  uint64_t fresh = 0;
  uint64_t last_fresh_tried = 0;  // the latest try_stamp of those new to it
  Refused invalid;
  Refused colon_ids;
  Refused failed;
  // What the pusher of these versions is told was refused: all but those under ids with a colon.
  // A pusher of any build reads a refusal as "the writes owed to this node stay owed", and no node
  // of this build takes such a version, ever: counted, it would keep the pusher's other writes
  // owed for good. A refusal that may pass (a full disk) is told, and keeps them owed.
  Refused told_pusher() const {
    Refused told = invalid;
    told.add(failed.count, failed.first);
    return told;
  }
};
// Takes the keys' versions through the replica store, many keys at once; the first failure, if any
// (a version refused for its write id's colon is no failure of the whole: the rest is what counts).
// With `counts`, what was taken and refused is counted there.
asio::awaitable<Result<Unit>> take_versions(NodeCore& core, std::vector<net::KeyedVersions>& updates,
                                            TakeCounts* counts = nullptr);
// A peer's versions, then its tombstones, each under the rule of a replicated write; what a peer
// sent that no node would write is told in one warning naming the peer (versions under ids with a
// colon once per spell, tell_refused_ids), what this node could not take once per spell
// (tell_refusing); the counts are returned.
asio::awaitable<TakeCounts> apply_delta(NodeCore& core, std::vector<net::KeyedVersions>& updates,
                                        std::vector<Tombstone>& tombstones, const net::NodeId& peer);
// This node refused versions of `peer` whose write ids hold a colon (`refused`, the first cause):
// said in one warning per spell of the peer's, later ones at DEBUG. No node of any build makes such
// an id, but one may hold a version under it that an earlier build took, and offer it at every
// pass: the spell ends when a pass of this node's with the peer refuses none.
void tell_refused_ids(NodeCore& core, const net::NodeId& peer, const Refused& refused);
// This node refused `count` writes of `writer` (the first for `cause`): said once per spell of the
// writer's, which ends when this node stores one of its writes that it tried after the last refusal
// (tell_taking, with the write's try_stamp, drawn before it was tried).
void tell_refusing(NodeCore& core, const net::NodeId& writer, std::string_view cause, uint64_t count = 1);
void tell_taking(NodeCore& core, const net::NodeId& writer, uint64_t tried);

// The most a peer's text (an Error's message, a refusal, an id) takes in a line or an error, and
// the most a whole error that may hold one behind this node's own words takes in a line.
inline constexpr size_t kPeerTextBytes = 1024;
inline constexpr size_t kPeerLineBytes = 4096;
// A text from a peer, safe and short for a log line, an error or standard error: the one place such
// a text is bounded and escaped. Control characters are escaped; past `most` bytes the text is cut
// before a whole character and its length told ("...[15000000 bytes]").
std::string escape_peer_text(std::string_view text, size_t most = kPeerTextBytes);
// At most the first `most` bytes of `text`, cut before a whole character (a cut never splits one).
std::string_view clip_text(std::string_view text, size_t most = 1024);

}  // namespace vessik
