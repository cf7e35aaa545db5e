// Write replication against a peer that stops taking writes: the writer's queue for it stays within
// its bound (one overflow per episode, ended by a drain that asks for one pass), one WARNING says
// so, and a pass brings the peer what it was not sent; a stop delivers what is queued for peers that
// answer, has a pass bring them what they were owed (taking nothing back), and counts what a
// stalled one still lacks. A peer that refuses writes says so, the writer tells it once per spell,
// and only a pass the peer refuses nothing of brings it level.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "support/vessik_access.h"
#include "types/log.h"

namespace vessik {
namespace {

using namespace cluster_test;

// A peer's store that takes the versions of keys beginning with "held" only while the gate is
// open: writes to it wait unacknowledged, as writes to a peer that stopped reading do (pushed
// frames, taken a key at a time, wait at a gate of their own too). While `refuse` is set it refuses
// them instead, as a store refuses a version stamped far ahead.
class GatedReplicas : public ReplicaStore {
 public:
  explicit GatedReplicas(std::shared_ptr<CausalStorage> storage) : storage_(std::move(storage)) {}
  asio::awaitable<Result<ReplicaOutcome>> take(FullKey key, VersionedValue version) override {
    co_await pass(open, key);
    if (refuse.load() && key.key.starts_with("held")) {
      co_return fail(DatabaseError::invalid_data("Version " + version.write_id + " of " + fullkey_debug(key) +
                                                 " is refused for now"));
    }
    co_return storage_->apply_replica_version(key, std::move(version));
  }
  asio::awaitable<std::vector<Result<ReplicaOutcome>>> take_all(FullKey key,
                                                                std::vector<VersionedValue> versions) override {
    co_await pass(pushes_open, key);
    co_return co_await ReplicaStore::take_all(std::move(key), std::move(versions));
  }
  std::atomic<bool> open{true};
  std::atomic<bool> pushes_open{true};
  std::atomic<bool> refuse{false};
  std::atomic<int> waiting{0};  // takes that found a gate closed

 private:
  asio::awaitable<void> pass(const std::atomic<bool>& gate, const FullKey& key) {
    if (!key.key.starts_with("held") || gate.load()) co_return;
    ++waiting;
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!gate.load()) {
      wait.expires_after(2ms);
      co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<CausalStorage> storage_;
};

struct GatedPeer {
  std::shared_ptr<CausalStorage> storage;
  std::shared_ptr<GatedReplicas> gate;
  std::shared_ptr<ClusterNode> node;
  bool holds(const std::string& key) const { return storage->storage_get("ns", key).ok(); }
};

GatedPeer start_gated_peer(net::SocketAddr join) {
  GatedPeer peer;
  StoreMember m = start_replica_member(join, peer.gate);
  peer.storage = m.storage;
  peer.node = m.node;
  return peer;
}

// A writer whose exchanges wait as long as a test may: only the gate decides when writes land.
ClusterConfig patient_writer() {
  ClusterConfig c = without_periodic_traffic();
  c.ack_timeout = c.replication_timeout = c.anti_entropy_timeout = kPatience;
  return c;
}

std::string key(const std::string& prefix, int i) { return prefix + std::to_string(i); }

QueuedWrite write_of(size_t body_bytes) {
  return {std::make_shared<const std::string>(body_bytes, 'w'), "w1", {"ns", "k"}};
}

TEST(Replication, AQueueOverflowsOnceUntilItHasDrainedAndThenAsksForOnePass) {
  PeerQueue queue(/*max_writes=*/10, /*max_bytes=*/1000, /*max_senders=*/1);
  // An empty queue takes a write larger than its byte bound (nothing else would ever drain it).
  auto first = queue.offer(write_of(5000));
  EXPECT_TRUE(first.start_sender);
  EXPECT_FALSE(first.overflow_began);
  auto second = queue.offer(write_of(10));
  EXPECT_TRUE(second.overflow_began);
  EXPECT_EQ(second.writes, 1u);
  EXPECT_FALSE(queue.offer(write_of(10)).overflow_began) << "one WARNING per overflow";
  EXPECT_EQ(queue.backlog().owed, 2u);

  bool repair_due = false;
  auto held = queue.take(repair_due);
  ASSERT_TRUE(held);
  // Still overflowing while a write is held: the next one is owed too.
  EXPECT_FALSE(queue.offer(write_of(10)).start_sender);
  EXPECT_EQ(queue.backlog().owed, 3u);
  queue.finish(true, held->bytes());
  EXPECT_FALSE(queue.take(repair_due));
  EXPECT_TRUE(repair_due) << "the drained queue asks for a pass for what it owes";
  EXPECT_FALSE(queue.claim_repair()) << "that pass is already claimed";
  EXPECT_TRUE(queue.offer(write_of(10)).start_sender) << "queueing resumed";
  const uint64_t owed = queue.owed();
  queue.repair_ended(PeerQueue::Clock::now());
  // Passes bring what the peer lacks, owed or not: the count is theirs, not the owed one.
  EXPECT_EQ(queue.brought_level(owed - 1, 7), std::nullopt) << "one write is still owed";
  EXPECT_EQ(queue.brought_level(0, 2), std::nullopt) << "a pass begun before the owed write";
  queue.brought_some(3);  // a pass cut short, or refused some of what it sent
  EXPECT_EQ(queue.brought_level(1, 5), 17u) << "what every pass brought since the peer was level";
  EXPECT_EQ(queue.brought_level(1, 5), std::nullopt) << "level already";
  EXPECT_EQ(queue.backlog().owed, 0u);
  EXPECT_EQ(queue.backlog().queued, 1u);
}

TEST(Replication, AStalledPeerCostsABoundedQueueAndAPassBringsItLevelAfter) {
  ClusterConfig config = patient_writer();
  config.max_queued_writes = 50;
  Member a = start_member(std::nullopt, config);
  GatedPeer b = start_gated_peer(a.addr());
  const std::string who = b.node->short_node_id();
  ClusterLog log;

  b.gate->open = false;
  constexpr int kWrites = 300;
  for (int i = 0; i < kWrites; ++i) put(a, key("held", i), Json(i));
  // Each write is handed over, then queued for b or owed to it.
  ASSERT_TRUE(eventually([&] {
    const auto backlog = a.node->replication_backlog();
    return backlog.queued + backlog.owed == kWrites;
  }));
  const auto backlog = a.node->replication_backlog();
  EXPECT_EQ(backlog.queued, config.max_queued_writes);
  EXPECT_EQ(backlog.owed, kWrites - config.max_queued_writes);
  const auto behind = log.warnings_naming(who);
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0].rfind("Peer " + who + " is 50 writes (", 0), 0u) << behind[0];

