// Several nodes in one process on loopback, with millisecond periods. Every wait polls with a
// deadline and fails with a message.
#include "cluster/cluster_node.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "core/vessik.h"
#include "held_port.h"
#include "network/framing.h"
#include "runtime/run_sync.h"
#include "types/log.h"

// Set by a test to make every accept in this process fail as it does when the process is out of
// descriptors. Running the process out of descriptors for real would also starve the sanitizers,
// which open a pipe to check memory before reading an object's type and then report sound objects
// as invalid.
std::atomic<bool> accept_fails_with_emfile{false};

extern "C" int accept(int fd, sockaddr* addr, socklen_t* addrlen) {
  if (accept_fails_with_emfile.load()) {
    errno = EMFILE;
    return -1;
  }
  return ::accept4(fd, addr, addrlen, 0);
}

namespace vessik {
namespace {

using namespace cluster_test;

TEST(Cluster, JoinTakesTheSnapshotAndWritesReplicateBothWays) {
  Member a = start_member();
  put(a, "early", Json("before join"));
  put(a, "early", Json("updated before join"));
  Member b = start_member(a.addr());

  // The snapshot's current values, as new local versions.
  EXPECT_EQ(value_of(b, "early"), Json("updated before join"));
  EXPECT_TRUE(knows(*b.node, a.node->node_id(), net::PeerStatus::kHealthy));
  EXPECT_EQ(a.node->peer_list().size(), 1u);

  // New keys, updates (each side advances its own counter), deletes and batches.
  put(a, "k", Json(1));
  ASSERT_TRUE(eventually([&] { return value_of(b, "k") == Json(1); })) << "new key not replicated";
  put(a, "k", Json(2));
  ASSERT_TRUE(eventually([&] { return value_of(b, "k") == Json(2); })) << "update not replicated";
  put(b, "k", Json(3));
  ASSERT_TRUE(eventually([&] { return value_of(a, "k") == Json(3); })) << "update from the joiner not replicated";
  put(a, "early", Json("after join"));
  ASSERT_TRUE(eventually([&] { return value_of(b, "early") == Json("after join"); }));
  ASSERT_TRUE(runtime::run_sync(a.db->delete_key("ns", "k")).ok());
  ASSERT_TRUE(eventually([&] { return value_of(b, "k") == Json(nullptr); })) << "delete not replicated";
  std::vector<BatchItem> batch;
  for (int i = 0; i < 20; ++i) batch.push_back({"batch", "b" + std::to_string(i), Json(i)});
  ASSERT_TRUE(runtime::run_sync(a.db->put_batch(batch)).ok());
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 20; ++i) {
      if (value_of(b, "b" + std::to_string(i), "batch") != Json(i)) return false;
    }
    return true;
  })) << "batch not replicated";
}

// The seed streams its store namespace by namespace; each namespace costs its own keys (or, for one
// that holds much of the store, a walk of the store), never a walk of the store per namespace.
TEST(Cluster, AJoinReadsTheSeedsStoreAboutOnceHoweverItsKeysAreSpreadOverNamespaces) {
  StoreMember a = start_store_member();
  constexpr int kSpread = 1500, kTogether = 1500;
  std::vector<std::pair<FullKey, Json>> items;
  for (int i = 0; i < kSpread; ++i) items.push_back({FullKey{"ns" + std::to_string(i), "k"}, Json(i)});
  for (int i = 0; i < kTogether; ++i) items.push_back({FullKey{"one", "k" + std::to_string(i)}, Json(i)});
  ASSERT_TRUE(a.storage->storage_put_batch(std::move(items)).ok());
  const uint64_t before = a.storage->storage_entries_read();
  StoreMember b = start_store_member(a.node->bound_address());
  EXPECT_EQ(b.storage->storage_key_count(), static_cast<uint64_t>(kSpread + kTogether));
  EXPECT_EQ(*b.storage->storage_get("ns7", "k")->value, Json(7));
  EXPECT_LE(a.storage->storage_entries_read() - before, 3u * (kSpread + kTogether));
}

