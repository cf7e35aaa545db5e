// What a writer and its peers tell the operator about each other must be true: a peer is back only
// when it answers as itself (not when its old port hands a frame back or another node answers
// there), the writes that passes of several nodes bring one peer add up to no more than it lacked,
// and a peer that cannot take writes (its disk filled) is one spell of refusals on each side, never
// said to be level while it lacks them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "core/database_replicas.h"
#include "fake_peer.h"
#include "types/log.h"

namespace vessik {
namespace {

using namespace cluster_test;

// The messages of `lines` that begin with `prefix`.
size_t starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(PeerLines, AWritersPeerIsReachableAgainOnlyWhenItAnswersAsItself) {
  ClusterLog log;
  ClusterConfig config = without_periodic_traffic();
  config.ack_timeout = config.replication_timeout = std::chrono::milliseconds(300) * kSlowdown;
  Member a = start_member(std::nullopt, config);
  const net::NodeId peer_id = net::NodeId::random();
  const net::NodeId other = net::NodeId::random();
  enum Mode { kSilent, kHandedBack, kOthersAck, kOwnAck };
  std::atomic<int> mode{kSilent};
  FakePeer port(
      [&](const net::Message& m) -> std::optional<net::Message> {
        const int now = mode.load();
        if (now == kSilent) return std::nullopt;
        if (now == kHandedBack) return m;  // as a connect that met itself reads its own frame
        auto* event = std::get_if<net::WriteEvent>(&m);
        if (!event) return std::nullopt;
        return net::WriteAck{now == kOthersAck ? other : peer_id, event->key, event->value.write_id};
      },
      peer_id);
  a.node->membership().upsert_peer(port.info());
  const std::string who = peer_id.short_text();

  put(a, "k0", Json(0));
  ASSERT_TRUE(eventually([&] { return !log.lines(log::Level::kWarn, "Peer " + who + " is unreachable: ").empty(); }));
  int written = 1;
  for (Mode m : {kHandedBack, kOthersAck}) {
    mode = m;
    for (int i = 0; i < 3; ++i, ++written) put(a, "k" + std::to_string(written), Json(written));
    // Each write's attempts all answered, by something that is not the peer: given up, and owed.
    ASSERT_TRUE(eventually([&] { return a.node->replication_backlog().owed == static_cast<uint64_t>(written); }));
  }
  EXPECT_EQ(log.lines(log::Level::kWarn, "Peer " + who + " is reachable again").size(), 0u);
  EXPECT_EQ(log.warnings_naming(who).size(), 1u) << log.warnings_naming(who).back();

  // The peer's own acknowledgement: back, having missed every write since it went.
  mode = kOwnAck;
  put(a, "back", Json(true));
  ASSERT_TRUE(eventually([&] { return !log.lines(log::Level::kWarn, "Peer " + who + " is reachable again").empty(); }));
  EXPECT_EQ(log.lines(log::Level::kWarn, "Peer " + who + " is reachable again"),
            std::vector<std::string>{"Peer " + who + " is reachable again; it missed " + std::to_string(written) +
                                     " writes from this node while unreachable"});
}

TEST(PeerLines, AHealthCheckAnsweredByItsOwnFrameFindsThePeerDownNotGone) {
  ClusterLog log;
  Member a = start_member();
  const net::NodeId peer_id = net::NodeId::random();
  std::atomic<bool> itself{false};
  FakePeer port(
      [&](const net::Message& m) -> std::optional<net::Message> {
        if (!itself.load()) return m;  // every frame handed back, Pings included
        if (std::holds_alternative<net::Ping>(m)) return net::Pong{peer_id};
        return std::nullopt;
      },
      peer_id);
  a.node->membership().upsert_peer(port.info());
  const std::string who = peer_id.short_text();
  ASSERT_TRUE(eventually([&] { return !log.lines(log::Level::kWarn, "Peer " + who + " is unreachable: ").empty(); }));
  const uint64_t seen = port.frames();
  ASSERT_TRUE(eventually([&] { return port.frames() >= seen + 10; })) << "the checks stopped";
  EXPECT_TRUE(knows(*a.node, peer_id, net::PeerStatus::kUnreachable)) << "the peer stays known, as down";
  EXPECT_EQ(log.lines(log::Level::kWarn, "Peer " + who + " is reachable again").size(), 0u);
  EXPECT_EQ(log.lines(log::Level::kWarn, "Peer " + who + " is unreachable: ").size(), 1u);

  itself = true;
  ASSERT_TRUE(eventually([&] { return !log.lines(log::Level::kWarn, "Peer " + who + " is reachable again").empty(); }));
  ASSERT_TRUE(eventually([&] { return knows(*a.node, peer_id, net::PeerStatus::kHealthy); }));
}

// A peer's store: while `held`, the versions of keys beginning with "held" wait (counted in
// `waiting`, and their keys kept in `arrived`); while `full`, they fail as on a database whose disk
// filled.
class HeldReplicas : public ReplicaStore {
 public:
  explicit HeldReplicas(std::shared_ptr<CausalStorage> storage) : storage_(std::move(storage)) {}
  asio::awaitable<Result<ReplicaOutcome>> take(FullKey key, VersionedValue version) override {
    const bool gated = key.key.starts_with("held");
    if (gated) {
      std::lock_guard lock(mu_);
      arrived_.insert(key.key);
      ++waiting;
    }
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (held.load() && gated) {
      wait.expires_after(2ms);
      co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (gated) --waiting;
    if (full.load() && gated) {
      co_return fail(
          DatabaseError::storage("Writes are refused until the database is reopened: an earlier write could not be "
                                 "made durable"));
    }
    co_return storage_->apply_replica_version(key, std::move(version));
  }
  std::atomic<bool> held{false};
  std::atomic<bool> full{false};
  std::atomic<int> waiting{0};

  // The gated keys that reached the store, by whichever road and however often.
  std::set<std::string> arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::shared_ptr<CausalStorage> storage_;
  mutable std::mutex mu_;
  std::set<std::string> arrived_;
};

struct HeldPeer {
  std::shared_ptr<CausalStorage> storage;
  std::shared_ptr<HeldReplicas> replicas;
  std::shared_ptr<ClusterNode> node;
  size_t holding(const std::string& prefix, int n) const {
    size_t found = 0;
    for (int i = 0; i < n; ++i) found += storage->storage_get("ns", prefix + std::to_string(i)).ok();
    return found;
  }
};

HeldPeer start_held_peer(net::SocketAddr join) {
  HeldPeer peer;
  StoreMember m = start_replica_member(join, peer.replicas);
  peer.storage = m.storage;
  peer.node = m.node;
  return peer;
}

// A store whose versions of keys beginning with "early" are stored at once but reported only once
// `report` is set (as a commit made durable before a later one failed may report after that
// failure), and which refuses those beginning with "bad" as a database whose disk filled.
class LateReportReplicas : public ReplicaStore {
 public:
  explicit LateReportReplicas(std::shared_ptr<CausalStorage> storage) : storage_(std::move(storage)) {}
  asio::awaitable<Result<ReplicaOutcome>> take(FullKey key, VersionedValue version) override {
    if (key.key.starts_with("bad")) co_return fail(DatabaseError::storage("No space left on device"));
    auto stored = storage_->apply_replica_version(key, std::move(version));
    if (key.key.starts_with("early")) {
      ++waiting;
      asio::steady_timer wait(co_await asio::this_coro::executor);
      while (!report.load()) {
        wait.expires_after(2ms);
        co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
    }
    co_return stored;
  }
  std::atomic<bool> report{false};
  std::atomic<int> waiting{0};

 private:
  std::shared_ptr<CausalStorage> storage_;
};

// A spell of refusals toward a writer ends only when the node stores one of its writes that it
// tried after the last refusal: not by writes (live or pushed by a pass) stored before the refusal
// and reported after it, nor by a write it already held.
TEST(PeerLines, ARefusalSpellEndsOnlyWithAWriteStoredAfterIt) {
  Member a = start_member(std::nullopt, without_periodic_traffic());
  std::shared_ptr<LateReportReplicas> replicas;
  StoreMember c = start_replica_member(a.addr(), replicas);
  const net::NodeId writer_id = net::NodeId::random();
  const std::string writer = writer_id.short_text();
  const auto send = [&](net::Message m) -> Result<net::Message> {
    return runtime::run_sync([](net::SocketAddr to, net::Message m) -> asio::awaitable<Result<net::Message>> {
      auto connection = co_await net::connect_to_peer(to);
      if (!connection) co_return fail(connection.error());
      co_return co_await net::send_request(*connection, std::move(m));
    }(c.node->bound_address(), std::move(m)));
  };
  std::map<std::string, VersionedValue> made;  // a key's version, the same each time it is sent
  const auto version = [&](const std::string& key) {
    return made
        .try_emplace(key, std::make_shared<const Json>(key), Timestamp::now(), "w-" + key, "d", std::nullopt,
                     VectorClock{})
        .first->second;
  };
  const auto write = [&](const std::string& key) -> net::Message {
    return net::WriteEvent{writer_id, {"ns", key}, version(key)};
  };
  const auto push = [&](const std::string& key) -> net::Message {
    return net::SyncDelta{writer_id, {{{"ns", key}, {version(key)}}}, {}, {}, std::nullopt};
  };
  const auto answered_as = [](const Result<net::Message>& reply, auto kind) {
    return reply.ok() && std::holds_alternative<decltype(kind)>(*reply);
  };
  ClusterLog log;
  const auto refusing = [&] { return log.lines(log::Level::kWarn, "Refusing writes from " + writer + ": ").size(); };
  const auto taking = [&] { return log.lines(log::Level::kInfo, "Taking writes from " + writer + " again"); };

  // A live write and a pushed one are stored, and report only after the next write was refused.
  Result<net::Message> live_early = fail(DatabaseError::storage("unsent"));
  Result<net::Message> pushed_early = fail(DatabaseError::storage("unsent"));
  // Made here: the table of versions is not shared between threads.
  const net::Message live_message = write("early-live");
  const net::Message pushed_message = push("early-pushed");
  std::thread live([&] { live_early = send(live_message); });
  std::thread pushed([&] { pushed_early = send(pushed_message); });
  ASSERT_TRUE(eventually([&] { return replicas->waiting.load() == 2; }));
  EXPECT_TRUE(answered_as(send(write("bad-1")), net::ErrorMessage{}));
  replicas->report = true;
  live.join();
  pushed.join();
  EXPECT_TRUE(answered_as(live_early, net::WriteAck{})) << (live_early ? "" : live_early.error().display());
  ASSERT_TRUE(answered_as(pushed_early, net::SyncDelta{}));
  EXPECT_EQ(std::get<net::SyncDelta>(*pushed_early).taken, std::optional<uint64_t>(1));
  EXPECT_EQ(refusing(), 1u);
  EXPECT_TRUE(taking().empty()) << taking().front();

  // A write it already held, sent again, stores nothing new.
  EXPECT_TRUE(answered_as(send(write("early-live")), net::WriteAck{}));
  EXPECT_TRUE(answered_as(send(push("early-pushed")), net::SyncDelta{}));
  EXPECT_TRUE(taking().empty()) << taking().front();

  // A new write, live or pushed, ends the spell; the next refusal begins another.
  EXPECT_TRUE(answered_as(send(write("late-live")), net::WriteAck{}));
  EXPECT_EQ(taking(), std::vector<std::string>{"Taking writes from " + writer + " again, after refusing 1 write"});
  EXPECT_TRUE(answered_as(send(write("bad-2")), net::ErrorMessage{}));
  EXPECT_TRUE(answered_as(send(push("bad-3")), net::SyncDelta{}));
  EXPECT_EQ(refusing(), 2u);
  EXPECT_TRUE(answered_as(send(push("late-pushed")), net::SyncDelta{}));
  EXPECT_EQ(taking().size(), 2u);
  EXPECT_EQ(taking().back(), "Taking writes from " + writer + " again, after refusing 2 writes");
}

// No node gives a version a write id with a colon (causal links give key nodes such ids): a peer's
// version under one is refused on every road a peer's versions take (a join's snapshot, a live
// write, a pushed frame), the rest of the snapshot or frame is taken, and a live write's sender
// hears a refusal (a pusher does not: it would keep its writes owed). The operator is told once per
// spell, never that the peer's writes are refused.
TEST(PeerLines, AVersionUnderAnIdWithAColonIsRefusedOnEveryRoadAndTheRestTaken) {
  const net::NodeId peer_id = net::NodeId::random();
  const std::string peer = peer_id.short_text();
  int64_t made = 0;
  const auto version = [&](const std::string& value, std::string id = "") {
    const Timestamp at = Timestamp::from_unix_nanos(*Timestamp::now().unix_nanos() - 1'000'000'000 + ++made);
    if (id.empty()) id = value + "_" + std::to_string(write_id_nanos(at));
    return VersionedValue{std::make_shared<const Json>(value), at, std::move(id), "d", std::nullopt, VectorClock{}};
  };
  const net::Message snapshot = net::SnapshotResponse{
      peer_id,
      {{{"ns", "s1"}, version("s1")}, {{"ns", "snap"}, version("snap", "ns:snap")}, {{"ns", "s2"}, version("s2")}},
      {},
      false};
  FakePeer fake(
      [&](const net::Message& m) -> std::optional<net::Message> {
        if (std::holds_alternative<net::Join>(m)) return net::JoinAck{peer_id, {}};
        if (std::holds_alternative<net::SnapshotRequest>(m)) return snapshot;
        return std::nullopt;
      },
      peer_id);
  ClusterLog log;
  Member a = start_member(fake.info().address, without_periodic_traffic());
  ASSERT_TRUE(a.node);
  const auto send = [&](net::Message m) -> Result<net::Message> {
    return runtime::run_sync([](net::SocketAddr to, net::Message m) -> asio::awaitable<Result<net::Message>> {
      auto connection = co_await net::connect_to_peer(to);
      if (!connection) co_return fail(connection.error());
      co_return co_await net::send_request(*connection, std::move(m));
    }(a.addr(), std::move(m)));
  };

  const auto live = send(net::WriteEvent{peer_id, {"ns", "w"}, version("w", "ns:a:b")});
  ASSERT_TRUE(live.ok() && std::holds_alternative<net::ErrorMessage>(*live));
  EXPECT_NE(std::get<net::ErrorMessage>(*live).message.find("has a write id with a colon"), std::string::npos);
  const auto pushed =
      send(net::SyncDelta{peer_id, {{{"ns", "d"}, {version("d1"), version("bad", ":d"), version("d2")}}}, {}, {}, {}});
  ASSERT_TRUE(pushed.ok() && std::holds_alternative<net::SyncDelta>(*pushed));
  // The pusher hears of no refusal: no node takes such a version, and a refusal would keep the
  // pusher's other writes owed to this node for good.
  EXPECT_EQ(std::get<net::SyncDelta>(*pushed).refused, 0u);
  EXPECT_EQ(std::get<net::SyncDelta>(*pushed).refusal, "");
  EXPECT_EQ(std::get<net::SyncDelta>(*pushed).taken, std::optional<uint64_t>(2));

  for (const char* key : {"s1", "s2"}) EXPECT_EQ(value_of(a, key), Json(key)) << key;
  EXPECT_EQ(value_of(a, "d"), Json("d2"));
  EXPECT_EQ(runtime::run_sync(a.db->history("ns", "d")).value().size(), 2u);
  for (const char* key : {"snap", "w"}) EXPECT_FALSE(value_of(a, key)) << key;
  EXPECT_EQ(log.lines(log::Level::kWarn, "Refused ").size(), 1u);
  EXPECT_EQ(starting(log.lines(log::Level::kWarn, "Refused 1 version(s) from " + peer + ": "),
                     "Refused 1 version(s) from " + peer + ": Invalid data: Version ns:snap of "),
            1u);
  EXPECT_TRUE(log.lines(log::Level::kWarn, "Refusing writes from ").empty());
}

// Writers whose exchanges wait as long as a test may, with a short queue: most writes to a peer
// that takes nothing are owed to it at once.
ClusterConfig short_queued_writer() {
  ClusterConfig c = without_periodic_traffic();
  c.ack_timeout = c.replication_timeout = c.anti_entropy_timeout = kPatience;
  c.max_queued_writes = 5;
  return c;
}

net::PeerInfo info_of(const ClusterNode& node) {
  const Timestamp now = Timestamp::now();
  return {node.node_id(), node.bound_address(), now, now, net::PeerStatus::kHealthy};
}

// Each pass sends z everything it lacks, and both send it at once: z takes each version once, and
// each writer counts only what was new to z when its pass brought it.
TEST(PeerLines, TwoWritersBringingOnePeerLevelCountNoMoreThanItLacked) {
  Member x = start_member(std::nullopt, short_queued_writer());
  Member y = start_member(x.addr(), short_queued_writer());
  HeldPeer z = start_held_peer(x.addr());
  // The passes z's arrival starts (each writer hears its Announce) end before anything is held: one
  // still running would bring z writes of this test by a road it does not count on, and keep the
  // writer's own pass waiting behind it while it waits at z's store. A writer that saw z answer
  // before its Announce starts none; each writer's own pass waits for the one it started.
  ASSERT_TRUE(eventually([&] {
    return knows(*x.node, z.node->node_id(), net::PeerStatus::kHealthy) &&
           knows(*y.node, z.node->node_id(), net::PeerStatus::kHealthy);
  }));
  ASSERT_TRUE(runtime::run_sync(x.node->anti_entropy_with(info_of(*z.node))));
  ASSERT_TRUE(runtime::run_sync(y.node->anti_entropy_with(info_of(*z.node))));
  const std::string who = z.node->short_node_id();
  ClusterLog log;

  z.replicas->held = true;
  constexpr int kEach = 40;
  for (int i = 0; i < kEach; ++i) {
    // One at a time, each on the other writer before the next: only z's queues overflow.
    put(x, "held-x" + std::to_string(i), Json(i));
    ASSERT_TRUE(eventually([&] { return value_of(y, "held-x" + std::to_string(i)).has_value(); }));
    put(y, "held-y" + std::to_string(i), Json(i));
    ASSERT_TRUE(eventually([&] { return value_of(x, "held-y" + std::to_string(i)).has_value(); }));
  }
  // Five writes of each writer wait at z's store; the rest are owed. A write may reach z more than
  // once (an attempt whose answer is late is made again), so what is waited for is each of the ten
  // having arrived, and what the passes must bring is counted from what arrived.
  const std::set<std::string> first_five{"held-x0", "held-x1", "held-x2", "held-x3", "held-x4",
                                         "held-y0", "held-y1", "held-y2", "held-y3", "held-y4"};
  ASSERT_TRUE(eventually([&] { return std::ranges::includes(z.replicas->arrived(), first_five); }));
  EXPECT_EQ(x.node->replication_backlog().owed, kEach - 5u);
  EXPECT_EQ(y.node->replication_backlog().owed, kEach - 5u);
  const auto arrived = z.replicas->arrived();
  EXPECT_EQ(arrived, first_five);
  const int before = z.replicas->waiting.load();

  std::thread from_x([&] { runtime::run_sync(x.node->anti_entropy_with(info_of(*z.node))); });
  std::thread from_y([&] { runtime::run_sync(y.node->anti_entropy_with(info_of(*z.node))); });
  // Both passes have sent z what it lacks (64 keys of each at a time wait at its store).
  const bool both_sent = eventually([&] { return z.replicas->waiting.load() >= before + 2 * 64; });
  z.replicas->held = false;
  from_x.join();
  from_y.join();
  ASSERT_TRUE(both_sent) << z.replicas->waiting.load();
  EXPECT_EQ(z.holding("held-x", kEach) + z.holding("held-y", kEach), 2u * kEach);

  ASSERT_TRUE(eventually([&] { return log.lines(log::Level::kInfo, "Peer " + who + " is level again").size() == 2; }));
  const std::string prefix = "Peer " + who + " is level again: anti-entropy brought it ";
  uint64_t brought = 0;
  for (const auto& line : log.lines(log::Level::kInfo, "Peer " + who + " is level again")) {
    if (line.rfind(prefix, 0) == 0) brought += std::stoul(line.substr(prefix.size()));
  }
  // z lacked all 80 writes; those that waited at its store may have landed first by their own road.
  EXPECT_LE(brought, 2u * kEach);
  EXPECT_GE(brought, 2u * kEach - arrived.size());
}

TEST(PeerLines, APeerWhoseDiskFilledIsOneSpellOnEachSideAndLevelOnlyOnceItHoldsTheWrites) {
  ClusterConfig config = short_queued_writer();
  config.max_queued_writes = 100;
  Member a = start_member(std::nullopt, config);
  HeldPeer c = start_held_peer(a.addr());
  const std::string who = c.node->short_node_id();
  const std::string writer = a.node->short_node_id();
  ClusterLog log;

  c.replicas->full = true;
  constexpr int kWrites = 20;
  for (int i = 0; i < kWrites; ++i) put(a, "held" + std::to_string(i), Json(i));
  ASSERT_TRUE(eventually([&] {
    const auto backlog = a.node->replication_backlog();
    return backlog.queued == 0 && backlog.owed == kWrites;
  }));
  // Passes offer them again and again; the peer takes none, so none says it is level.
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_FALSE(runtime::run_sync(a.node->anti_entropy_with(info_of(*c.node))));
    put(a, "held-more" + std::to_string(pass), Json(pass));
  }
  ASSERT_TRUE(eventually([&] { return a.node->replication_backlog().owed == kWrites + 3; }));
  EXPECT_EQ(c.holding("held", kWrites), 0u);
  EXPECT_TRUE(log.lines(log::Level::kInfo, "Peer " + who + " is level again").empty());
  EXPECT_TRUE(log.lines(log::Level::kInfo, "Peer " + who + " takes writes").empty());
  const auto refuses = log.lines(log::Level::kWarn, "Peer " + who + " refuses writes from this node: ");
  ASSERT_EQ(refuses.size(), 1u);
  EXPECT_NE(refuses[0].find("Writes are refused until the database is reopened"), std::string::npos) << refuses[0];
  EXPECT_EQ(log.lines(log::Level::kWarn, "Refusing writes from " + writer + ": ").size(), 1u);
  EXPECT_EQ(log.count(log::Level::kWarn, "Connection error"), 0u);
  EXPECT_EQ(log.count(log::Level::kWarn, "Refused "), 0u);

  // Room again: the next pass brings every write, and both sides say the spell is over.
  c.replicas->full = false;
  EXPECT_TRUE(runtime::run_sync(a.node->anti_entropy_with(info_of(*c.node))));
  EXPECT_EQ(c.holding("held", kWrites), static_cast<size_t>(kWrites));
  EXPECT_EQ(log.lines(log::Level::kInfo, "Peer " + who + " is level again"),
            std::vector<std::string>{"Peer " + who + " is level again: anti-entropy brought it " +
                                     std::to_string(kWrites + 3) + " writes it lacked"});
  EXPECT_EQ(starting(log.lines(log::Level::kInfo, "Taking writes from " + writer + " again"),
                     "Taking writes from " + writer + " again, after refusing "),
            1u);
  EXPECT_EQ(a.node->replication_backlog().owed, 0u);
}

// A node whose disk filled refuses every write until its database is reopened: it asks its peers
// for nothing meanwhile (its passes would only fetch what it must refuse) and refuses what they
// offer before any work on it, while the writer keeps the writes owed and each side says so once.
// Reopened, it takes them all.
TEST(PeerLines, ANodeWhoseDiskFilledAsksForNothingUntilReopenedAndThenCatchesUp) {
  const std::filesystem::path root = testing::scratch_dir("disk_filled");
  ClusterConfig config = fast_config();
  config.ack_timeout = config.replication_timeout = config.anti_entropy_timeout = kPatience;
  DirMember b{root / "b", config, {}};
  ASSERT_TRUE(b.start());
  Member a = start_member(b.m.addr(), config);
  ASSERT_TRUE(eventually([&] { return knows(*b.m.node, a.node->node_id(), net::PeerStatus::kHealthy); }));
  // A peer that holds nothing and takes every write (a learns of it from b), counting the passes b
  // begins with it and the health checks it answers.
  const net::NodeId fake_id = net::NodeId::random();
  const net::NodeId b_id = b.m.node->node_id();
  std::atomic<uint64_t> passes{0}, checks{0};
  FakePeer fake(
      [&](const net::Message& m) -> std::optional<net::Message> {
        if (std::holds_alternative<net::Ping>(m)) {
          ++checks;
          return net::Pong{fake_id};
        }
        if (const auto* digests = std::get_if<net::SyncDigests>(&m)) {
          if (digests->node_id == b_id) ++passes;
          return net::SyncDigests{fake_id, {}};  // nothing differs: the pass ends there
        }
        if (const auto* event = std::get_if<net::WriteEvent>(&m)) {
          return net::WriteAck{fake_id, event->key, event->value.write_id};
        }
        return std::nullopt;
      },
      fake_id);
  b.m.node->membership().upsert_peer(fake.info());
  ASSERT_TRUE(eventually([&] { return passes.load() >= 2; })) << "b never began a pass with the fake peer";
  const std::string who = b.m.node->short_node_id();
  const std::string writer = a.node->short_node_id();
  ClusterLog log(log::Level::kDebug);

  // b's disk "fills": no value file can be written, so its next write fails and every later one,
  // its peers' included, is refused until it is reopened.
  put(b.m, "before", Json("durable"));
  std::filesystem::rename(b.dir / "values", b.dir / "values.saved");
  std::filesystem::create_symlink(b.dir / "nowhere", b.dir / "values");
  EXPECT_FALSE(runtime::run_sync(b.m.db->put_value("ns", "local", Json("lost"))).ok());
  constexpr int kWrites = 12;
  // Values large enough to be folded apart: the work a refused copy must not cost.
  const std::string pad(DatabaseReplicas::kFoldApartBytes, 'x');
  for (int i = 0; i < kWrites; ++i) put(a, "k" + std::to_string(i), Json::array({i, pad}));
  // Each refused live, then offered again by a's passes, which b refuses too.
  ASSERT_TRUE(eventually([&] {
    const auto backlog = a.node->replication_backlog();
    return backlog.queued == 0 && backlog.owed == kWrites &&
           !log.lines(log::Level::kDebug, "Peer " + who + " refused writes: anti-entropy: ").empty();
  }));
  // b began no pass with any peer since: a pass begun just before the refusal has ended by the time
  // many health checks have gone by, and none begins after.
  uint64_t seen = checks.load();
  ASSERT_TRUE(eventually([&] { return checks.load() >= seen + 10; }));
  const uint64_t began = passes.load();
  seen = checks.load();
  ASSERT_TRUE(eventually([&] { return checks.load() >= seen + 20; }));
  EXPECT_EQ(passes.load(), began) << "b still asks its peers for versions";
  EXPECT_FALSE(runtime::run_sync(b.m.node->anti_entropy_with(info_of(*a.node))));
  for (int i = 0; i < kWrites; ++i) EXPECT_FALSE(value_of(b.m, "k" + std::to_string(i))) << i;
  EXPECT_EQ(a.node->replication_backlog().owed, static_cast<uint64_t>(kWrites));
  EXPECT_TRUE(log.lines(log::Level::kInfo, "Peer " + who + " is level again").empty());
  const auto refuses = log.lines(log::Level::kWarn, "Peer " + who + " refuses writes from this node: ");
  ASSERT_EQ(refuses.size(), 1u);
  EXPECT_NE(refuses[0].find("Writes are refused until the database is reopened"), std::string::npos) << refuses[0];
  EXPECT_EQ(log.lines(log::Level::kWarn, "Refusing writes from " + writer + ": ").size(), 1u);

  // Reopened with room again: b takes every write, and a owes it nothing.
  b.stop();
  std::filesystem::remove(b.dir / "values");
  std::filesystem::rename(b.dir / "values.saved", b.dir / "values");
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (value_of(b.m, "k" + std::to_string(i)) != Json::array({i, pad})) return false;
    }
    return a.node->replication_backlog().owed == 0;
  }));
}

}  // namespace
}  // namespace vessik
