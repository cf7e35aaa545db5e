// A cluster heals by itself: nodes that dropped each other (one restarted while the other was
// down, in the worst order) find each other again without a join; a node paused longer than the
// stale limit keeps its peers when it resumes; the dead entries of a peer file are tried but never
// spread, so they fill no table and block no join.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_fixture.h"
#include "persistence/node_id_file.h"
#include "persistence/peer_addrs_file.h"
#include "runtime/runtime.h"
#include "support/test_support.h"
#include "types/log.h"

namespace vessik {
namespace {

using namespace cluster_test;
namespace fs = std::filesystem;

// Short stale limit and retry cap; no periodic anti-entropy within a test, so that what a found
// peer holds reaches the other only through the exchange that finding it starts.
ClusterConfig heal_config() {
  ClusterConfig c = fast_config();
  c.health_check_interval = 100ms;
  c.gossip_interval = 100ms;
  c.anti_entropy_interval = std::chrono::hours(1);
  c.stale_peer_timeout = 1500ms * kSlowdown;
  c.alone_warning_after = c.stale_peer_timeout;
  c.dropped_peer_retry_cap = 300ms * kSlowdown;
  return c;
}

// A node's last write of its peer file (a temporary renamed into place) may still run as the scratch
// folder goes: the folder is left behind rather than the test failed.
void remove_scratch(const fs::path& root) {
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

bool holds(const Member& m, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    if (value_of(m, prefix + std::to_string(i)) != Json(i)) return false;
  }
  return true;
}

void put_many(const Member& m, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) put(m, prefix + std::to_string(i), Json(i));
}

bool file_lists(const fs::path& dir, const net::NodeId& id) {
  auto kept = persistence::load_peer_addrs(dir);
  if (!kept) return false;
  return std::any_of(kept->begin(), kept->end(), [&](const auto& p) { return p.node_id == id.text(); });
}

// A node in a process of its own, started by the test binary under `name` (register_crash_child)
// with DIR/join naming the node it joins; the test reads its acknowledgements as they come.
struct ChildNode {
  pid_t pid = -1;
  int in = -1;

  ChildNode(const char* name, const fs::path& dir) {
    const auto spawned = testing::spawn_crash_child(name, dir);
    pid = spawned.pid;
    in = spawned.in;
  }
  ~ChildNode() {
    if (pid > 0) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
  }
  // The next acknowledgement (writer, index), waiting at most `limit`; none at the limit.
  std::optional<std::pair<uint32_t, uint32_t>> next(std::chrono::milliseconds limit) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    uint32_t ack[2];
    if (::read(in, ack, sizeof ack) != sizeof ack) return std::nullopt;
    return std::make_pair(ack[0], ack[1]);
  }
};

// Acknowledgements of the children: {kReady, port} once started; {kDropped, 0} for each peer it drops;
// {kAnsweredSinceResume, 0} once both peers answered it after it was paused.
constexpr uint32_t kReady = 0, kDropped = 1, kAnsweredSinceResume = 2;

// A node that joins DIR/join and keeps its peers in DIR, started once it knows `peers` peers and
// its directory keeps them.
void start_child_node(const char* dir, size_t peers, std::shared_ptr<ClusterNode>& node, std::shared_ptr<Vessik>& db) {
  ClusterConfig config = heal_config();
  config.join_addr = net::parse_socket_addr(testing::read_file(fs::path(dir) / "join"));
  config.bind_addr = child_bind_addr(dir, config);
  auto opened = runtime::run_sync(Vessik::open_with_persistence(dir, quiet()));
  if (!opened) ::_exit(2);
  db = *opened;
  auto started = runtime::run_sync(db->start_cluster_node(config));
  if (!started) ::_exit(3);
  node = *started;
  for (;;) {
    auto kept = persistence::load_peer_addrs(dir);
    if (node->peer_list().size() == peers && kept && kept->size() == peers) break;
    std::this_thread::sleep_for(5ms);
  }
}

