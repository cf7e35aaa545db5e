#include "cluster/cluster_node.h"

#include <algorithm>
#include <thread>

#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

using net::Message;
using net::PeerInfo;
using net::SocketAddr;

std::string escape_peer_text(std::string_view text, size_t most) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), most) + 32);
  // Continuation bytes still owed to the character begun last: a cut falls only before a whole one.
  size_t owed = 0;
  size_t at = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = text[at];
    if (owed > 0 && (c & 0xC0) == 0x80) {
      --owed;
      out += static_cast<char>(c);
      continue;
    }
    const bool control = c < 0x20 || c == 0x7f;
    const size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (out.size() + (control ? 4 : length) > most) break;
    owed = length - 1;
    if (control) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (at < text.size()) out += "...[" + std::to_string(text.size()) + " bytes]";
  return out;
}

std::string_view clip_text(std::string_view text, size_t most) {
  if (text.size() <= most) return text;
  size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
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

// Spells remembered at once per side: far more than the peer table holds, few enough that ids
// made up by strangers cost little.
constexpr size_t kMaxRefusalSpells = 1024;

}  // namespace

asio::awaitable<std::vector<Result<ReplicaOutcome>>> ReplicaStore::take_all(FullKey key,
                                                                            std::vector<VersionedValue> versions) {
  std::vector<Result<ReplicaOutcome>> outcomes;
  outcomes.reserve(versions.size());
  for (auto& version : versions) {
    auto taken = co_await take(key, std::move(version));
    outcomes.push_back(std::move(taken));
  }
  co_return outcomes;
}

bool NodeCore::begin_sync(const net::NodeId& peer, bool follow) {
  MutexLock lock(syncs_mu_);
  auto& state = syncs_[peer];
  state.contacted = true;
  if (state.running) {
    state.again = state.again || follow;
    return false;
  }
  state.running = true;
  return true;
}

bool NodeCore::end_sync(const net::NodeId& peer) {
  MutexLock lock(syncs_mu_);
  auto& state = syncs_[peer];
  if (state.again) {
    state.again = false;
    return true;
  }
  state.running = false;
  return false;
}

bool NodeCore::syncing(const net::NodeId& peer) {
  MutexLock lock(syncs_mu_);
  auto it = syncs_.find(peer);
  return it != syncs_.end() && it->second.running;
}

void NodeCore::retain_syncs(const std::unordered_set<net::NodeId, net::NodeIdHash>& known) {
  MutexLock lock(syncs_mu_);
  // A running pass's entry is what keeps a second one from starting beside it.
  std::erase_if(syncs_, [&](const auto& entry) { return !entry.second.running && !known.contains(entry.first); });
}

size_t NodeCore::syncs_tracked() {
  MutexLock lock(syncs_mu_);
  return syncs_.size();
}

NodeCore::AnswerStrand NodeCore::answer_strand() {
  return answer_strands_[next_answer_.fetch_add(1, std::memory_order_relaxed) % answer_strands_.size()];
}

bool NodeCore::first_contact(const net::NodeId& peer) {
  MutexLock lock(syncs_mu_);
  return !std::exchange(syncs_[peer].contacted, true);
}

NodeCore::NodeCore(ClusterConfig c, net::NodeId id)
    : node_id(id),
      clock_name(node_id.text()),
      config(std::move(c)),
      membership(std::make_shared<Membership>(
          node_id, config.max_peers, std::chrono::duration_cast<std::chrono::nanoseconds>(config.stale_peer_timeout),
          RetryPolicy{std::chrono::duration_cast<std::chrono::nanoseconds>(config.dropped_peer_retry_for),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(config.dropped_peer_retry_cap)})),
      slots(config.max_connections, config.reserved_peer_connections, config.max_connections_per_source),
      // A kept connection is given up well before the serving side's idle limit would cut it.
      links(config.max_peer_connections, std::min(config.link_idle_timeout, config.read_timeout / 2)),
      refused_by(kMaxRefusalSpells),
      refused_writers(kMaxRefusalSpells),
      refused_ids(kMaxRefusalSpells),
      queues(config.max_queued_writes, config.max_queued_bytes, config.max_peer_connections),
      summaries(config.sync_summary_fresh, config.sync_summary_hold) {
  membership->on_known_change(book.notifier());
  const size_t strands = std::max<size_t>(1, runtime::Runtime::get().worker_count() / 4);
  for (size_t i = 0; i < strands; ++i) {
    answer_strands_.push_back(asio::make_strand(runtime::Runtime::get().blocking_executor()));
  }
}

ClusterNode::ClusterNode(std::shared_ptr<CausalStorage> storage, std::shared_ptr<quorl::Engine> engine,
                         ClusterConfig config, std::optional<net::NodeId> node_id)
    : core_(std::make_shared<NodeCore>(std::move(config), node_id.value_or(net::NodeId::random()))),
      engine_(std::move(engine)) {
  core_->storage = std::move(storage);
  core_->replicas = std::make_shared<StoreOnlyReplicas>(core_->storage);
}