  // b reads again: what was queued arrives, then a pass brings the rest.
  b.gate->open = true;
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (!b.holds(key("held", i))) return false;
    }
    return true;
  })) << "b was not brought level";
  ASSERT_TRUE(eventually([&] { return a.node->replication_backlog().owed == 0; }));
  // The 250 owed writes at least: a queued write still in flight when the pass began reaches b by
  // whichever road lands first, and the pass counts it when it does. The line follows the count.
  const std::string level_again = "Peer " + who + " is level again";
  ASSERT_TRUE(eventually([&] { return !log.lines(log::Level::kInfo, level_again).empty(); }));
  const auto level = log.lines(log::Level::kInfo, level_again);
  ASSERT_EQ(level.size(), 1u);
  const std::string prefix = "Peer " + who + " is level again: anti-entropy brought it ";
  ASSERT_EQ(level[0].rfind(prefix, 0), 0u) << level[0];
  const unsigned long brought = std::stoul(level[0].substr(prefix.size()));
  EXPECT_GE(brought, 250u) << level[0];
  EXPECT_LE(brought, 300u) << level[0];
  EXPECT_TRUE(level[0].ends_with(" writes it lacked")) << level[0];
  // Queueing resumed once b had caught up.
  put(a, "after", Json(true));
  ASSERT_TRUE(eventually([&] { return b.holds("after"); }));
  EXPECT_EQ(log.warnings_naming(who).size(), 1u);
}

TEST(Replication, AStopDeliversWhatIsQueuedAndCountsWhatAStalledPeerStillLacks) {
  ClusterConfig config = fast_config();
  config.stop_flush_timeout = kPatience;
  Member a = start_member(std::nullopt, config);
  Member b = start_member(a.addr());
  // Acknowledged writes, then a stop at once: when it returns, b holds every one.
  for (int i = 0; i < 500; ++i) put(a, key("burst", i), Json(i));
  EXPECT_EQ(runtime::run_sync(a.node->stop()), 0u);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(value_of(b, key("burst", i))) << key("burst", i);

  ClusterConfig hasty = patient_writer();
  hasty.stop_flush_timeout = 200ms;
  Member c = start_member(std::nullopt, hasty);
  GatedPeer d = start_gated_peer(c.addr());
  const std::string who = d.node->short_node_id();
  ClusterLog log;
  d.gate->open = false;
  for (int i = 0; i < 20; ++i) put(c, key("held", i), Json(i));
  ASSERT_TRUE(eventually([&] { return c.node->replication_backlog().queued == 20; }));
  EXPECT_EQ(runtime::run_sync(c.node->stop()), 20u);
  EXPECT_EQ(log.lines(log::Level::kWarn, "Stopped with "),
            std::vector<std::string>{"Stopped with 20 writes not delivered to peers (" + who + ": 20)"});
  EXPECT_EQ(runtime::run_sync(c.node->stop()), 0u) << "a second stop does nothing";
  // The node stays attached: once d reads again, the writes still reach it.
  d.gate->open = true;
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 20; ++i) {
      if (!d.holds(key("held", i))) return false;
    }
    return true;
  }));
}