[[noreturn]] void victim_child(const char* dir, int ack_fd) {
  std::shared_ptr<ClusterNode> node;
  std::shared_ptr<Vessik> db;
  start_child_node(dir, 1, node, db);
  testing::acknowledge(ack_fd, kReady, node->bound_address().port());
  for (;;) ::pause();
}

// Tells of every peer it drops and, after a pause of its own (its polling stalled), of the moment
// both its peers have answered it since.
[[noreturn]] void paused_child(const char* dir, int ack_fd) {
  log::set_sink(
      [ack_fd](log::Target, log::Level, std::string_view message, const std::vector<log::Field>&) {
        if (message.find("Dropped peer") != std::string_view::npos) testing::acknowledge(ack_fd, kDropped, 0);
      },
      log::Level::kWarn);
  std::shared_ptr<ClusterNode> node;
  std::shared_ptr<Vessik> db;
  start_child_node(dir, 2, node, db);
  // Polled from before the test may stop it: a stop at any later moment shows as a gap.
  auto polled = std::chrono::steady_clock::now();
  testing::acknowledge(ack_fd, kReady, node->bound_address().port());
  bool paused = false;
  Timestamp resumed = Timestamp::now();
  std::set<std::string> answered;  // the peers heard from since the resume
  for (;;) {
    std::this_thread::sleep_for(5ms);
    const auto now = std::chrono::steady_clock::now();
    if (now - polled > 500ms * kSlowdown) {
      paused = true;
      resumed = Timestamp::now();
      answered.clear();
    }
    polled = now;
    if (!paused) continue;
    for (const auto& p : node->peer_list()) {
      if (p.status == net::PeerStatus::kHealthy && p.last_seen > resumed) answered.insert(p.node_id.text());
    }
    if (answered.size() >= 2) {
      testing::acknowledge(ack_fd, kAnsweredSinceResume, 0);
      paused = false;
    }
  }
}

const bool kVictimChild = testing::register_crash_child("heal_victim", victim_child);
const bool kPausedChild = testing::register_crash_child("heal_paused", paused_child);

