// What keeps a cluster usable under load and against stray clients: writes share kept
// connections, idle connections are closed and cannot crowd out peers, a restarted node leaves no
// ghost, a hostile peer list is bounded, a join takes a store of any size in several frames, and a
// peer's text reaches a line or an error cut short.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cluster_fixture.h"
#include "fake_peer.h"
#include "held_port.h"
#include "types/log.h"

namespace vessik {
namespace {

using namespace cluster_test;

bool holds_all(const Member& m, int n, const std::string& prefix) {
  for (int i = 0; i < n; ++i) {
    if (!value_of(m, prefix + std::to_string(i))) return false;
  }
  return true;
}

TEST(ClusterLimits, SuccessiveWritesShareKeptConnectionsAndReconnectWhenOneIsClosed) {
  // Nothing here closes a connection on a timer while the writes run, however slow the machine:
  // a's kept connections idle out only after a minute and b never closes an idle one.
  ClusterConfig sender = without_periodic_traffic();
  sender.link_idle_timeout = 60s * kSlowdown;
  sender.read_timeout = 2 * sender.link_idle_timeout;
  sender.ack_timeout = sender.replication_timeout = kPatience;
  ClusterConfig patient = without_periodic_traffic();
  patient.read_timeout = 2 * sender.link_idle_timeout;
  Member a = start_member(std::nullopt, sender);
  Member b = start_member(a.addr(), patient);
  Warnings warnings;
  const uint64_t before = a.node->connections_opened();
  for (int i = 0; i < 300; ++i) put(a, "k" + std::to_string(i), Json(i));
  ASSERT_TRUE(eventually([&] { return holds_all(b, 300, "k"); })) << "writes not replicated";
  // About one per write in flight at once (16), not one per write.
  EXPECT_LT(a.node->connections_opened() - before, 60u);

  // c closes every connection that stays idle for 150 ms, under the sender that still keeps it:
  // once c has closed them all, the next write finds its kept connection dead and opens another.
  ClusterConfig hasty = without_periodic_traffic();
  hasty.read_timeout = 150ms;
  Member c = start_member(a.addr(), hasty);
  put(a, "warm", Json(true));
  ASSERT_TRUE(eventually([&] { return value_of(c, "warm") == Json(true); }));
  ASSERT_TRUE(eventually([&] { return c.node->connections_served() == 0; })) << "c kept an idle connection";
  const uint64_t kept = a.node->connections_opened();
  put(a, "after idle", Json(true));
  ASSERT_TRUE(eventually([&] { return value_of(c, "after idle") == Json(true); }));
  EXPECT_GT(a.node->connections_opened(), kept) << "the write did not reconnect";
  for (const auto& w : warnings.take()) ADD_FAILURE() << w;
}

TEST(ClusterLimits, IdleConnectionsAreClosedAndLeaveRoomForPeers) {
  ClusterConfig guarded = without_periodic_traffic();
  guarded.read_timeout = 300ms;
  guarded.max_connections = 40;
  guarded.reserved_peer_connections = 20;
  guarded.max_connections_per_source = 10;
  // A write whose fresh connection is cut off before it names itself is retried; one cut off on
  // every attempt reaches a through its next anti-entropy pass.
  guarded.anti_entropy_interval = 200ms;
  Member a = start_member(std::nullopt, guarded);
  Member b = start_member(a.addr(), without_periodic_traffic());
  put(b, "warm", Json(0));
  ASSERT_TRUE(eventually([&] { return value_of(a, "warm") == Json(0); }));

  // A client on the peers' own address opens many connections and sends nothing. Once a has taken
  // them in (all but the last ten are then cut off), b writes.
  const size_t per_source = guarded.max_connections_per_source;
  std::vector<Tcp::socket> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(runtime::run_sync(raw_connect(a.addr())));
  auto closed_count = [&] {
    size_t n = 0;
    for (auto& socket : idle) n += closed_now(socket);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return closed_count() >= idle.size() - per_source; }))
      << "the idle connections over the cap stayed open";
  for (int i = 0; i < 100; ++i) put(b, "during" + std::to_string(i), Json(i));
  ASSERT_TRUE(eventually([&] { return holds_all(a, 100, "during"); })) << "replication starved by idle clients";
  EXPECT_LE(a.node->connections_served(), guarded.max_connections);
  // The rest are closed after read_timeout.
  ASSERT_TRUE(eventually([&] { return closed_count() == idle.size(); })) << "an idle connection stayed open";
  EXPECT_TRUE(answers_ping(a.addr()));
}

