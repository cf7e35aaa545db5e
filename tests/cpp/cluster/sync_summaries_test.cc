// The store's summary for anti-entropy is shared: many askers at once cost one build, a node's own
// pass sees the writes made before it, the summaries held at once are bounded (with one warning),
// and a connection keeps the summary it started with for its pass, not longer than its hold,
// whatever it sends or leaves unsent meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/sync_summaries.h"
#include "cluster_fixture.h"
#include "runtime/runtime.h"

namespace vessik {
namespace {

using namespace cluster_test;
using Table = std::shared_ptr<const SyncTable>;

std::shared_ptr<CausalStorage> store_of(int keys) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  auto storage = std::make_shared<CausalStorage>(engine);
  for (int i = 0; i < keys; ++i) EXPECT_TRUE(storage->storage_put("ns", "k" + std::to_string(i), Json(i)).ok());
  return storage;
}

// `n` askers at once; what each was given.
std::vector<Table> ask_at_once(SyncSummaries& summaries, const std::shared_ptr<CausalStorage>& storage, int n) {
  std::mutex mu;
  std::vector<Table> got;
  for (int i = 0; i < n; ++i) {
    runtime::spawn([](SyncSummaries& s, std::shared_ptr<CausalStorage> st, std::mutex& mu,
                      std::vector<Table>& got) -> asio::awaitable<void> {
      auto table = co_await s.for_peer(st);
      std::lock_guard lock(mu);
      got.push_back(std::move(table));
    }(summaries, storage, mu, got));
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == static_cast<size_t>(n);
  }));
  std::lock_guard lock(mu);
  return got;
}

// A key's digest is a contract between nodes of every build: taken from its records (as summaries
// do), it equals the digest of its ids' texts in any order, for keys of no, one and many versions,
// ids in the forms a node writes and as a peer gave them, with a tombstone or without.
TEST(SyncSummaries, AKeysDigestFromItsRecordsIsThatOfItsIds) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  CausalStorage storage(engine);
  const struct Case {
    const char* key;
    int versions;
    bool given_ids;
  } cases[] = {{"none", 0, false}, {"one", 1, false}, {"many", 3000, false}, {"given", 50, true}};
  for (const auto& c : cases) {
    const FullKey key{"ns", c.key};
    for (int i = 0; i < c.versions; ++i) {
      if (c.given_ids) {
        VersionedValue v{std::make_shared<const Json>(Json(i)),
                         Timestamp{1000 + i, 0},
                         "peer-id-" + std::to_string(i),
                         "d",
                         std::nullopt,
                         {}};
        if (i > 0) v.previous_version = "peer-id-" + std::to_string(i - 1);
        storage.insert_version(key.ns, key.key, std::move(v));
      } else {
        ASSERT_TRUE(storage.storage_put(key.ns, key.key, Json(i)).ok());
      }
    }
    auto ids = storage.storage_version_ids(key);
    ASSERT_EQ(ids.size(), static_cast<size_t>(c.versions));
    std::reverse(ids.begin(), ids.end());
    for (const bool tombstone : {false, true}) {
      SCOPED_TRACE(std::string(c.key) + (tombstone ? ", tombstone" : ""));
      const auto from_records = sync_key_digest(key, storage.storage_records(key), tombstone);
      const auto from_ids = sync_key_digest(key, ids, tombstone);
      EXPECT_EQ(from_records.a, from_ids.a);
      EXPECT_EQ(from_records.b, from_ids.b);
    }
  }
}

TEST(SyncSummaries, AskersShareOneBuildAndAPassSeesTheWritesBeforeIt) {
  auto storage = store_of(2000);
  SyncSummaries summaries(std::chrono::hours(1), std::chrono::seconds(30));
  const auto first = ask_at_once(summaries, storage, 24);
  ASSERT_EQ(first.size(), 24u);
  EXPECT_EQ(std::set<Table>(first.begin(), first.end()).size(), 1u);
  EXPECT_EQ(summaries.builds(), 1u);
  EXPECT_EQ(first[0]->size(), 2000u);

  ASSERT_TRUE(storage->storage_put("ns", "later", Json(1)).ok());
  // Peers are served the fresh summary; a pass begun after the write is not.
  EXPECT_EQ(runtime::run_sync(summaries.for_peer(storage)), first[0]);
  const Table pass = runtime::run_sync(summaries.since(storage, SyncSummaries::Clock::now()));
  EXPECT_EQ(pass->size(), 2001u);
  EXPECT_EQ(summaries.builds(), 2u);
  // A pass shares a summary begun after it began, and peers are served the newest.
  const auto before = SyncSummaries::Clock::now() - std::chrono::hours(1);
  EXPECT_EQ(runtime::run_sync(summaries.since(storage, before)), pass);
  EXPECT_EQ(runtime::run_sync(summaries.for_peer(storage)), pass);
  EXPECT_EQ(summaries.builds(), 2u);
}