TEST(ClusterHeal, NodesThatDroppedEachOtherFindEachOtherAgainWithoutAJoin) {
  ClusterLog log;
  const fs::path root = testing::scratch_dir("heal_order");
  DirMember a{root / "a", heal_config(), {}}, c{root / "c", heal_config(), {}};
  ASSERT_TRUE(a.start());
  const net::NodeId a_id = a.m.node->node_id();
  c.hold_port_for_child();
  testing::write_file(c.dir / "join", net::socket_addr_text(a.m.addr()));
  // c joins a, keeps it in its directory, and is killed.
  auto report = testing::crash_after_acks("heal_victim", c.dir, 1);
  ASSERT_TRUE(report.error.empty()) << report.error;
  ASSERT_EQ(report.last_acked[kReady], c.config.bind_addr.port());
  const net::NodeId c_id = *net::NodeId::parse(persistence::load_node_id(c.dir).id);
  ASSERT_TRUE(eventually([&] { return file_lists(a.dir, c_id); }));

  // a drops c, says what happens next, and remembers it: in its directory too.
  ASSERT_TRUE(eventually([&] { return !a.m.node->membership().knows(c_id); })) << "c was never dropped";
  EXPECT_TRUE(a.m.node->membership().remembers(c_id));
  ASSERT_TRUE(eventually([&] { return log.count(log::Level::kWarn, "Dropped peer " + c_id.short_text()) == 1; }));
  EXPECT_EQ(log.count(log::Level::kWarn, "until it answers again: it is tried again"), 1u);
  // Alone, but not for good: it says that it keeps trying the peer it lost, and until when (7 days
  // after c's last answer).
  const std::string alone =
      "This node knows no peer: its writes reach no other node until a peer joins it or it joins one, or until the "
      "peer it lost answers again: that peer is tried again for 7 days after ";
  ASSERT_TRUE(eventually([&] { return log.count(log::Level::kWarn, alone + "its last answer (until ") == 1; }));
  put_many(a.m, "while_c_down", 20);
  a.stop();
  EXPECT_TRUE(file_lists(a.dir, c_id));

  // c comes back alone and finds nobody for longer than the stale limit. It knows a only from its
  // file, which holds no time of a's last answer: a is tried for 7 days after this start.
  const std::string from_start = alone + "this node's start (until ";
  const size_t alone_before = log.count(log::Level::kWarn, "knows no peer");
  const Timestamp before_start = Timestamp::now();
  ASSERT_TRUE(c.start());  // same directory and port, no join address
  const Timestamp after_start = Timestamp::now();
  put_many(c.m, "while_a_down", 20);
  ASSERT_TRUE(eventually([&] { return log.count(log::Level::kWarn, "knows no peer") > alone_before; }));
  const auto told = log.lines(log::Level::kWarn, from_start);
  ASSERT_EQ(told.size(), 1u) << log.lines(log::Level::kWarn, "This node knows no peer").back();
  const auto until =
      Timestamp::parse_rfc3339(told[0].substr(from_start.size(), told[0].size() - from_start.size() - 1));
  ASSERT_TRUE(until) << told[0];
  constexpr int64_t kWeek = 7 * 24 * 3600;
  EXPECT_GE(until->seconds, before_start.seconds + kWeek - 1) << told[0];
  EXPECT_LE(until->seconds, after_start.seconds + kWeek + 1) << told[0];
  EXPECT_TRUE(c.m.node->membership().remembers(a_id));

  // a comes back having lost its peer file: only c's tries can bring the two together.
  fs::remove(a.dir / persistence::kPeerAddrsFileName);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(eventually([&] { return holds(a.m, "while_a_down", 20); })) << "a never got what c took alone";
  ASSERT_TRUE(eventually([&] { return holds(c.m, "while_c_down", 20); })) << "c never got what it missed";
  put(a.m, "later_a", Json("from a"));
  put(c.m, "later_c", Json("from c"));
  EXPECT_TRUE(eventually([&] { return value_of(c.m, "later_a") == Json("from a"); }));
  EXPECT_TRUE(eventually([&] { return value_of(a.m, "later_c") == Json("from c"); }));
  // c never dropped a: it knew a from before its restart, and says only that it found it.
  const std::string a_at = a_id.short_text() + " at " + net::socket_addr_text(a.m.addr());
  EXPECT_EQ(log.count(log::Level::kWarn, "Dropped peer " + a_id.short_text()), 0u);
  EXPECT_EQ(log.count(log::Level::kInfo, "Found peer " + a_at + " that this node knew before it stopped"), 1u);
  ASSERT_TRUE(eventually([&] { return log.count(log::Level::kInfo, "knows a peer again (" + a_at + ")") == 1; }));
  a.stop();
  c.stop();
  remove_scratch(root);
}