TEST(ClusterLimits, ARestartedNodeReplacesItsGhostAndNeverListsItself) {
  Member a = start_member();
  // b's port stays held while it is down, so the node started there next is the test's own.
  const HeldPort held(HeldPort::For::kRestarts);
  ClusterConfig on_held = fast_config();
  on_held.bind_addr = held.addr();
  Member b = start_member(a.addr(), on_held);
  const auto old_id = b.node->node_id();
  const auto port_addr = b.addr();
  runtime::run_sync(b.node->stop());
  ASSERT_TRUE(eventually([&] { return !runtime::run_sync(net::connect_to_peer(port_addr)).ok(); }));

  // A new node on the same address that joins nobody: a's checks find it there.
  ClusterConfig same = fast_config();
  same.bind_addr = port_addr;
  Member c = start_member(std::nullopt, same);
  ASSERT_TRUE(eventually([&] {
    auto peers = a.node->peer_list();
    return peers.size() == 1 && peers[0].node_id == c.node->node_id();
  })) << "the ghost stayed";
  EXPECT_FALSE(knows(*a.node, old_id, net::PeerStatus::kHealthy));
  // a gossips c's address to c under the new id only, and c never takes itself in.
  ASSERT_TRUE(eventually([&] { return knows(*c.node, a.node->node_id(), net::PeerStatus::kHealthy); }));
  for (const auto& p : c.node->peer_list()) EXPECT_NE(p.address, c.addr());
}

TEST(ClusterLimits, AHostileAnnounceIsBoundedClampedAndForgotten) {
  ClusterConfig config = fast_config();
  config.stale_peer_timeout = 300ms;
  Member a = start_member(std::nullopt, config);
  // Made-up peers on addresses of the loopback range where nothing answers: the port held here.
  const HeldPort nobody;
  net::Announce announce{net::NodeId::random(), nobody.addr(), {}};
  const auto year_2099 = *Timestamp::parse_rfc3339("2099-01-01T00:00:00Z");
  for (int i = 0; i < 2000; ++i) {
    const std::string host = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    announce.peers.push_back(
        {net::NodeId::random(), nobody.addr(host), year_2099, year_2099, net::PeerStatus::kHealthy});
  }
  auto sent = runtime::run_sync([](net::SocketAddr to, net::Message m) -> asio::awaitable<Result<Unit>> {
    auto c = co_await net::connect_to_peer(to);
    co_return co_await net::send_message(*c, m);
  }(a.addr(), std::move(announce)));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(eventually([&] { return !a.node->peer_list().empty(); }));
  const auto peers = a.node->peer_list();
  EXPECT_LE(peers.size(), config.max_peers);
  for (const auto& p : peers) EXPECT_LE(p.last_seen, Timestamp::now());
  // None of them ever answers: all are gone once the stale limit has passed, and so is what the
  // node kept of the pass the announcer's news began.
  ASSERT_TRUE(eventually([&] { return a.node->peer_list().empty(); })) << a.node->peer_list().size() << " left";
  EXPECT_TRUE(eventually([&] { return a.node->sync_peers_tracked() == 0; })) << a.node->sync_peers_tracked();
}

TEST(ClusterLimits, AJoinTakesAStoreInManyFrames) {
  ClusterConfig small_frames = fast_config();
  small_frames.snapshot_chunk_bytes = 16 * 1024;
  Member a = start_member(std::nullopt, small_frames);
  const std::string filler(1000, 'x');
  for (int i = 0; i < 600; ++i) put(a, "big" + std::to_string(i), Json(filler + std::to_string(i)));
  put(a, "big0", Json("second version"));
  Member b = start_member(a.addr());
  for (int i = 1; i < 600; ++i) ASSERT_EQ(value_of(b, "big" + std::to_string(i)), Json(filler + std::to_string(i)));
  EXPECT_EQ(value_of(b, "big0"), Json("second version"));
}