TEST(Cluster, GossipIntroducesAThirdNodeThatThenReceivesWrites) {
  Member a = start_member();
  Member b = start_member(a.addr());
  Member c = start_member(b.addr());
  ASSERT_TRUE(eventually([&] { return a.node->peer_list().size() == 2 && c.node->peer_list().size() == 2; }))
      << "gossip did not spread the table";
  put(a, "three", Json("way"));
  ASSERT_TRUE(eventually([&] { return value_of(c, "three") == Json("way") && value_of(b, "three") == Json("way"); }));
}

TEST(Cluster, QuorumIsLostAloneAndRegainedWhenAPeerJoins) {
  ClusterConfig config = fast_config();
  config.quorum_size = 2;
  Member a = start_member(std::nullopt, config);
  ASSERT_TRUE(eventually([&] { return a.node->node_state() == NodeState::kPartitioned; })) << "quorum not lost";
  Member b = start_member(a.addr());
  ASSERT_TRUE(eventually([&] { return a.node->node_state() == NodeState::kRecovering; })) << "quorum not regained";

  // Default quorum: always held.
  EXPECT_EQ(b.node->node_state(), NodeState::kNormal);
}

TEST(Cluster, StartTwiceAndStopTwice) {
  Member a = start_member();
  auto again = runtime::run_sync(a.node->start());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Storage error: Node already running");
  runtime::run_sync(a.node->stop());
  runtime::run_sync(a.node->stop());
  EXPECT_FALSE(a.node->running());
  // A stopped node no longer accepts.
  ASSERT_TRUE(eventually([&] { return !runtime::run_sync(net::connect_to_peer(a.addr())).ok(); }));
}

TEST(Cluster, StartFailuresAreStorageErrors) {
  Member a = start_member();
  ClusterConfig taken = fast_config();
  taken.bind_addr = a.addr();
  auto db = runtime::run_sync(Vessik::open_in_memory(quiet()));
  auto bound = runtime::run_sync(db->start_cluster_node(taken));
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().display().rfind("Storage error: Failed to bind to " + net::socket_addr_text(a.addr()), 0),
            0u);

  runtime::run_sync(a.node->stop());
  const HeldPort nobody;
  ClusterConfig join_nobody = fast_config();
  join_nobody.join_addr = nobody.addr();
  auto joined = runtime::run_sync(db->start_cluster_node(join_nobody));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().display().rfind("Storage error: Failed to connect to ", 0), 0u) << joined.error().display();

  // A seed that takes the connection and never answers: the time-out names the join and the seed.
  net::Tcp::acceptor silent(runtime::executor(), *net::parse_socket_addr("127.0.0.1:0"));
  ClusterConfig join_silent = fast_config();
  join_silent.join_addr = silent.local_endpoint();
  join_silent.join_timeout = 200ms;
  auto unanswered = runtime::run_sync(db->start_cluster_node(join_silent));
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().kind(), DatabaseError::Kind::kStorageFailure);
  EXPECT_EQ(unanswered.error().display(), "Storage error: Join to " + net::socket_addr_text(silent.local_endpoint()) +
                                              " failed: timed out after 200 ms");
}