net::PeerInfo info_of(const ClusterNode& node) {
  const Timestamp now = Timestamp::now();
  return {node.node_id(), node.bound_address(), now, now, net::PeerStatus::kHealthy};
}

// A stop ends what the node takes, not what it sends: the pass its flush runs brings a peer the
// writes it was not sent (past the queue's bound) before the stop returns. A pass already under way
// with the peer, begun before those writes were owed, is waited for and followed by one more: the
// repair asked for meanwhile finds it running and only follows it. A version the writer holds that
// no node takes (an earlier build took it, under an id with a colon) keeps none of them owed.
TEST(Replication, AStopBringsAPeerWhatItWasOwed) {
  struct Case {
    const char* name;
    bool pass_under_way;
    bool holds_colon_id;
  };
  for (const Case& c :
       {Case{"no pass under way", false, false}, Case{"a pass under way when the stop began", true, false},
        Case{"the writer holds a version that no node takes", false, true}}) {
    SCOPED_TRACE(c.name);
    const bool pass_under_way = c.pass_under_way;
    ClusterConfig config = patient_writer();
    config.max_queued_writes = 5;
    config.stop_flush_timeout = kPatience;
    Member a = start_member(std::nullopt, config);
    GatedPeer b = start_gated_peer(a.addr());
    ClusterLog log;
    if (c.holds_colon_id) {
      // As a log of an earlier build restores it (after b's join: only a pass offers it to b).
      const Timestamp at = Timestamp::from_unix_nanos(*Timestamp::now().unix_nanos() - 1'000'000'000);
      VessikTestAccess::storage(*a.db)->insert_version(
          "ns", "zz",
          VersionedValue{std::make_shared<const Json>("old"), at, "ns:zz", "d", std::nullopt, VectorClock{}});
    }

    b.gate->open = false;
    b.gate->pushes_open = !pass_under_way;
    constexpr int kWrites = 40;
    int made = 0;
    std::future<bool> passing;
    if (pass_under_way) {
      // It pushes the first write, and waits at b's gate for pushes.
      put(a, key("held", made++), Json(0));
      passing = std::async(std::launch::async,
                           [&] { return runtime::run_sync(a.node->anti_entropy_with(info_of(*b.node))); });
      ASSERT_TRUE(eventually([&] { return b.gate->waiting.load() >= 2; }));
    }
    for (; made < kWrites; ++made) put(a, key("held", made), Json(made));
    ASSERT_TRUE(eventually([&] {
      const auto backlog = a.node->replication_backlog();
      return backlog.queued + backlog.owed == kWrites;
    }));
    ASSERT_EQ(a.node->replication_backlog().owed, static_cast<uint64_t>(kWrites - 5));
    // The stop begins while b takes nothing; b takes its writes again once it has.
    auto stopping = std::async(std::launch::async, [&] { return runtime::run_sync(a.node->stop()); });
    ASSERT_TRUE(eventually([&] { return !a.node->running(); }));
    b.gate->open = true;
    if (pass_under_way) {
      // Its queue delivered, the repair followed the pass under way: the stop waits for that pass
      // (a stop that took the repair for done returns meanwhile).
      ASSERT_TRUE(eventually([&] {
        const auto backlog = a.node->replication_backlog();
        return backlog.queued == 0 && !backlog.repairing;
      }));
      (void)stopping.wait_for(200ms);
      b.gate->pushes_open = true;
    }
    EXPECT_EQ(stopping.get(), 0u);
    int held = 0;
    for (int i = 0; i < kWrites; ++i) held += b.holds(key("held", i)) ? 1 : 0;
    EXPECT_EQ(held, kWrites) << "when the stop returned";
    EXPECT_TRUE(log.lines(log::Level::kWarn, "Stopped with ").empty());
    EXPECT_EQ(log.count(log::Level::kWarn, "refuses writes"), 0u);
    if (c.holds_colon_id) {
      EXPECT_FALSE(b.holds("zz"));
      const std::string from =
          "Refused 1 version(s) from " + a.node->short_node_id() + ": Invalid data: Version ns:zz ";
      EXPECT_EQ(log.lines(log::Level::kWarn, from).size(), 1u);
    }
    if (passing.valid()) passing.wait();
  }
}

size_t lines_containing(const std::vector<std::string>& lines, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

TEST(Replication, AWriterAheadOfItsPeersClockHearsTheRefusalOnceAndNoPassCountsItsWritesBrought) {
  ClusterConfig config = patient_writer();
  config.stop_flush_timeout = kPatience;
  StoreMember a = start_store_member(std::nullopt, config);
  StoreMember b = start_store_member(a.node->bound_address(), without_periodic_traffic());
  const std::string who = b.node->short_node_id();
  ClusterLog log;

  // Versions as a writer whose clock runs an hour ahead of b's stamps them.
  constexpr int kWrites = 5;
  for (int i = 0; i < kWrites; ++i) {
    const Timestamp ahead{Timestamp::now().seconds + 3600, 0};
    const Json value = Json(i);
    const std::string distinction = a.storage->fold_value(value);
    VersionedValue version{
        std::make_shared<const Json>(value),     ahead, make_write_id(distinction, ahead), distinction, std::nullopt,
        VectorClock{{{a.node->clock_name(), 1}}}};
    a.storage->insert_version("ns", key("ahead", i), version);
    a.node->broadcast_write({"ns", key("ahead", i)}, version);
  }
  // Each write is answered with the refusal, at once (no attempts spent on it), and stays owed.
  ASSERT_TRUE(eventually([&] {
    const auto backlog = a.node->replication_backlog();
    return backlog.queued == 0 && backlog.owed == kWrites;
  }));
  auto told = log.warnings_naming(who);
  ASSERT_EQ(lines_containing(told, "Peer " + who + " refuses writes from this node: "), 1u) << told[0];
  EXPECT_EQ(lines_containing(told, "too far ahead of this node's clock"), 1u) << told[0];
  EXPECT_EQ(lines_containing(told, "unreachable"), 0u);
  EXPECT_EQ(log.lines(log::Level::kWarn, "Refusing writes from " + a.node->short_node_id() + ": ").size(), 1u)
      << "the peer says it once too";

  // A pass offers them again; b refuses them there too, so nothing is said to be brought.
  EXPECT_FALSE(runtime::run_sync(a.node->anti_entropy_with(info_of(*b.node))));
  EXPECT_EQ(a.node->replication_backlog().owed, static_cast<uint64_t>(kWrites));
  EXPECT_TRUE(log.lines(log::Level::kInfo, "Peer " + who + " is level again").empty());
  EXPECT_EQ(log.warnings_naming(who).size(), told.size()) << "one spell, one warning";
  for (int i = 0; i < kWrites; ++i) EXPECT_FALSE(b.storage->storage_get("ns", key("ahead", i)).ok());

  // Writes b can take still reach it over the same road, and a stop returns without spinning on
  // the refused ones, which it counts as not delivered.
  auto plain = a.storage->storage_put("ns", "plain", Json(true), &a.node->clock_name());
  ASSERT_TRUE(plain.ok());
  a.node->broadcast_write({"ns", "plain"}, *plain);
  ASSERT_TRUE(eventually([&] { return b.storage->storage_get("ns", "plain").ok(); }));
  EXPECT_EQ(runtime::run_sync(a.node->stop()), static_cast<uint64_t>(kWrites));
}

TEST(Replication, RefusedWritesAreBroughtByThePassThePeerTakesThemFromAndAgainRefusalsAreToldAgain) {
  Member a = start_member(std::nullopt, patient_writer());
  GatedPeer b = start_gated_peer(a.addr());
  const std::string who = b.node->short_node_id();
  ClusterLog log;

  b.gate->refuse = true;
  for (int i = 0; i < 5; ++i) put(a, key("held", i), Json(i));
  ASSERT_TRUE(eventually([&] {
    const auto backlog = a.node->replication_backlog();
    return backlog.queued == 0 && backlog.owed == 5;
  }));
  EXPECT_EQ(log.warnings_naming(who).size(), 1u);

  // The cause is gone: the next pass brings them, and says so.
  b.gate->refuse = false;
  EXPECT_TRUE(runtime::run_sync(a.node->anti_entropy_with(info_of(*b.node))));
  ASSERT_TRUE(eventually([&] { return !log.lines(log::Level::kInfo, "Peer " + who + " is level again").empty(); }));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.holds(key("held", i))) << key("held", i);
  EXPECT_EQ(a.node->replication_backlog().owed, 0u);
  EXPECT_EQ(log.lines(log::Level::kInfo, "Peer " + who + " is level again"),
            std::vector<std::string>{"Peer " + who + " is level again: anti-entropy brought it 5 writes it lacked"});

  // A new spell of refusals is told again.
  b.gate->refuse = true;
  put(a, "held-again", Json(1));
  ASSERT_TRUE(eventually([&] { return log.warnings_naming(who).size() == 2; }));
  EXPECT_EQ(lines_containing(log.warnings_naming(who), "is refused for now"), 2u);
}

}  // namespace
}  // namespace vessik
