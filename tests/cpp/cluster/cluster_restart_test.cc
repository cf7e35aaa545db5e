// Nodes with a directory that stop and start again: a node down longer than its peers' stale limit
// and restarted without a join address finds the peers it knew (the directory keeps them) and the
// two sides exchange what each missed; what the operator is told on the way (a dropped peer, a node
// that knows no peer, a join refused for what it is); a damaged peer file never fails a start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster_fixture.h"
#include "persistence/node_id_file.h"
#include "persistence/peer_addrs_file.h"
#include "support/test_support.h"
#include "types/log.h"

namespace vessik {
namespace {

using namespace cluster_test;
namespace fs = std::filesystem;

// Short stale limit; checks with deadlines long enough that live peers keep answering on a busy
// machine (a live peer dropped all the same comes back through gossip: the waits only end later).
ClusterConfig restart_config() {
  ClusterConfig c = fast_config();
  c.health_check_interval = 100ms;
  c.gossip_interval = 100ms;
  c.anti_entropy_interval = 1s;
  c.stale_peer_timeout = 1500ms * kSlowdown;
  return c;
}

// The victim's first life, in a process of its own so that it can die as a killed node does
// (without a stop's last writes and flush): it joins the address in DIR/join and
// acknowledges with its port once it knows two peers and its directory keeps them.
[[noreturn]] void victim_child(const char* dir, int ack_fd) {
  ClusterConfig config = restart_config();
  config.join_addr = net::parse_socket_addr(testing::read_file(fs::path(dir) / "join"));
  config.bind_addr = child_bind_addr(dir, config);
  auto db = runtime::run_sync(Vessik::open_with_persistence(dir, quiet()));
  if (!db) ::_exit(2);
  auto node = runtime::run_sync((*db)->start_cluster_node(config));
  if (!node) ::_exit(3);
  for (;;) {
    auto kept = persistence::load_peer_addrs(dir);
    if ((*node)->peer_list().size() == 2 && kept && kept->size() == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  testing::acknowledge(ack_fd, 0, (*node)->bound_address().port());
  for (;;) ::pause();
}

const bool kVictimChild = testing::register_crash_child("restart_victim", victim_child);

bool holds(const Member& m, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    if (value_of(m, prefix + std::to_string(i)) != Json(i)) return false;
  }
  return true;
}

void put_many(const Member& m, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) put(m, prefix + std::to_string(i), Json(i));
}

TEST(ClusterRestart, ANodeDownLongerThanTheStaleLimitFindsItsPeersWithoutJoining) {
  Warnings warnings;
  const fs::path root = testing::scratch_dir("restart");
  DirMember a{root / "a", restart_config(), {}}, b{root / "b", restart_config(), {}},
      c{root / "c", restart_config(), {}};
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start(a.m.addr()));
  c.hold_port_for_child();
  testing::write_file(c.dir / "join", net::socket_addr_text(a.m.addr()));
  // c joins, learns both peers, keeps them in its directory, and is killed.
  auto report = testing::crash_after_acks("restart_victim", c.dir, 1);
  ASSERT_TRUE(report.error.empty()) << report.error;
  ASSERT_EQ(report.last_acked[0], c.config.bind_addr.port());
  auto stored_id = persistence::load_node_id(c.dir);
  ASSERT_EQ(stored_id.state, persistence::StoredNodeId::State::kBound);
  const net::NodeId c_id = *net::NodeId::parse(stored_id.id);

  // Longer than the stale limit: both peers forget c, and each says so once.
  ASSERT_TRUE(eventually([&] { return !a.m.node->membership().knows(c_id) && !b.m.node->membership().knows(c_id); }))
      << "c was never dropped";
  ASSERT_TRUE(eventually([&] { return warnings.count("Dropped peer " + c_id.short_text()) == 2; }));
  put_many(a.m, "while_down", 20);