TEST(Cluster, AntiEntropyCarriesATombstoneThatFollowsTheLocalValue) {
  StoreMember a = start_store_member();
  StoreMember b = start_store_member(a.node->bound_address());
  auto stored = a.storage->storage_put("ns", "gone", Json("v"), &a.node->clock_name());
  ASSERT_TRUE(stored.ok());
  a.node->broadcast_write({"ns", "gone"}, *stored);
  ASSERT_TRUE(eventually([&] { return b.storage->storage_get("ns", "gone").ok(); }));

  // A delete that reached b from elsewhere: its clock follows the value both hold.
  auto current = b.storage->storage_get("ns", "gone");
  EXPECT_TRUE(b.storage->create_tombstone("ns", "gone", current->vector_clock, "elsewhere"));
  ASSERT_TRUE(eventually([&] { return a.storage->has_tombstone("ns", "gone"); })) << "tombstone not pulled";
  EXPECT_FALSE(a.storage->storage_get("ns", "gone").ok());

  // A tombstone for a key a never held is stored as received.
  EXPECT_TRUE(b.storage->create_tombstone("ns", "never", VectorClock{{{"x", 1}}}, "elsewhere"));
  ASSERT_TRUE(eventually([&] { return a.storage->has_tombstone("ns", "never"); }));
}

// Writes that never reached a peer (made behind the node's back here) arrive by anti-entropy with
// their ids, and a key the two hold in different versions ends on the same one on both.
TEST(Cluster, AntiEntropyBringsMissedWritesAndRepairsDifferingKeys) {
  StoreMember a = start_store_member();
  StoreMember b = start_store_member(a.node->bound_address());
  auto older = b.storage->storage_put("ns", "both", Json("b's"), &b.node->clock_name());
  std::vector<VersionedValue> missed;
  for (int i = 0; i < 200; ++i) {
    missed.push_back(a.storage->storage_put("ns", "m" + std::to_string(i), Json(i), &a.node->clock_name()).value());
  }
  auto newer = a.storage->storage_put("ns", "both", Json("a's"), &a.node->clock_name());
  ASSERT_TRUE(older.ok() && newer.ok());
  auto same_on_both = [&] {
    auto x = a.storage->storage_get("ns", "both"), y = b.storage->storage_get("ns", "both");
    return x && y && x->write_id == newer->write_id && y->write_id == newer->write_id;
  };
  ASSERT_TRUE(eventually(same_on_both)) << "the differing key never converged";
  ASSERT_TRUE(eventually([&] { return b.storage->storage_key_count() == 201; }));
  for (size_t i = 0; i < missed.size(); ++i) {
    EXPECT_EQ(b.storage->storage_get("ns", "m" + std::to_string(i)).value().write_id, missed[i].write_id) << i;
  }
  // b's own version stays in its history, under a's.
  auto history = b.storage->storage_versions("ns", "both");
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history->size(), 2u);
}

// Two nodes that never heard of each other hold thousands of keys, many only on one side, and keys
// written on both in versions the other lacks. One pass in frames of a few kilobytes leaves both
// with every version of every key (the losing ones in history), and a pass once they are in sync
// sends a few kilobytes, not a listing of the store.
TEST(Cluster, AntiEntropyInSmallFramesLeavesBothNodesWithEveryVersion) {
  ClusterConfig config = fast_config();
  config.sync_frame_bytes = 4096;
  StoreMember a = start_store_member(std::nullopt, config);
  StoreMember b = start_store_member(std::nullopt, config);
  auto put = [](StoreMember& m, const std::string& key, Json value) {
    ASSERT_TRUE(m.storage->storage_put("ns", key, std::move(value), &m.node->clock_name()).ok());
  };
  for (int i = 0; i < 2000; ++i) put(a, "a" + std::to_string(i), Json(i));
  for (int i = 0; i < 1500; ++i) put(b, "b" + std::to_string(i), Json(std::string(40, 'x')));
  for (int i = 0; i < 300; ++i) {
    const std::string key = "s" + std::to_string(i);
    put(a, key, Json("a1"));
    put(b, key, Json("b1"));
    put(a, key, Json("a2"));
  }
  EXPECT_TRUE(b.storage->create_tombstone("ns", "b7", VectorClock{{{"elsewhere", 9}}}, "elsewhere"));

  auto ids = [](StoreMember& m, const std::string& key) {
    auto list = m.storage->storage_version_ids({"ns", key});
    std::sort(list.begin(), list.end());
    return list;
  };
  const Timestamp now = Timestamp::now();
  ASSERT_TRUE(runtime::run_sync(
      a.node->anti_entropy_with({b.node->node_id(), b.node->bound_address(), now, now, net::PeerStatus::kHealthy})));

  EXPECT_EQ(a.storage->storage_key_count(), 3799u);
  EXPECT_EQ(b.storage->storage_key_count(), 3799u);
  EXPECT_TRUE(a.storage->has_tombstone("ns", "b7"));
  for (const std::string prefix : {"a", "b", "s"}) {
    for (int i = 0; i < 300; ++i) {
      const std::string key = prefix + std::to_string(i);
      if (key == "b7") continue;
      const auto on_a = ids(a, key);
      ASSERT_EQ(on_a, ids(b, key)) << key;
      ASSERT_EQ(on_a.size(), prefix == "s" ? 3u : 1u) << key;
      ASSERT_EQ(a.storage->storage_get("ns", key)->write_id, b.storage->storage_get("ns", key)->write_id) << key;
    }
  }

  const uint64_t before = a.node->sync_bytes_sent() + b.node->sync_bytes_sent();
  ASSERT_TRUE(runtime::run_sync(
      a.node->anti_entropy_with({b.node->node_id(), b.node->bound_address(), now, now, net::PeerStatus::kHealthy})));
  const uint64_t in_sync = a.node->sync_bytes_sent() + b.node->sync_bytes_sent() - before;
  EXPECT_GT(before, 20u * config.sync_frame_bytes);
  EXPECT_LT(in_sync, 32u * 1024) << "a pass between nodes in sync";
}