// A peer paused past the stale limit while writes to it wait for their acknowledgements: the writer
// tells of the outage and of the drop once each (writes that time out after the drop add nothing),
// and once the peer is back, the count of what the pass brought it: the writes made before the drop
// and those made after it, which no queue held.
TEST(ClusterHeal, APeerDroppedWithWritesInFlightIsOneStoryAndItsPassCountsAllItBrought) {
  ClusterLog log;
  const fs::path root = testing::scratch_dir("heal_count");
  ClusterConfig config = heal_config();
  config.ack_timeout = 2 * config.stale_peer_timeout;  // the writes sent before the drop fail after it
  config.replication_attempts = 1;
  Member a = start_member(std::nullopt, config);
  DirMember b{root / "b", heal_config(), {}};
  b.hold_port_for_child();
  testing::write_file(b.dir / "join", net::socket_addr_text(a.addr()));
  ChildNode first_life("heal_victim", b.dir);
  auto ready = first_life.pid > 0 ? first_life.next(kPatience) : std::nullopt;
  ASSERT_TRUE(ready && ready->first == kReady) << "the child never joined";
  const net::NodeId b_id = *net::NodeId::parse(persistence::load_node_id(b.dir).id);
  const std::string who = b_id.short_text();
  ASSERT_TRUE(eventually([&] { return knows(*a.node, b_id, net::PeerStatus::kHealthy); }));

  ::kill(first_life.pid, SIGSTOP);
  put_many(a, "before_drop", 10);
  ASSERT_TRUE(eventually([&] { return !a.node->membership().knows(b_id); })) << "b was never dropped";
  put_many(a, "after_drop", 10);
  ASSERT_TRUE(eventually([&] {
    const auto backlog = a.node->replication_backlog();
    return backlog.queued == 0 && backlog.owed == 10;
  })) << "the writes sent before the drop never failed";
  const auto told = log.warnings_naming(who);
  const auto dropped = std::find_if(
      told.begin(), told.end(), [&](const std::string& w) { return w.starts_with("Dropped peer " + who + " at "); });
  ASSERT_NE(dropped, told.end());
  auto told_before_drop = [&](const char* part) {
    return std::count_if(told.begin(), dropped, [&](const std::string& w) { return w.find(part) != w.npos; });
  };
  EXPECT_EQ(told_before_drop("is unreachable"), 1 + told_before_drop("is reachable again"))
      << "one outage told before the drop (and one more per recovery on a busy machine)";
  EXPECT_EQ(std::count_if(dropped, told.end(), [](const std::string& w) { return w.find("is unreachable") != w.npos; }),
            0)
      << "told after the drop: " << told.back();

  // Back on its directory and port, without its peer file and unable to run passes of its own:
  // only a's tries find it, and only a's pass brings it what it lacks.
  ::kill(first_life.pid, SIGKILL);
  fs::remove(b.dir / persistence::kPeerAddrsFileName);
  ASSERT_EQ(ready->second, b.config.bind_addr.port());
  b.config.anti_entropy_timeout = net::Duration::zero();
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(eventually([&] { return !log.lines(log::Level::kInfo, "Peer " + who + " is level again").empty(); }));
  EXPECT_TRUE(holds(b.m, "before_drop", 10) && holds(b.m, "after_drop", 10));
  EXPECT_EQ(log.lines(log::Level::kInfo, "Peer " + who + " is level again"),
            std::vector<std::string>{"Peer " + who + " is level again: anti-entropy brought it 20 writes it lacked"});
  EXPECT_EQ(log.count(log::Level::kWarn, "Dropped peer " + who + " at " + net::socket_addr_text(b.m.addr()) +
                                             " answers again: taken back"),
            1u);
  b.stop();
  remove_scratch(root);
}