  ASSERT_TRUE(c.start());  // same directory and port, no join address
  EXPECT_EQ(c.m.node->node_id(), c_id);
  put_many(c.m, "after_restart", 20);
  ASSERT_TRUE(eventually([&] { return holds(c.m, "while_down", 20); })) << "c never got what it missed";
  ASSERT_TRUE(eventually([&] { return holds(a.m, "after_restart", 20) && holds(b.m, "after_restart", 20); }))
      << "c's new writes never reached its peers";
  // And writes flow both ways again as they are made.
  put(b.m, "later", Json("from b"));
  ASSERT_TRUE(eventually([&] { return value_of(c.m, "later") == Json("from b"); }));
  EXPECT_EQ(warnings.count("knows no peer"), 0u);
  a.stop();
  b.stop();
  c.stop();
  fs::remove_all(root);
}

TEST(ClusterRestart, ADamagedOrLinkedPeerFileIsIgnoredWithAWarning) {
  const fs::path root = testing::scratch_dir("peer_file");
  const fs::path target = root / "elsewhere";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    const char* warning;
  };
  const Case cases[] = {
      {"not JSON", [](const fs::path& f) { testing::write_file(f, "{\"peers\": [tru"); }, "Failed to read peer"},
      {"too large", [](const fs::path& f) { testing::write_file(f, std::string(64 * 1024, ' ')); },
       "Failed to read peer"},
      {"no list", [](const fs::path& f) { testing::write_file(f, "{\"peers\": 3}"); }, "Failed to read peer"},
      {"a bad entry",
       [](const fs::path& f) {
         testing::write_file(f, R"({"peers":[{"node_id":"nonsense","address":"127.0.0.1:1"}]})");
       },
       "not a node id and an address"},
      {"a link",
       [&](const fs::path& f) {
         testing::write_file(target, R"({"peers":[]})");
         fs::create_symlink(target, f);
       },
       "Failed to read peer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Warnings warnings;
    DirMember member{root / ("db" + std::to_string(n++)), restart_config(), {}};
    fs::create_directories(member.dir);
    c.damage(member.dir / persistence::kPeerAddrsFileName);
    ASSERT_TRUE(member.start());
    EXPECT_TRUE(member.m.node) << c.what;
    EXPECT_EQ(warnings.count(c.warning), 1u) << c.what;
    member.stop();
  }
  // A write replaces a link with a file of its own and leaves the link's target alone, also with
  // a stale temporary standing (here a link too).
  const fs::path dir = root / "linked";
  fs::create_directories(dir);
  testing::write_file(target, "target");
  fs::create_symlink(target, dir / persistence::kPeerAddrsFileName);
  fs::create_symlink(target, dir / (std::string(persistence::kPeerAddrsFileName) + ".tmp"));
  const std::vector<persistence::StoredPeerAddr> peers{{net::NodeId::random().text(), "127.0.0.1:9"}};
  ASSERT_TRUE(persistence::store_peer_addrs(dir, peers).ok());
  EXPECT_EQ(testing::read_file(target), "target");
  EXPECT_FALSE(fs::is_symlink(dir / persistence::kPeerAddrsFileName));
  EXPECT_FALSE(fs::exists(dir / (std::string(persistence::kPeerAddrsFileName) + ".tmp")));
  auto read = persistence::load_peer_addrs(dir);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, peers);
  fs::remove_all(root);
}

TEST(ClusterRestart, ANodeAloneSaysOnceThatItsWritesReachNoOneAndOnceThatTheyDoAgain) {
  ClusterLog log;
  ClusterConfig config = fast_config();
  config.alone_warning_after = 200ms;
  Member a = start_member(std::nullopt, config);
  ASSERT_TRUE(eventually([&] { return log.count(log::Level::kWarn, "knows no peer") == 1; }));
  EXPECT_EQ(log.lines(log::Level::kWarn, "This node knows no peer"),
            std::vector<std::string>{
                "This node knows no peer: its writes reach no other node until a peer joins it or it joins one"});
  Member b = start_member(a.addr());
  ASSERT_TRUE(eventually([&] { return knows(*a.node, b.node->node_id(), net::PeerStatus::kHealthy); }));
  const std::string again = "This node knows a peer again (" + b.node->short_node_id() + " at " +
                            net::socket_addr_text(b.addr()) + "): its writes reach other nodes again";
  ASSERT_TRUE(eventually([&] { return log.count(log::Level::kInfo, "knows a peer again") == 1; }));
  // Let a's health loop run many passes with a peer: none says either again.
  const uint64_t opened = a.node->connections_opened();
  ASSERT_TRUE(eventually([&] { return a.node->connections_opened() > opened; }));
  EXPECT_EQ(log.count(log::Level::kWarn, "knows no peer"), 1u);
  EXPECT_EQ(log.lines(log::Level::kInfo, "This node knows a peer again"), std::vector<std::string>{again});
}

