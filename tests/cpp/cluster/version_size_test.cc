// Which versions travel, whatever the road: live replication, anti-entropy (replies and pushes),
// the join. Each judges a version by the same figure, the largest frame that carries it alone, so
// a version at the frame limit reaches every node by every road, one a byte past it reaches none
// and stays on its writer with one warning, and a join that meets it fails quoting a size over
// the limit. The versions are built to exact sizes; most of their bytes sit in long clock names,
// which cost nothing to fold where a node takes them, or in values restored unfolded on the
// holder. Values that travel cost seconds to fold on each node that takes them (or replays them),
// so the test of two written near the limit runs those steps side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "fake_peer.h"
#include "support/test_support.h"

namespace vessik {
namespace {

using namespace cluster_test;
namespace fs = std::filesystem;

constexpr size_t kLimit = net::kMaxMessageSize;
const FullKey kBig{"ns", "big"};

// Exchanges bounded by a pass and a frame, not by the folding of a 16 MiB value on the receiver.
ClusterConfig roomy(ClusterConfig c) {
  c.sync_pass_keys_floor = 1024;
  c.ack_timeout = 60s * kSlowdown;
  c.anti_entropy_timeout = 60s * kSlowdown;
  c.join_timeout = 60s * kSlowdown;
  return c;
}

// A version of `key` whose largest lone frame (a SyncDelta reply that names the key again as where
// the next one starts) is `figure` bytes, with `clock_bytes` of it in clock names.
VersionedValue version_of_size(const FullKey& key, size_t figure, size_t clock_bytes) {
  VectorClock clock;
  constexpr size_t kEntries = 64;
  for (size_t i = 0; clock_bytes > 0 && i < kEntries; ++i) {
    clock.clocks[std::to_string(i) + std::string(clock_bytes / kEntries, 'n')] = i + 1;
  }
  VersionedValue v{std::make_shared<const Json>(""), Timestamp::now(), "w-big", "d-big", std::nullopt, clock};
  const size_t empty = net::encode_message(net::SyncDelta{net::NodeId::random(), {{key, {v}}}, {}, {}, key})->size();
  v.value = std::make_shared<const Json>(std::string(figure - empty, 'x'));
  return v;
}

net::PeerInfo info_of(const StoreMember& m) {
  const Timestamp now = Timestamp::now();
  return {m.node->node_id(), m.node->bound_address(), now, now, net::PeerStatus::kHealthy};
}

bool holds_big(const StoreMember& m, const VersionedValue& v) {
  auto got = m.storage->storage_get(kBig.ns, kBig.key);
  return got && got->write_id == v.write_id && *got->value == *v.value;
}

// A peer that only records the writes it is sent (and acknowledges them), and answers an
// anti-entropy pass as one in sync. What its answers use is shared with them: a connection of the
// node's may still be served after the test is done with it.
struct RecordingPeer {
  struct Seen {
    std::atomic<int> big{0};
    std::atomic<int> marker{0};
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  const net::NodeId id = net::NodeId::random();
  FakePeer peer{[seen = seen, id = id](const net::Message& m) -> std::optional<net::Message> {
                  if (auto* write = std::get_if<net::WriteEvent>(&m)) {
                    ++(write->key == kBig ? seen->big : seen->marker);
                    return net::WriteAck{id, write->key, write->value.write_id};
                  }
                  if (std::holds_alternative<net::SyncDigests>(m)) return net::SyncDigests{id, {}};
                  if (std::holds_alternative<net::Ping>(m)) return net::Pong{id};
                  return std::nullopt;
                },
                id};