// ---- hostile peers ------------------------------------------------------------------------------

TEST(Cluster, HostileFramesCloseOnlyTheirConnection) {
  ClusterConfig config = fast_config();
  config.read_timeout = 300ms;
  Member a = start_member(std::nullopt, config);
  const std::string id = net::NodeId::random().text();
  const std::string nested =
      R"({"WriteEvent":{"node_id":")" + id + R"(","key":{"namespace":"n","key":"k"},"value":{"value":)" +
      std::string(5000, '[') + std::string(5000, ']') +
      R"(,"timestamp":"2024-01-01T00:00:00Z","write_id":"w","distinction_id":"d","vector_clock":{"clocks":{}}}}})";
  // A whole frame that does not read is answered with why before the close; a frame that never
  // arrives whole is only closed.
  struct Case {
    const char* what;
    std::string bytes;
    const char* told;  // part of the Error answer, or none
  };
  const std::vector<Case> cases = {
      {"malformed body", net::frame_bytes("{not json"), "Serialization error: "},
      {"oversized length", std::string("\xff\xff\xff\xff", 4), nullptr},
      {"empty body", std::string(4, '\0'), "Serialization error: "},
      {"deeply nested value", net::frame_bytes(nested), "Serialization error: "},
      {"announced 16 MiB, sent 3 bytes", std::string("\x01\x00\x00\x00", 4) + "abc", nullptr},
  };
  for (const auto& [what, bytes, told] : cases) {
    Tcp::socket socket = runtime::run_sync(raw_connect(a.addr()));
    write_raw(socket, bytes);
    if (told) {
      auto answer = runtime::run_sync(net::within(kPatience, net::receive_message(socket)));
      ASSERT_TRUE(answer && *answer) << what;
      auto* error = std::get_if<net::ErrorMessage>(&**answer);
      ASSERT_TRUE(error) << what;
      EXPECT_EQ(error->message.rfind(told, 0), 0u) << what << ": " << error->message;
    }
    EXPECT_TRUE(closed_within(socket, kPatience)) << what;
    EXPECT_TRUE(answers_ping(a.addr())) << "node stopped serving after " << what;
  }
  EXPECT_FALSE(value_of(a, "k", "n"));

  // A sender that trickles one byte at a time is cut off by the frame deadline while others are served.
  Tcp::socket slow = runtime::run_sync(raw_connect(a.addr()));
  const std::string frame = net::frame_bytes(net::encode_message(net::Ping{net::NodeId::random()}).value());
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (size_t i = 0; i < frame.size() && !closed && std::chrono::steady_clock::now() < deadline; ++i) {
    asio::error_code ec;
    asio::write(slow, asio::buffer(frame.data() + i, 1), ec);
    closed = static_cast<bool>(ec) || closed_within(slow, 50ms);
    EXPECT_TRUE(answers_ping(a.addr()));
  }
  EXPECT_TRUE(closed || closed_within(slow, kPatience)) << "trickling sender was not cut off";
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(Cluster, AcceptFailuresBackOffAndServingResumes) {
  Member a = start_member();
  ASSERT_TRUE(answers_ping(a.addr()));
  // The node's accept then fails (EMFILE) while the connection waits in the backlog, every time it
  // is tried.
  accept_fails_with_emfile.store(true);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const auto addr = a.addr();
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(addr.port());
  sin.sin_addr.s_addr = htonl(addr.address().to_v4().to_uint());
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;

  // An observation window: a loop that retried at once would burn a core for all of it.
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(500ms);
  const double cpu_used = cpu_seconds() - cpu_before;
  accept_fails_with_emfile.store(false);
  ::close(client);
  ASSERT_TRUE(connected);
  EXPECT_LT(cpu_used, 0.2) << "accept failures were retried without pause";
  EXPECT_TRUE(answers_ping(a.addr())) << "node did not resume accepting";
}

TEST(Cluster, AnUnspecifiedAdvertisedAddressIsRecordedUnderTheConnectionsAddress) {
  Member a = start_member();
  const HeldPort advertised;  // the node checks the joiner there: nothing answers
  auto exchange = [&](net::SocketAddr addr) -> asio::awaitable<Result<net::Message>> {
    auto c = co_await net::connect_to_peer(addr);
    net::Message join = net::Join{net::NodeId::random(), advertised.addr("0.0.0.0")};
    co_return co_await net::send_request(*c, std::move(join));
  };
  auto reply = runtime::run_sync(exchange(a.addr()));
  ASSERT_TRUE(reply.ok());
  auto& ack = std::get<net::JoinAck>(*reply);
  ASSERT_EQ(ack.peers.size(), 1u);
  EXPECT_EQ(ack.peers[0].address, advertised.addr());
  EXPECT_EQ(ack.peers[0].status, net::PeerStatus::kUnknown);
}

TEST(Cluster, UnreachablePeersAreMarkedAndPeerTextsAreEscapedInLogs) {
  std::mutex mu;
  std::vector<std::string> lines, warnings;
  log::set_sink(
      [&](log::Target target, log::Level level, std::string_view message, const std::vector<log::Field>&) {
        if (target != log::Target::kCluster || level < log::Level::kDebug) return;
        std::lock_guard lock(mu);
        lines.emplace_back(message);
        if (level == log::Level::kWarn) warnings.emplace_back(message);
      },
      log::Level::kDebug);
  Member a = start_member();

  // A known peer whose port refuses connections.
  const auto dead_id = net::NodeId::random();
  const HeldPort held;
  const net::SocketAddr dead = held.addr();
  a.node->membership().upsert_peer({dead_id, dead, Timestamp::now(), Timestamp::now(), net::PeerStatus::kHealthy});
  ASSERT_TRUE(eventually([&] { return knows(*a.node, dead_id, net::PeerStatus::kUnreachable); }));
  // The operator hears of it once, however many checks fail.
  const std::string down = "Peer " + dead_id.short_text() + " is unreachable: ";
  auto downs = [&] {
    std::lock_guard lock(mu);
    return std::count_if(warnings.begin(), warnings.end(), [&](const auto& w) { return w.rfind(down, 0) == 0; });
  };
  ASSERT_TRUE(eventually([&] { return downs() == 1; }));
  a.node->membership().update_peer_status(dead_id, net::PeerStatus::kHealthy);
  ASSERT_TRUE(eventually([&] { return knows(*a.node, dead_id, net::PeerStatus::kUnreachable); }));
  EXPECT_EQ(downs(), 1);

  // A concurrent write whose write id carries control characters.
  put(a, "k", Json(1));
  auto exchange = [](net::SocketAddr addr, net::Message event) -> asio::awaitable<Result<net::Message>> {
    auto c = co_await net::connect_to_peer(addr);
    co_return co_await net::send_request(*c, std::move(event));
  };
  VersionedValue v{
      std::make_shared<const Json>(2),   Timestamp::now(), "evil\nFAKE LOG LINE\x1b[31m", "d", std::nullopt,
      VectorClock{{{"someone else", 1}}}};
  net::Message event = net::WriteEvent{net::NodeId::random(), {"ns", "k"}, v};
  auto reply = runtime::run_sync(exchange(a.addr(), std::move(event)));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(std::holds_alternative<net::WriteAck>(*reply));
  log::set_sink({}, log::Level::kOff);
  std::lock_guard lock(mu);
  bool seen = false;
  for (const auto& w : lines) {
    if (w.rfind("Concurrent write conflict for ", 0) != 0) continue;
    seen = true;
    EXPECT_EQ(w.find('\n'), std::string::npos) << w;
    EXPECT_EQ(w.find('\x1b'), std::string::npos) << w;
    EXPECT_NE(w.find("evil\\x0aFAKE LOG LINE\\x1b[31m. Merging..."), std::string::npos) << w;
  }
  EXPECT_TRUE(seen);
}

TEST(Cluster, ReplicationToOnePeerHoldsABoundedNumberOfConnections) {
  // A peer that holds every connection for 30 ms without answering, then closes it. It counts a
  // connection as closed before closing it, so the sender can only open the next one afterwards.
  struct SlowPeer {
    Tcp::acceptor acceptor{runtime::executor(), *net::parse_socket_addr("127.0.0.1:0")};
    std::atomic<int> open{0}, most{0}, accepted{0};
  };
  auto peer = std::make_shared<SlowPeer>();
  runtime::spawn([](std::shared_ptr<SlowPeer> peer) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await peer->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++peer->accepted;
      const int now = ++peer->open;
      int seen = peer->most.load();
      while (now > seen && !peer->most.compare_exchange_weak(seen, now)) {}
      runtime::spawn([](Tcp::socket s, std::shared_ptr<SlowPeer> peer) -> asio::awaitable<void> {
        asio::steady_timer hold(s.get_executor(), 30ms);
        co_await hold.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        --peer->open;
        s.close();
      }(std::move(s), peer));
    }
  }(peer));

  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  auto storage = std::make_shared<CausalStorage>(engine);
  ClusterConfig config = fast_config();
  config.max_peer_connections = 2;
  config.ack_timeout = 5s;
  config.replication_attempts = 1;
  ClusterNode node(storage, engine, config);
  node.membership().upsert_peer({net::NodeId::random(), peer->acceptor.local_endpoint(), Timestamp::now(),
                                 Timestamp::now(), net::PeerStatus::kHealthy});
  for (int i = 0; i < 12; ++i) {
    auto stored = storage->storage_put("ns", "k" + std::to_string(i), Json(i));
    node.broadcast_write({"ns", "k" + std::to_string(i)}, *stored);
  }
  // 12 writes of 30 ms each through 2 slots: about 180 ms.
  ASSERT_TRUE(eventually([&] { return peer->accepted.load() == 12 && peer->open.load() == 0; }))
      << "writes were not all attempted: " << peer->accepted.load();
  EXPECT_EQ(peer->most.load(), 2);
  asio::post(peer->acceptor.get_executor(), [peer] { peer->acceptor.close(); });
}

}  // namespace
}  // namespace vessik