// A restart within the stale limit: the node finds the peers its directory keeps, and nothing was
// dropped on either side, so no drop is told.
TEST(ClusterRestart, APlainRestartTellsOfNoDroppedPeer) {
  ClusterLog log;
  const fs::path root = testing::scratch_dir("plain_restart");
  ClusterConfig still = fast_config();
  still.gossip_interval = std::chrono::hours(1);  // b hears of a only by finding it
  DirMember a{root / "a", still, {}}, b{root / "b", fast_config(), {}};
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start(a.m.addr()));
  const net::NodeId a_id = a.m.node->node_id();
  ASSERT_TRUE(eventually([&] {
    auto kept = persistence::load_peer_addrs(b.dir);
    return kept && kept->size() == 1;
  }));
  b.stop();
  ASSERT_TRUE(b.start());  // same directory and port, no join address
  ASSERT_TRUE(eventually([&] { return knows(*b.m.node, a_id, net::PeerStatus::kHealthy); }));
  EXPECT_EQ(
      log.count(log::Level::kInfo, "Found peer " + a_id.short_text() + " at " + net::socket_addr_text(a.m.addr()) +
                                       " that this node knew before it stopped: the two exchange what each missed"),
      1u);
  EXPECT_EQ(log.count(log::Level::kWarn, "Dropped peer"), 0u);
  EXPECT_EQ(log.count(log::Level::kInfo, "Dropped peer"), 0u);
  a.stop();
  b.stop();
  fs::remove_all(root);
}

// A stop ends what the node serves: a connection it served and one that stayed idle are closed
// (their idle limit is far away), a write sent after the stop returned is neither answered nor
// stored though the database is still open, and nothing listens on the port any more.
TEST(ClusterRestart, AStoppedNodeAnswersNoOneOnTheConnectionsItHad) {
  ClusterConfig config = without_periodic_traffic();
  config.read_timeout = kPatience;
  Member x = start_member(std::nullopt, config);
  auto write_of = [](const std::string& key) -> net::Message {
    VersionedValue v{std::make_shared<const Json>(key), Timestamp::now(), "id-" + key, "d", std::nullopt,
                     VectorClock{{{"writer", 1}}}};
    return net::WriteEvent{net::NodeId::random(), {"ns", key}, v};
  };
  Tcp::socket idle = runtime::run_sync(raw_connect(x.addr()));
  Tcp::socket busy = runtime::run_sync(raw_connect(x.addr()));
  auto taken = runtime::run_sync(net::send_request(busy, write_of("before")));
  ASSERT_TRUE(taken.ok()) << taken.error().display();
  ASSERT_TRUE(std::holds_alternative<net::WriteAck>(*taken));
  ASSERT_TRUE(eventually([&] { return x.node->connections_served() == 2; }));

  runtime::run_sync(x.node->stop());
  EXPECT_EQ(x.node->connections_served(), 0u);
  (void)runtime::run_sync(net::send_message(busy, write_of("after")));  // may fail: the node closed it
  auto reply = runtime::run_sync(net::within(kPatience, net::receive_message(busy)));
  ASSERT_TRUE(reply.has_value()) << "the stopped node kept the connection open";
  EXPECT_FALSE(reply->ok()) << "the stopped node answered a write";
  EXPECT_EQ(value_of(x, "before"), Json("before"));
  EXPECT_EQ(value_of(x, "after"), std::nullopt);
  EXPECT_TRUE(closed_within(idle, kPatience));
  EXPECT_FALSE(runtime::run_sync(net::connect_to_peer(x.addr())).ok());
}