ClusterNode::~ClusterNode() {
  shutdown_.close();
  // A node dropped without a stop answers no one either (its connections end without a wait).
  core_->slots.close_all();
}

SocketAddr ClusterNode::bound_address() const {
  MutexLock lock(state_mu_);
  return bound_addr_ ? *bound_addr_ : core_->config.bind_addr;
}

bool ClusterNode::running() const {
  MutexLock lock(state_mu_);
  return running_;
}

asio::awaitable<Result<Unit>> ClusterNode::start() {
  {
    MutexLock lock(state_mu_);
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
    MutexLock lock(state_mu_);
    bound_addr_ = local;
  }
  core_->membership->set_own_address(local);

  if (config.join_addr) {
    auto joined = co_await join_cluster(*config.join_addr, local);
    if (!joined) co_return fail(joined.error());
  } else if (!remembered_.empty()) {
    // The peers may have dropped this node while it was down: the first health pass checks them,
    // and each that answers takes a slot and hears of this node at once.
    for (const auto& peer : remembered_) core_->membership->remember_peer(peer);
    log::event(log::Target::kCluster, log::Level::kInfo,
               "Looking for the " + std::to_string(remembered_.size()) +
                   (remembered_.size() == 1 ? " peer" : " peers") + " this node knew before it stopped");
  }
  core_->started_at = std::chrono::steady_clock::now();

  runtime::ShutdownSender accept_ended;
  {
    MutexLock lock(state_mu_);
    accept_ended_ = accept_ended.subscribe();
  }
  runtime::spawn(accept_loop(std::move(listener), core_, shutdown_.subscribe(), std::move(accept_ended)));
  runtime::spawn(health_check_loop(core_, shutdown_.subscribe()));
  runtime::spawn(gossip_loop(core_, local, shutdown_.subscribe()));
  runtime::spawn(anti_entropy_loop(core_, shutdown_.subscribe()));
  co_return Unit{};
}

namespace {

// A join's transport failures name the join and its address (a bare time-out says neither); a
// refused connection already names the address, and the peer's own answers keep their texts.
DatabaseError join_failed(const SocketAddr& join_addr, const std::string& what) {
  return DatabaseError::storage("Join to " + net::socket_addr_text(join_addr) + " failed: " + what);
}

DatabaseError join_timed_out(const SocketAddr& join_addr, net::Duration limit, std::string_view waiting = {}) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  std::string what = "timed out after " + std::to_string(ms) + " ms";
  if (!waiting.empty()) what += " " + std::string(waiting);
  return join_failed(join_addr, what);
}

DatabaseError join_error(const SocketAddr& join_addr, const DatabaseError& error) {
  if (error.kind() != DatabaseError::Kind::kStorageFailure) return error;
  return join_failed(join_addr, error.text());
}

}  // namespace

asio::awaitable<Result<Unit>> ClusterNode::join_cluster(SocketAddr join_addr, SocketAddr own_addr) {
  const auto limit = core_->config.join_timeout;
  auto connected = co_await net::within(limit, net::connect_to_peer(join_addr));
  if (!connected) co_return fail(join_timed_out(join_addr, limit, "connecting"));
  if (!*connected) co_return fail(connected->error());
  net::Tcp::socket socket = std::move(**connected);

  net::Message join = net::Join{core_->node_id, own_addr};
  auto joined = co_await net::within(limit, net::send_request(socket, std::move(join)));
  if (!joined) co_return fail(join_timed_out(join_addr, limit));
  if (!*joined) co_return fail(join_error(join_addr, joined->error()));
  if (auto* ack = std::get_if<net::JoinAck>(&**joined)) {
    const Timestamp first_seen = Timestamp::now();
    const Timestamp last_seen = Timestamp::now();
    (void)core_->membership->upsert_contact(
        {ack->node_id, join_addr, first_seen, last_seen, net::PeerStatus::kHealthy});
    for (auto& peer : ack->peers) core_->membership->upsert_peer(std::move(peer));
  } else if (auto* error = std::get_if<net::ErrorMessage>(&**joined)) {
    co_return fail(DatabaseError::storage("Join failed: " + escape_peer_text(error->message)));
  } else {
    co_return fail(DatabaseError::storage("Unexpected response to join request"));
  }

  co_return co_await take_snapshot(socket, join_addr);
}