// Values restored as a log replay restores them: no folding, so a test can hold values near the
// frame limit cheaply.
void restore(CausalStorage& storage, const std::string& key, size_t bytes) {
  auto value = std::make_shared<const Json>(std::string(bytes, 'v'));
  storage.insert_version("ns", key, VersionedValue{value, Timestamp::now(), key + "_w", key + "_d", std::nullopt, {}});
}

TEST(ClusterLimits, WhatNoFrameCanCarryIsRefusedWithItsCause) {
  StoreMember seed = start_store_member();
  restore(*seed.storage, "half1", 9u << 20);
  restore(*seed.storage, "half2", 9u << 20);

  // A joiner that asks for one frame: the store does not fit it, and the joiner is told so.
  auto one_frame = runtime::run_sync([](net::SocketAddr to) -> asio::awaitable<Result<net::Message>> {
    auto c = co_await net::connect_to_peer(to);
    co_return co_await net::send_request(*c, net::SnapshotRequest{net::NodeId::random()});
  }(seed.node->bound_address()));
  ASSERT_TRUE(one_frame.ok()) << one_frame.error().display();
  ASSERT_TRUE(std::holds_alternative<net::ErrorMessage>(*one_frame));
  EXPECT_EQ(std::get<net::ErrorMessage>(*one_frame).message.rfind("Snapshot does not fit one message", 0), 0u);

  // (Several frames carry a store: AJoinTakesAStoreInManyFrames.) One value above the frame limit: the
  // join fails and says which, and a write of it is reported and sent to no one.
  StoreMember holder = start_store_member();
  restore(*holder.storage, "huge", 17u << 20);
  Warnings errors;
  auto db = runtime::run_sync(Vessik::open_in_memory(quiet()));
  ClusterConfig joining = fast_config();
  joining.join_addr = holder.node->bound_address();
  auto started = runtime::run_sync(db->start_cluster_node(joining));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(
      started.error().display().rfind(
          R"(Storage error: Sync failed: Value of FullKey { namespace: "ns", key: "huge" } is too large to replicate: )",
          0),
      0u)
      << started.error().display();
  holder.node->broadcast_write({"ns", "huge"}, *holder.storage->storage_get("ns", "huge"));
  EXPECT_EQ(holder.node->replication_backlog().queued, 0u);
  bool reported = false;
  for (const auto& e : errors.take()) {
    reported |= e.rfind(R"(Value of FullKey { namespace: "ns", key: "huge" } (write huge_w) is too large to replicate)",
                        0) == 0;
  }
  EXPECT_TRUE(reported);
}