// A node stopped while it takes a large version that its peers a and c both hold (its first
// contact with each runs passes both ways, so copies of the version arrive side by side), at
// moments along the take: once the stop returns and the program lets go of node and database,
// nothing of the node holds the database, and its directory opens at the first try, with the
// version whole or not at all.
TEST(ClusterRestart, AStopWhileTheNodeTakesALargeVersionLetsGoOfItsDatabase) {
  const fs::path root = testing::scratch_dir("stop_while_taking");
  ClusterConfig config = without_periodic_traffic();
  config.anti_entropy_timeout = kPatience;
  config.read_timeout = kPatience;
  config.ack_timeout = kPatience;
  DirMember a{root / "a", config, {}}, b{root / "b", config, {}}, c{root / "c", config, {}};
  ASSERT_TRUE(start_joined(a, {&b, &c}));
  b.stop();
#if defined(__SANITIZE_THREAD__)
  // The same roads at a quarter of the size: each byte folded costs several times as much there.
  const Json large(std::string(size_t{1} << 20, 'x'));
#else
  const Json large(std::string(size_t{4} << 20, 'x'));
#endif
  put(a.m, "large", large);
  ASSERT_TRUE(eventually([&] { return value_of(c.m, "large") == large; }));
  auto sent = [&] { return a.m.node->sync_bytes_sent() + c.m.node->sync_bytes_sent(); };

  // The stop comes later along the take each time, until the node has taken the version whole.
  bool whole = false;
  for (const auto after : {0ms, 100ms, 250ms, 500ms, 1000ms, 2000ms}) {
    SCOPED_TRACE(after.count());
    const uint64_t before = sent();
    ASSERT_TRUE(b.start());  // no join address: it finds a and c through its peer file
    ASSERT_TRUE(eventually([&] { return sent() - before >= large.get<std::string>().size(); }));
    std::this_thread::sleep_for(after);
    std::weak_ptr<Vessik> held = b.m.db;
    b.stop();
    EXPECT_TRUE(held.expired()) << "a take of the stopped node still holds its database";
    auto reopened = runtime::run_sync(Vessik::open_with_persistence(b.dir.string(), quiet()));
    ASSERT_TRUE(reopened.ok()) << reopened.error().display();
    auto found = runtime::run_sync((*reopened)->lookup_tiered("ns", "large"));
    if (found) {
      EXPECT_EQ(*found->value, large);
      whole = true;
    } else {
      EXPECT_EQ(found.error().kind(), DatabaseError::Kind::kKeyNotFound) << found.error().display();
    }
    reopened->reset();
    if (whole) break;
  }
  a.stop();
  c.stop();
  fs::remove_all(root);
}