TEST(SyncSummaries, SummariesHeldAtOnceAreBoundedAndToldOnce) {
  auto storage = store_of(200);
  Warnings warnings;
  // Never fresh: every asker wants a new one; any summary served at the bound is told.
  SyncSummaries summaries(std::chrono::seconds(0), std::chrono::seconds(0), 0);
  std::vector<Table> held;
  for (size_t i = 0; i < SyncSummaries::kMostHeld; ++i) held.push_back(runtime::run_sync(summaries.for_peer(storage)));
  EXPECT_EQ(std::set<Table>(held.begin(), held.end()).size(), SyncSummaries::kMostHeld);
  // At the bound, peers share the newest however old it is.
  EXPECT_EQ(runtime::run_sync(summaries.for_peer(storage)), held.back());
  EXPECT_EQ(runtime::run_sync(summaries.for_peer(storage)), held.back());
  EXPECT_EQ(summaries.builds(), SyncSummaries::kMostHeld);
  EXPECT_EQ(warnings.count("summaries of the store are held"), 1u);
  EXPECT_EQ(summaries.alive(), SyncSummaries::kMostHeld);
  // A holder lets go: a new one is built.
  held.erase(held.begin());
  const Table next = runtime::run_sync(summaries.for_peer(storage));
  EXPECT_NE(next, held.back());
  EXPECT_EQ(summaries.builds(), SyncSummaries::kMostHeld + 1);
  // The node's own pass is never served an older summary than it began with.
  held.push_back(next);
  const auto now = SyncSummaries::Clock::now();
  EXPECT_NE(runtime::run_sync(summaries.since(storage, now)), next);
}

TEST(SyncSummaries, PassesSummariesServedToPeersCountUnderTheBound) {
  auto storage = store_of(200);
  // Always fresh: every asker is served the newest summary, which each pass builds anew.
  SyncSummaries summaries(std::chrono::hours(1), std::chrono::seconds(30));
  std::vector<Table> peers;
  for (int i = 0; i < 6; ++i) {
    const Table pass = runtime::run_sync(summaries.since(storage, SyncSummaries::Clock::now()));
    peers.push_back(runtime::run_sync(summaries.for_peer(storage)));
    // Served while there is room; past it, the newest of those already served.
    EXPECT_EQ(peers.back(), i < 3 ? pass : peers[2]) << "asker " << i;
  }
  EXPECT_EQ(summaries.builds(), 6u);
  EXPECT_EQ(summaries.served_alive(), SyncSummaries::kMostHeld);
  // Those let go make room again.
  peers.clear();
  const Table pass = runtime::run_sync(summaries.since(storage, SyncSummaries::Clock::now()));
  EXPECT_EQ(runtime::run_sync(summaries.for_peer(storage)), pass);
}

// Raw connections to a node: each frame sent and its reply read in turn.
class Asker {
 public:
  explicit Asker(net::SocketAddr to) : socket_(runtime::run_sync(raw_connect(to))) {}
  net::Message ask(net::Message request) {
    auto reply = runtime::run_sync(net::send_request(socket_, std::move(request)));
    EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().display());
    return reply ? std::move(*reply) : net::Message{net::ErrorMessage{"none"}};
  }
  // The keys the node's summary lists (none held here: every key comes as an update).
  size_t listed(const net::NodeId& me) {
    net::SyncKeys keys{me, {}, {}, {}, std::nullopt};
    for (uint64_t prefix = 0; prefix < 256; ++prefix) keys.ranges.push_back({prefix, 8, 0, 0, 0});
    auto reply = ask(keys);
    auto* delta = std::get_if<net::SyncDelta>(&reply);
    EXPECT_TRUE(delta && !delta->next);
    return delta ? delta->updates.size() : 0;
  }

 private:
  Tcp::socket socket_;
};