// A peer's text is escaped and, past its bound, cut before a whole character (an escape counts as
// what it takes) and told by its length; a run of stray continuation bytes is cut like any text.
TEST(ClusterLimits, APeersTextIsEscapedAndCutBeforeAWholeCharacter) {
  struct Case {
    std::string text;
    size_t most;
    std::string expected;
  };
  const std::string euro = "\xe2\x82\xac";
  const Case cases[] = {
      {"short", 16, "short"},
      {"line\nbreak\x7f", 17, "line\\x0abreak\\x7f"},
      {"0123456789", 10, "0123456789"},
      {"0123456789!", 10, "0123456789...[11 bytes]"},
      {"abcdefg\n", 10, "abcdefg...[8 bytes]"},
      {euro + euro + euro + euro, 10, euro + euro + euro + "...[12 bytes]"},
      {"ab" + euro + euro + euro, 10, "ab" + euro + euro + "...[11 bytes]"},
      {std::string(64, '\x80'), 10, std::string(10, '\x80') + "...[64 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_peer_text(c.text, c.most), c.expected) << c.text;
}

// A peer that answers whatever it is sent with an Error of 15 MB (or refuses a pushed delta with a
// text as long): every line the node logs and every error it returns holds a few KiB of it at most,
// and says how long it was.
TEST(ClusterLimits, APeersLongTextIsCutShortInEveryLineAndError) {
  const std::string huge = "\n" + std::string(15'000'000, 'E');
  const std::string told = "...[" + std::to_string(huge.size()) + " bytes]";
  constexpr size_t kFewKiB = kPeerLineBytes + 512;
  struct Case {
    const char* name;
    // Answers the frames that do not refuse at once; none: the huge Error to all.
    std::function<std::optional<net::Message>(const net::NodeId&, const net::Message&)> answer;
    // What the node does with the peer; the error it returns, if any.
    std::function<std::optional<DatabaseError>(StoreMember&, FakePeer&, ClusterLog&)> run;
  };
  const auto refuse_all = [](const net::NodeId&, const net::Message&) { return std::optional<net::Message>(); };
  const auto pass = [](StoreMember& node, FakePeer& peer, ClusterLog&) -> std::optional<DatabaseError> {
    EXPECT_FALSE(runtime::run_sync(node.node->anti_entropy_with(peer.info())));
    return std::nullopt;
  };
  const auto differ = [](const net::NodeId& id, const net::Message& m) -> std::optional<net::Message> {
    auto* d = std::get_if<net::SyncDigests>(&m);
    if (!d) return std::nullopt;
    net::SyncDigests reply{id, d->ranges};
    for (auto& r : reply.ranges) r.digest_a = ~r.digest_a;
    return reply;
  };
  const auto join = [](StoreMember&, FakePeer& peer, ClusterLog&) -> std::optional<DatabaseError> {
    ClusterConfig config = without_periodic_traffic();
    config.join_addr = peer.info().address;
    auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
    auto joiner = std::make_shared<ClusterNode>(std::make_shared<CausalStorage>(engine), engine, config);
    auto started = runtime::run_sync(joiner->start());
    EXPECT_FALSE(started.ok());
    if (started) return std::nullopt;
    return started.error();
  };
  const std::vector<Case> cases = {
      {"a write pushed to it", refuse_all,
       [](StoreMember& node, FakePeer& peer, ClusterLog& log) -> std::optional<DatabaseError> {
         node.node->membership().upsert_peer(peer.info());
         auto stored = node.storage->storage_put("ns", "pushed", Json(1), &node.node->clock_name());
         node.node->broadcast_write({"ns", "pushed"}, *stored);
         EXPECT_TRUE(eventually([&] { return log.count(log::Level::kWarn, "refuses writes from this node") > 0; }));
         return std::nullopt;
       }},
      {"its digests", refuse_all, pass},
      {"its keys", differ, pass},
      {"a delta pushed to it",
       [&](const net::NodeId& id, const net::Message& m) -> std::optional<net::Message> {
         if (auto digests = differ(id, m)) return digests;
         net::SyncDelta reply{id, {}, {}, {}, std::nullopt};
         if (auto* keys = std::get_if<net::SyncKeys>(&m)) {
           for (const auto& [key, ids] : keys->keys) reply.wanted.emplace_back(key, ids);
         } else {
           reply.refused = 1;
           reply.refusal = huge;
         }
         return reply;
       },
       pass},
      {"a join", refuse_all, join},
      {"the snapshot of a join",
       [](const net::NodeId& id, const net::Message& m) -> std::optional<net::Message> {
         if (std::holds_alternative<net::Join>(m)) return net::JoinAck{id, {}};
         return std::nullopt;
       },
       join},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreMember node = start_store_member(std::nullopt, without_periodic_traffic());
    ASSERT_TRUE(node.storage->storage_put("ns", "held", Json(1), &node.node->clock_name()).ok());
    const net::NodeId peer_id = net::NodeId::random();
    FakePeer peer(
        [&](const net::Message& m) -> std::optional<net::Message> {
          if (std::holds_alternative<net::Ping>(m)) return net::Pong{peer_id};
          if (auto answer = c.answer(peer_id, m)) return answer;
          return net::ErrorMessage{huge};
        },
        peer_id);
    ClusterLog log(log::Level::kTrace);
    const auto error = c.run(node, peer, log);
    std::vector<std::string> texts;
    {
      std::lock_guard lock(log.mu);
      for (const auto& [level, line] : log.seen) texts.push_back(line);
    }
    if (error) texts.push_back(error->display());
    size_t cut = 0;
    for (const auto& text : texts) {
      EXPECT_LE(text.size(), kFewKiB) << text.substr(0, 200);
      if (text.find(told) == std::string::npos) continue;
      ++cut;
      EXPECT_NE(text.find("\\x0aEEEE"), std::string::npos) << text.substr(0, 200);
    }
    EXPECT_GE(cut, 1u) << "no line or error told of the peer's text";
  }
}

}  // namespace
}  // namespace vessik