TEST(ClusterHeal, ANodePausedLongerThanTheStaleLimitKeepsItsPeersWhenItResumes) {
  const fs::path root = testing::scratch_dir("heal_pause");
  // Peers that check and gossip only at their start: nothing of theirs waits in the paused node's
  // sockets to vouch for them when it resumes.
  ClusterConfig still = heal_config();
  still.health_check_interval = std::chrono::hours(1);
  still.gossip_interval = std::chrono::hours(1);
  Member a = start_member(std::nullopt, still);
  Member b = start_member(a.addr(), still);
  fs::create_directories(root / "c");
  testing::write_file(root / "c" / "join", net::socket_addr_text(a.addr()));
  // c learns of b from a's answer to its join, as a's last word from b: a checks nobody, so that word
  // ages from b's join, and one older than the stale limit is not taken. Until c is up, a hears from b
  // now and then, as a node that checks its peers does.
  std::atomic<bool> up{false};
  std::thread vouch([&] {
    while (!up.load()) {
      a.node->membership().update_peer_status(b.node->node_id(), net::PeerStatus::kHealthy);
      std::this_thread::sleep_for(50ms);
    }
  });
  ChildNode c("heal_paused", root / "c");
  auto ready = c.pid > 0 ? c.next(kPatience) : std::nullopt;
  up = true;
  vouch.join();
  ASSERT_GT(c.pid, 0);
  ASSERT_TRUE(ready && ready->first == kReady) << "the child never knew both peers";

  ::kill(c.pid, SIGSTOP);
  // The pause itself is the scenario: longer than the stale limit, as a suspended machine's.
  std::this_thread::sleep_for(heal_config().stale_peer_timeout + 500ms);
  // Nothing can come from a stopped process: what is in the pipe came before the pause.
  while (auto ack = c.next(0ms)) EXPECT_NE(ack->first, kDropped);
  ::kill(c.pid, SIGCONT);

  // Its first passes after the pause come before any answer to them: none may drop a peer.
  std::optional<std::pair<uint32_t, uint32_t>> ack;
  while ((ack = c.next(kPatience)) && ack->first != kAnsweredSinceResume) {
    EXPECT_NE(ack->first, kDropped) << "the resumed node dropped a peer";
  }
  ASSERT_TRUE(ack) << "the peers never answered the resumed node";
  remove_scratch(root);
}

TEST(ClusterHeal, DeadEntriesOfAPeerFileAreTriedButNeverSpread) {
  const fs::path root = testing::scratch_dir("heal_dead");
  Member a = start_member(std::nullopt, heal_config());
  Member b = start_member(a.addr(), heal_config());
  ASSERT_TRUE(eventually([&] { return a.node->peer_list().size() == 1; }));
  // Two live peers and 62 retired ones: ports that take connections and never answer (held for the
  // test, so that no other node of a parallel run takes one over).
  std::vector<persistence::StoredPeerAddr> file{{a.node->node_id().text(), net::socket_addr_text(a.addr())},
                                                {b.node->node_id().text(), net::socket_addr_text(b.addr())}};
  std::vector<net::NodeId> dead;
  std::vector<Tcp::acceptor> retired;
  for (int i = 0; i < 62; ++i) {
    retired.emplace_back(runtime::executor(), *net::parse_socket_addr("127.0.0.1:0"));
    dead.push_back(net::NodeId::random());
    file.push_back({dead.back().text(), net::socket_addr_text(retired.back().local_endpoint())});
  }
  DirMember c{root / "c", heal_config(), {}};
  fs::create_directories(c.dir);
  ASSERT_TRUE(persistence::store_peer_addrs(c.dir, file).ok());
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(eventually([&] {
    return knows(*c.m.node, a.node->node_id(), net::PeerStatus::kHealthy) &&
           knows(*c.m.node, b.node->node_id(), net::PeerStatus::kHealthy) &&
           a.node->membership().knows(c.m.node->node_id()) && b.node->membership().knows(c.m.node->node_id());
  }));
  // c's gossip has reached both (they know c from it): no dead entry came with it.
  EXPECT_EQ(c.m.node->peer_list().size(), 2u);
  EXPECT_EQ(a.node->peer_list().size(), 2u);
  EXPECT_EQ(b.node->peer_list().size(), 2u);
  for (const auto& id : dead) EXPECT_TRUE(c.m.node->membership().remembers(id));
  // A new node's join is taken, and it learns only the live nodes.
  Member d = start_member(c.m.addr(), heal_config());
  ASSERT_TRUE(d.node);
  const Member* nodes[] = {&a, &b, &c.m, &d};
  EXPECT_TRUE(eventually([&] {
    return std::all_of(std::begin(nodes), std::end(nodes),
                       [](const Member* m) { return m->node->peer_list().size() == 3; });
  }));
  c.stop();
  remove_scratch(root);
}

}  // namespace
}  // namespace vessik