  // Into the node's peer table, as a joining node comes.
  void join(net::SocketAddr node) {
    auto joined = runtime::run_sync([](net::SocketAddr to, net::Join join) -> asio::awaitable<Result<net::Message>> {
      auto c = co_await net::connect_to_peer(to);
      if (!c) co_return fail(c.error());
      co_return co_await net::send_request(*c, join);
    }(node, net::Join{peer.id(), peer.info().address}));
    ASSERT_TRUE(joined.ok() && std::holds_alternative<net::JoinAck>(*joined));
  }
};

void check_live(StoreMember& holder, const VersionedValue& v, bool travels) {
  RecordingPeer recorder;
  recorder.join(holder.node->bound_address());
  holder.node->broadcast_write(kBig, v);
  if (travels) {
    EXPECT_TRUE(eventually([&] { return recorder.seen->big.load() > 0; })) << "the write never reached the peer";
    return;
  }
  EXPECT_EQ(holder.node->replication_backlog().queued, 0u) << "queued for the peer";
  holder.node->broadcast_write(
      {"ns", "marker"},
      VersionedValue{std::make_shared<const Json>(1), Timestamp::now(), "w-marker", "d", std::nullopt, {}});
  ASSERT_TRUE(
      eventually([&] { return recorder.seen->marker.load() > 0 && holder.node->replication_backlog().queued == 0; }));
  EXPECT_EQ(recorder.seen->big.load(), 0) << "sent live although no other road carries it";
}

// The roads of a pass: the holder's reply to a peer that asks, and the holder's push of what its
// peer lacks. The keys after the big one have longer names (a reply that carries it also names
// where the next starts), and a peer may hold an older version of the big key that the holder lacks
// (the reply that carries the big one also owes it that id). The pass completes either way, the
// small keys after the big one included.
void check_anti_entropy(StoreMember& holder, const VersionedValue& v, bool travels, const ClusterConfig& config) {
  struct Road {
    const char* name;
    bool holder_asks;
    const char* older;  // the write id of the peer's older version, if any
  };
  const Road roads[] = {{"the holder's reply carries it", false, nullptr},
                        {"the holder's reply carries it and owes the peer an id", false, "w-older-1"},
                        {"the holder pushes it", true, "w-older-2"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    StoreMember behind = start_store_member(std::nullopt, config);
    if (road.older) {
      behind.storage->insert_version(kBig.ns, kBig.key,
                                     VersionedValue{std::make_shared<const Json>(0),
                                                    Timestamp{v.timestamp.seconds - 1, 0},
                                                    road.older,
                                                    "d",
                                                    std::nullopt,
                                                    {}});
    }
    StoreMember& asker = road.holder_asks ? holder : behind;
    StoreMember& peer = road.holder_asks ? behind : holder;
    EXPECT_TRUE(runtime::run_sync(asker.node->anti_entropy_with(info_of(peer))));
    EXPECT_EQ(holds_big(behind, v), travels);
    EXPECT_EQ(behind.storage->storage_key_count(), travels || road.older ? 9u : 8u);
    if (road.older) {
      const auto ids = holder.storage->storage_version_ids(kBig);
      EXPECT_NE(std::find(ids.begin(), ids.end(), road.older), ids.end()) << "the holder never took the older version";
    }
  }
}

void check_join(StoreMember& holder, const VersionedValue& v, bool travels, size_t figure, ClusterConfig config) {
  config.join_addr = holder.node->bound_address();
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  StoreMember joiner{std::make_shared<CausalStorage>(engine), nullptr};
  joiner.node = std::make_shared<ClusterNode>(joiner.storage, engine, config);
  auto started = runtime::run_sync(joiner.node->start());
  if (travels) {
    ASSERT_TRUE(started.ok()) << started.error().display();
    EXPECT_TRUE(holds_big(joiner, v));
    return;
  }
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().display(), "Storage error: Sync failed: Value of " + fullkey_debug(kBig) +
                                           " is too large to replicate: " + std::to_string(figure) +
                                           " bytes (max: 16777216)");
}

TEST(VersionSize, EveryRoadCarriesAVersionExactlyWhenItsFrameFits) {
  struct Case {
    const char* name;
    size_t figure;
    size_t clock_bytes;
  };
  // A clock's names have no length bound: the figure counts them as written, not by an estimate.
  const Case cases[] = {
      {"at the limit, in clock names", kLimit, kLimit - 4096},
      {"a byte past it, in clock names", kLimit + 1, kLimit - 4096},
      {"a byte past it, in the value", kLimit + 1, 0},
  };
  const ClusterConfig config = roomy(without_periodic_traffic());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool travels = c.figure <= kLimit;
    const VersionedValue v = version_of_size(kBig, c.figure, c.clock_bytes);
    Warnings warnings;
    StoreMember holder = start_store_member(std::nullopt, config);
    holder.storage->insert_version(kBig.ns, kBig.key, v);  // restored unfolded, as a log replay does
    for (int i = 0; i < 8; ++i)
      holder.storage->insert_version(
          "ns", "key after the big one " + std::to_string(i),
          VersionedValue{
              std::make_shared<const Json>(i), Timestamp::now(), "w" + std::to_string(i), "d", std::nullopt, {}});

    check_live(holder, v, travels);
    check_anti_entropy(holder, v, travels, config);
    check_join(holder, v, travels, c.figure, config);

    // One warning, whichever road met the version first, quoting the figure the rule compared.
    const std::string told = "Value of " + fullkey_debug(kBig) +
                             " (write w-big) is too large to replicate: " + std::to_string(c.figure) +
                             " bytes (max: 16777216); anti-entropy passes it over and it stays on this node";
    size_t warned = 0;
    for (const auto& w : warnings.take()) {
      if (w.rfind("Value of", 0) != 0) continue;
      ++warned;
      EXPECT_EQ(w, told);
    }
    EXPECT_EQ(warned, travels ? 0u : 1u);
  }
}

// Each step on a thread of its own, all waited for.
void side_by_side(const std::vector<std::function<void()>>& steps) {
  std::vector<std::thread> running;
  for (const auto& step : steps) running.emplace_back(step);
  for (auto& t : running) t.join();
}

bool holds(const DirMember& node, const std::string& key, const Json& value) { return value_of(node.m, key) == value; }

// The figure of a key's current version on `node`: the SyncDelta reply that carries it alone and
// names the key again.
size_t figure_on(const DirMember& node, const std::string& key) {
  auto v = runtime::run_sync(node.m.db->lookup_tiered("ns", key));
  EXPECT_TRUE(v.ok());
  const FullKey full{"ns", key};
  return net::encode_message(net::SyncDelta{node.m.node->node_id(), {{full, {*v}}}, {}, {}, full})->size();
}

// The two values that once took three different roads: 16 MiB less 500 and less 600 characters,
// written while a node is down. Each ends on all three nodes, or on its writer alone, as its
// figure says, and stays so through a restart of all three; a node joining the writer fails
// quoting the figure over the limit, and one joining another node holds what that node holds.
TEST(VersionSize, ValuesNearTheLimitWrittenWhileANodeIsDownEndOnEveryNodeOrOnTheWriterAlone) {
#if defined(__SANITIZE_THREAD__)
  // Folding and moving values of 16 MiB through four nodes takes minutes under this sanitizer, and
  // runs no thread path that the test above, at the same figures, does not.
  GTEST_SKIP() << "values of 16 MiB through four nodes: too slow under the thread sanitizer";
#endif
  Warnings warnings;
  const fs::path root = testing::scratch_dir("version_size");
  ClusterConfig config = roomy(fast_config());
  // The nodes' own passes a second apart, so that the ones the test runs itself wait little behind
  // them while values of 16 MiB travel.
  config.anti_entropy_interval = 1s;
  DirMember a{root / "a", config, {}}, b{root / "b", config, {}}, c{root / "c", config, {}};
  ASSERT_TRUE(start_joined(a, {&b, &c}));
  c.stop();
  struct Written {
    std::string key;
    Json value;
    size_t figure = 0;
  };
  Written values[] = {{"less500", Json(std::string(kLimit - 500, 'x'))},
                      {"less600", Json(std::string(kLimit - 600, 'x'))}};
  side_by_side({[&] { put(a.m, values[0].key, values[0].value); }, [&] { put(a.m, values[1].key, values[1].value); }});
  ASSERT_TRUE(c.start());  // its directory and port, no join address: it finds the peers it kept
  for (auto& w : values) w.figure = figure_on(a, w.key);
  // The writer's figures (its write ids, times and clock entry included): less 500 is a few bytes past
  // the limit, less 600 within it.
  EXPECT_GT(values[0].figure, kLimit);
  EXPECT_LE(values[1].figure, kLimit);

  const Written& everywhere = values[1];
  EXPECT_TRUE(eventually([&] { return holds(b, everywhere.key, everywhere.value); }));
  EXPECT_TRUE(eventually([&] { return holds(c, everywhere.key, everywhere.value); }));
  // Passes that meet the other one pass it over: two more between the writer and each peer, each
  // way, after the first arrived everywhere.
  const auto pass = [](DirMember& from, DirMember& to) {
    const Timestamp now = Timestamp::now();
    runtime::run_sync(
        from.m.node->anti_entropy_with({to.m.node->node_id(), to.m.addr(), now, now, net::PeerStatus::kHealthy}));
  };
  for (int round = 0; round < 2; ++round) {
    for (DirMember* peer : {&b, &c}) {
      pass(a, *peer);
      pass(*peer, a);
    }
  }

  // Told once, by the writer (and again once by each later run of it).
  EXPECT_EQ(warnings.count("anti-entropy passes it over"), 1u) << ::testing::PrintToString(warnings.take());
  EXPECT_EQ(warnings.count(R"(Value of FullKey { namespace: "ns", key: "less500" } (write )"), 1u);

  for (DirMember* node : {&a, &b, &c}) node->stop();
  bool started[3] = {};
  side_by_side({[&] { started[0] = a.start(); }, [&] { started[1] = b.start(); }, [&] { started[2] = c.start(); }});
  ASSERT_TRUE(started[0] && started[1] && started[2]);
  for (const auto& w : values) {
    SCOPED_TRACE(w.key);
    const bool travels = w.figure <= kLimit;
    EXPECT_TRUE(holds(a, w.key, w.value));
    EXPECT_EQ(holds(b, w.key, w.value), travels);
    EXPECT_EQ(holds(c, w.key, w.value), travels);
  }

  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  ClusterNode to_writer(std::make_shared<CausalStorage>(engine), engine, [&] {
    ClusterConfig joining = config;
    joining.join_addr = a.m.addr();
    return joining;
  }());
  Result<Unit> refused = Unit{};
  DirMember d{root / "d", config, {}};
  bool d_started = false;
  side_by_side({[&] { refused = runtime::run_sync(to_writer.start()); }, [&] { d_started = d.start(b.m.addr()); }});
  ASSERT_TRUE(d_started);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("is too large to replicate: " + std::to_string(values[0].figure) +
                                           " bytes (max: 16777216)"),
            std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(holds(d, everywhere.key, everywhere.value));
  EXPECT_FALSE(holds(d, values[0].key, values[0].value));
  for (DirMember* node : {&a, &b, &c, &d}) node->stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace vessik