// A node stopped and started again on its directory and port in one process, while its peer
// writes every 10 ms: the peer's kept connections to the stopped node are closed with it, so the
// new node acknowledges its writes as they are made (no pass brings them: anti-entropy is an hour
// away), and neither side tells of writes refused by the stopped node.
TEST(ClusterRestart, AStopAndStartOnOnePortHandsThePeersWritesToTheNewNode) {
  ClusterLog log(log::Level::kTrace);
  const fs::path root = testing::scratch_dir("stop_start");
  ClusterConfig config = fast_config();
  // Checks with a deadline no busy machine misses: a late one would make a pass follow its answer.
  config.health_check_interval = 1s * kSlowdown;
  config.gossip_interval = 1s * kSlowdown;
  config.anti_entropy_interval = std::chrono::hours(1);
  DirMember a{root / "a", config, {}}, c{root / "c", config, {}};
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start(a.m.addr()));
  const std::string c_name = c.m.node->short_node_id();

  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&, db = a.m.db] {
    for (int i = 0; !done; ++i) {
      (void)runtime::run_sync(db->put_value("ns", "w" + std::to_string(i), Json(i)));
      written = i + 1;
      std::this_thread::sleep_for(10ms);
    }
  });
  // The writes from `from` until `to` are on c.
  auto c_holds = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (value_of(c.m, "w" + std::to_string(i)) != Json(i)) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return written >= 20 && c_holds(0, 20); }));
  c.stop();
  ASSERT_TRUE(c.start());  // no join address: c finds a through its peer file
  // Acknowledgements from c now come from the new node: the stopped one answers no one.
  const std::string acked = "Received ACK from " + c_name;
  const size_t acked_before = log.count(log::Level::kTrace, acked);
  const int restarted = written;
  ASSERT_TRUE(eventually([&] { return log.count(log::Level::kTrace, acked) >= acked_before + 50; }))
      << "the new node acknowledged no live write";
  ASSERT_TRUE(eventually([&] { return written >= restarted + 50 && c_holds(restarted, restarted + 50); }));
  done = true;
  writer.join();
  ASSERT_TRUE(eventually([&] { return c_holds(0, written); }));

  EXPECT_EQ(log.count(log::Level::kWarn, "Connection error"), 0u);
  EXPECT_EQ(log.count(log::Level::kWarn, "refuses writes"), 0u);
  EXPECT_EQ(log.count(log::Level::kWarn, "Database is closed"), 0u);
  // At most a's word that c went away and came back.
  for (const auto& w : log.warnings_naming(c_name)) {
    EXPECT_TRUE(w.rfind("Peer " + c_name + " is unreachable", 0) == 0 ||
                w.rfind("Peer " + c_name + " is reachable again", 0) == 0)
        << w;
  }
  // c holds every write: a's stop owes it none.
  EXPECT_EQ(runtime::run_sync(a.m.node->stop()), 0u);
  a.m = Member{};
  c.stop();
  fs::remove_all(root);
}

TEST(ClusterRestart, AJoinUnderTheSeedsOwnIdIsRefusedForThatReason) {
  Member seed = start_member();
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  ClusterConfig config = fast_config();
  config.join_addr = seed.addr();
  ClusterNode twin(std::make_shared<CausalStorage>(engine), engine, config, seed.node->node_id());
  auto started = runtime::run_sync(twin.start());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text().rfind(
                "Join failed: Join refused: the joining node has this node's own id " + seed.node->short_node_id(), 0),
            0u)
      << started.error().text();
  EXPECT_TRUE(seed.node->peer_list().empty());
}

// A port where connections are taken and never answered: a node busy joining (it serves nobody until
// its snapshot is in). Counts the connections made to it; a failed check drops its connection, so
// each later check comes on a new one.
struct SilentPort {
  int fd = -1;
  std::vector<int> held;
  net::SocketAddr addr;
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr = *net::parse_socket_addr("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  }
  ~SilentPort() {
    for (int c : held) ::close(c);
    ::close(fd);
  }
  size_t connections() {
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) held.push_back(c);
    return held.size();
  }
};

TEST(ClusterRestart, ANodeBusyJoiningIsNotReportedUnreachable) {
  ClusterConfig config = fast_config();
  config.read_timeout = kPatience;  // the join's connection stays while the test holds it
  Member seed = start_member(std::nullopt, config);
  Warnings warnings;
  SilentPort port;
  const net::NodeId joiner = net::NodeId::random();
  Tcp::socket joining = runtime::run_sync(raw_connect(seed.addr()));
  auto ack = runtime::run_sync(net::send_request(joining, net::Join{joiner, port.addr}));
  ASSERT_TRUE(ack.ok());
  ASSERT_TRUE(std::holds_alternative<net::JoinAck>(*ack));
  // Several checks of the joiner failed (two in a row would report a peer that is not joining).
  ASSERT_TRUE(eventually([&] { return port.connections() >= 4; }));
  EXPECT_EQ(warnings.count(joiner.short_text()), 0u);
  EXPECT_TRUE(seed.node->membership().knows(joiner));
  // Its join over (the connection closed) and still silent: now it is reported, once.
  joining.close();
  ASSERT_TRUE(eventually([&] { return warnings.count("Peer " + joiner.short_text() + " is unreachable") == 1; }));
}