TEST(SyncSummaries, ManyConnectionsShareOneSummary) {
  ClusterConfig config = without_periodic_traffic();
  config.sync_summary_fresh = std::chrono::hours(1);
  StoreMember node = start_store_member(std::nullopt, config);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(node.storage->storage_put("ns", "k" + std::to_string(i), Json(i)).ok());
  const uint64_t before = node.node->sync_summaries_built();  // the first pass's, with no peer
  const net::NodeId me = net::NodeId::random();
  std::vector<std::thread> askers;
  std::atomic<size_t> answered{0};
  for (int i = 0; i < 32; ++i) {
    askers.emplace_back([&] {
      Asker asker(node.node->bound_address());
      net::SyncDigests digests{me, {}};
      for (uint64_t prefix = 0; prefix < 256; ++prefix) digests.ranges.push_back({prefix, 8, 0, 0, 0});
      for (int round = 0; round < 2; ++round) {
        if (std::holds_alternative<net::SyncDigests>(asker.ask(digests))) ++answered;
      }
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(answered.load(), 64u);
  EXPECT_LE(node.node->sync_summaries_built(), before + 1);
  EXPECT_LE(node.node->sync_summaries_alive(), 1u);
}

TEST(SyncSummaries, AConnectionKeepsItsSummaryForItsPassNotPastItsHold) {
  ClusterConfig config = without_periodic_traffic();
  config.sync_summary_fresh = std::chrono::seconds(0);
  config.sync_summary_hold = std::chrono::seconds(2) * kSlowdown;
  config.read_timeout = std::chrono::seconds(60);  // the first connection waits while others ask
  StoreMember node = start_store_member(std::nullopt, config);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(node.storage->storage_put("ns", "k" + std::to_string(i), Json(i)).ok());
  const net::NodeId me = net::NodeId::random();

  Asker first(node.node->bound_address());
  const auto took = std::chrono::steady_clock::now();
  ASSERT_EQ(first.listed(me), 300u);
  ASSERT_TRUE(node.storage->storage_put("ns", "later", Json(1)).ok());
  // Another connection soon gets a summary with the write (the fresh window follows the build's time).
  ASSERT_TRUE(eventually([&] { return Asker(node.node->bound_address()).listed(me) == 301; }));
  if (std::chrono::steady_clock::now() - took < config.sync_summary_hold) {
    EXPECT_EQ(first.listed(me), 300u) << "the connection's pass changed summaries midway";
  }
  // Past its hold, the connection takes the current one (it keeps asking meanwhile, as a pass does).
  EXPECT_TRUE(eventually([&] { return first.listed(me) == 301; }));
  EXPECT_GE(std::chrono::steady_clock::now() - took, config.sync_summary_hold);
}

TEST(SyncSummaries, ConnectionsThatOnlyPingOrFallSilentHoldNoSummaryPastTheHoldAndPeersHoldAtMostThree) {
  ClusterConfig config = without_periodic_traffic();
  config.sync_summary_fresh = std::chrono::hours(1);  // each pass's summary is served to the next asker
  config.sync_summary_hold = std::chrono::seconds(2) * kSlowdown;
  config.read_timeout = std::chrono::seconds(120);  // silent connections stay open
  StoreMember node = start_store_member(std::nullopt, config);
  StoreMember peer = start_store_member(std::nullopt, without_periodic_traffic());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(node.storage->storage_put("ns", "k" + std::to_string(i), Json(i)).ok());
  const net::NodeId me = net::NodeId::random();
  net::SyncDigests digests{me, {}};
  for (uint64_t prefix = 0; prefix < 256; ++prefix) digests.ranges.push_back({prefix, 8, 0, 0, 0});

  // Each connection asks once, right after one of the node's own passes built a summary.
  constexpr int kConnections = 6;
  std::vector<std::unique_ptr<Asker>> askers;
  for (int i = 0; i < kConnections; ++i) {
    const Timestamp now = Timestamp::now();
    runtime::run_sync(node.node->anti_entropy_with(
        {peer.node->node_id(), peer.node->bound_address(), now, now, net::PeerStatus::kHealthy}));
    askers.push_back(std::make_unique<Asker>(node.node->bound_address()));
    ASSERT_TRUE(std::holds_alternative<net::SyncDigests>(askers.back()->ask(digests)));
  }
  EXPECT_LE(node.node->sync_summaries_served(), SyncSummaries::kMostHeld);
  // Those served to peers, and the newest, which the node keeps for its next pass.
  EXPECT_LE(node.node->sync_summaries_alive(), SyncSummaries::kMostHeld + 1);

  // Half of them ping on, the other half send nothing: neither keeps a summary past the hold.
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    while (!stop) {
      for (int i = 0; i < kConnections / 2; ++i)
        EXPECT_TRUE(std::holds_alternative<net::Pong>(askers[i]->ask(net::Ping{me})));
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return node.node->sync_summaries_alive() <= 1; }))
      << node.node->sync_summaries_alive() << " summaries alive";
  stop = true;
  pinger.join();
  // The connections themselves stay served.
  for (auto& asker : askers) EXPECT_TRUE(std::holds_alternative<net::SyncDigests>(asker->ask(digests)));
}

}  // namespace
}  // namespace vessik