asio::awaitable<Result<Unit>> ClusterNode::take_snapshot(net::Tcp::socket& socket, SocketAddr join_addr) {
  // Each frame has the whole limit: a big store takes many frames, each applied before the next is
  // read, so the memory held is one frame's whatever the store's size.
  const auto limit = core_->config.join_timeout;
  net::Message request = net::SnapshotRequest{core_->node_id, true};
  auto sent = co_await net::within(limit, net::send_message(socket, request));
  if (!sent) co_return fail(join_timed_out(join_addr, limit, "sending the snapshot request"));
  if (!*sent) co_return fail(join_error(join_addr, sent->error()));
  for (;;) {
    auto frame = co_await net::within(limit, net::receive_message(socket));
    if (!frame) co_return fail(join_timed_out(join_addr, limit, "waiting for the snapshot"));
    if (!*frame) co_return fail(join_error(join_addr, frame->error()));
    if (auto* snapshot = std::get_if<net::SnapshotResponse>(&**frame)) {
      auto applied = co_await apply_snapshot(snapshot->node_id, std::move(snapshot->current_state), {});
      if (!applied) co_return fail(applied.error());
      if (!snapshot->more) co_return Unit{};
      continue;
    }
    if (auto* error = std::get_if<net::ErrorMessage>(&**frame)) {
      co_return fail(DatabaseError::storage("Sync failed: " + escape_peer_text(error->message)));
    }
    co_return fail(DatabaseError::storage("Unexpected response to snapshot request"));
  }
}

void ClusterNode::set_peer_book(std::shared_ptr<PeerBook> book, std::vector<KnownPeer> remembered) {
  core_->book.attach(std::move(book), remembered, [weak = std::weak_ptr<Membership>(core_->membership)] {
    auto membership = weak.lock();
    return membership ? membership->known_peers() : std::vector<KnownPeer>{};
  });
  remembered_ = std::move(remembered);
}

asio::awaitable<uint64_t> ClusterNode::stop() {
  bool stopping = false;
  std::optional<runtime::ShutdownReceiver> listening;
  {
    MutexLock lock(state_mu_);
    stopping = std::exchange(running_, false);
    if (stopping) {
      shutdown_.send(true);
      listening = accept_ended_;
    }
  }
  if (!stopping) co_return 0;
  // The takes first: a connection's handling or a pass that waits on one ends as soon as it fails.
  // Sending is not over: the flush below brings the peers what they are owed.
  core_->stopping = true;
  co_await core_->replicas->close();
  co_await stop_serving(std::move(listening));
  // Nothing this node serves can change its peers any more: the file holds them as the node stops,
  // and a node started next on the directory writes it from then on.
  co_await core_->book.close();
  const uint64_t undelivered = co_await flush_replication(core_);
  core_->stopped = true;
  co_return undelivered;
}

asio::awaitable<void> ClusterNode::stop_serving(std::optional<runtime::ShutdownReceiver> listening) {
  // Peers' connections kept open between exchanges would otherwise keep reaching this stopped
  // node (refused writes, answers from a store that may be closed) instead of a node started next
  // on the port: cut, they reconnect, and nothing they sent after this is handled.
  core_->slots.close_all();
  auto ended = [](std::optional<runtime::ShutdownReceiver> listening,
                  runtime::ShutdownReceiver drained) -> asio::awaitable<bool> {
    if (listening) co_await runtime::wait_for_shutdown(*listening);
    co_await runtime::wait_for_shutdown(drained);
    co_return true;
  };
  // Bound to a name before the co_await: a lambda temporary inside a co_await expression is
  // destroyed twice by this compiler.
  auto waiting = net::within(core_->config.stop_flush_timeout, ended(std::move(listening), core_->slots.drained()));
  if (!co_await std::move(waiting)) {
    log::event(
        log::Target::kCluster, log::Level::kDebug,
        "Stop: connections still being handled after " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(core_->config.stop_flush_timeout).count()) +
            " ms");
  }
}

asio::awaitable<Result<Unit>> ClusterNode::apply_snapshot(const net::NodeId& from,
                                                          std::vector<net::KeyedVersion> current_state,
                                                          std::vector<net::KeyedVersions> history_log) {
  (void)history_log;  // older versions stay with the peer; the current ones carry their ids
  FullKeyMap current;
  for (auto& [key, version] : current_state) current.insert_or_assign(std::move(key), std::move(version));
  std::vector<net::KeyedVersions> taken;
  taken.reserve(current.size());
  for (auto& [key, version] : current) taken.emplace_back(key, std::vector<VersionedValue>{std::move(version)});
  TakeCounts counts;
  auto took = co_await take_versions(*core_, taken, &counts);
  tell_refused_ids(*core_, from, counts.colon_ids);
  co_return took;
}

asio::awaitable<bool> ClusterNode::anti_entropy_with(net::PeerInfo peer) {
  // Following a running pass would answer for this call with that pass's result, and calls made
  // faster than a pass would keep it running for good: wait for it to end instead.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!core_->begin_sync(peer.node_id, /*follow=*/false)) {
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return co_await sync_passes(core_, std::move(peer));
}

}  // namespace vessik