// A write of the peer file that failed is tried again at the next call, though the peers did not
// change; one that succeeded is not repeated.
TEST(ClusterRestart, AFailedWriteOfThePeerFileIsTriedAgain) {
  struct Book : PeerBook {
    std::atomic<int> calls{0};
    bool keep(const std::vector<KnownPeer>&) override { return ++calls > 1; }  // the first one fails
  };
  auto book = std::make_shared<Book>();
  const std::vector<KnownPeer> peers{{net::NodeId::random(), *net::parse_socket_addr("127.0.0.1:9")}};
  PeerBookKeeper keeper;
  keeper.attach(book, {}, [&] { return peers; });
  ASSERT_TRUE(eventually([&] {
    keeper.changed();
    return book->calls.load() >= 2;
  }));
  // Any write still running ends before the count is read.
  ASSERT_TRUE(eventually([&] {
    const int before = book->calls.load();
    std::this_thread::sleep_for(50ms);
    keeper.changed();
    return book->calls.load() == before;
  }));
  EXPECT_EQ(book->calls.load(), 2);
}

// The peers named in DIR/peer_addrs, by id.
std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> out;
  auto kept = persistence::load_peer_addrs(dir);
  if (kept) {
    for (const auto& p : *kept) out.insert(p.node_id);
  }
  return out;
}

// A seed's peer file follows the joins themselves (its health pass, which could also write it, is
// an hour away): it names the peers that joined within moments, and a stop right after a join
// leaves the file naming that peer too.
TEST(ClusterRestart, ASeedsPeerFileNamesThePeersThatJoinedIt) {
  const fs::path root = testing::scratch_dir("seed_file");
  DirMember seed{root / "seed", without_periodic_traffic(), {}};
  ASSERT_TRUE(seed.start());
  Member x = start_member(seed.m.addr(), without_periodic_traffic());
  Member y = start_member(seed.m.addr(), without_periodic_traffic());
  const std::set<std::string> joined{x.node->node_id().text(), y.node->node_id().text()};
  // Twice the second the file is owed within, so that a busy disk does not fail the test.
  EXPECT_TRUE(eventually([&] { return file_names(seed.dir) == joined; }, 2s * kSlowdown))
      << file_names(seed.dir).size();
  Member z = start_member(seed.m.addr(), without_periodic_traffic());
  seed.stop();
  auto all = joined;
  all.insert(z.node->node_id().text());
  EXPECT_EQ(file_names(seed.dir), all);
  fs::remove_all(root);
}

// A burst of changes while the file is being written costs one more write, of the peers as they
// are after the burst; a stop adds none when nothing changed since.
TEST(ClusterRestart, ABurstOfPeerChangesCostsTwoWritesOfThePeerFile) {
  struct Book : PeerBook {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::vector<std::vector<KnownPeer>> writes;
    bool keep(const std::vector<KnownPeer>& peers) override {
      std::unique_lock lock(mu);
      entered = true;
      cv.wait(lock, [&] { return released; });
      writes.push_back(peers);
      return true;
    }
  };
  auto book = std::make_shared<Book>();
  std::mutex peers_mu;
  std::vector<KnownPeer> peers;
  auto add_peer = [&] {
    std::lock_guard lock(peers_mu);
    peers.push_back(
        {net::NodeId::random(), *net::parse_socket_addr("127.0.0.1:" + std::to_string(9000 + peers.size()))});
  };
  PeerBookKeeper keeper;
  keeper.attach(book, {}, [&] {
    std::lock_guard lock(peers_mu);
    return peers;
  });
  add_peer();
  keeper.changed();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(book->mu);
    return book->entered;
  }));
  for (int i = 0; i < 100; ++i) {
    add_peer();
    keeper.changed();
  }
  {
    std::lock_guard lock(book->mu);
    book->released = true;
  }
  book->cv.notify_all();
  runtime::run_sync(keeper.close());
  keeper.changed();  // closed: writes nothing
  std::lock_guard lock(book->mu);
  ASSERT_EQ(book->writes.size(), 2u);
  EXPECT_EQ(book->writes[0].size(), 1u);
  std::lock_guard peers_lock(peers_mu);
  EXPECT_EQ(book->writes[1], peers);
}

}  // namespace
}  // namespace vessik
