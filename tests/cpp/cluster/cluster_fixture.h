// Helpers of the cluster tests: nodes in this process on loopback with millisecond periods,
// polling waits with deadlines, and raw connections for hostile peers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "cluster/cluster_node.h"
#include "core/vessik.h"
#include "held_port.h"
#include "network/framing.h"
#include "runtime/run_sync.h"
#include "support/test_support.h"
#include "types/log.h"

namespace vessik::cluster_test {

using namespace std::chrono_literals;
using net::Tcp;

// Sanitizer builds run several times slower: the time-outs that bound a test's exchanges grow with
// them, so that a slow build is not mistaken for a peer that stopped answering.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

// Warnings of the cluster target, collected while the object lives.
struct Warnings {
  std::mutex mu;
  std::vector<std::string> seen;
  Warnings() {
    log::set_sink(
        [this](log::Target target, log::Level level, std::string_view message, const std::vector<log::Field>&) {
          if (target != log::Target::kCluster || level < log::Level::kWarn) return;
          std::lock_guard lock(mu);
          seen.emplace_back(message);
        },
        log::Level::kWarn);
  }
  ~Warnings() { log::set_sink({}, log::Level::kOff); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Warnings that contain `part`.
  size_t count(const std::string& part) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& w : seen) n += w.find(part) != std::string::npos;
    return n;
  }
};

// Cluster events at INFO (or `least`) and above, collected while the object lives.
struct ClusterLog {
  std::mutex mu;
  std::vector<std::pair<log::Level, std::string>> seen;
  explicit ClusterLog(log::Level least = log::Level::kInfo) {
    log::set_sink(
        [this, least](log::Target target, log::Level level, std::string_view message, const std::vector<log::Field>&) {
          if (target != log::Target::kCluster || level < least) return;
          std::lock_guard lock(mu);
          seen.emplace_back(level, message);
        },
        least);
  }
  ~ClusterLog() { log::set_sink({}, log::Level::kOff); }
  // The messages at `level` that begin with `prefix`.
  std::vector<std::string> lines(log::Level level, const std::string& prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [l, m] : seen) {
      if (l == level && m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  // The messages at `level` that contain `part`.
  size_t count(log::Level level, const std::string& part) {
    std::lock_guard lock(mu);
    return std::count_if(seen.begin(), seen.end(),
                         [&](const auto& e) { return e.first == level && e.second.find(part) != std::string::npos; });
  }
  std::vector<std::string> warnings_naming(const std::string& who) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [l, m] : seen) {
      if (l == log::Level::kWarn && m.find(who) != std::string::npos) out.push_back(m);
    }
    return out;
  }
};

inline ClusterConfig fast_config() {
  ClusterConfig c;
  c.bind_addr = *net::parse_socket_addr("127.0.0.1:0");
  c.health_check_interval = 20ms;
  c.gossip_interval = 20ms;
  c.anti_entropy_interval = 50ms;
  c.ack_timeout = 1s * kSlowdown;
  c.replication_timeout = 1s * kSlowdown;
  c.gossip_timeout = 1s * kSlowdown;
  c.anti_entropy_timeout = 2s * kSlowdown;
  c.read_timeout = 2s * kSlowdown;
  c.join_timeout = 2s * kSlowdown;
  c.retry_backoff = 10ms;
  return c;
}

// A node whose periodic loops tick once at start and then not within a test: for tests of what
// writes and stray clients do, which periodic checks racing their own short deadlines on a busy
// machine would only blur (a check over its deadline drops its connection and opens another).
inline ClusterConfig without_periodic_traffic(ClusterConfig c = fast_config()) {
  c.health_check_interval = std::chrono::hours(1);
  c.gossip_interval = std::chrono::hours(1);
  c.anti_entropy_interval = std::chrono::hours(1);
  return c;
}

// The deadline of a wait for something the node does by itself: generous, since it only bounds a
// failing test; a passing one ends as soon as the condition holds.
inline constexpr std::chrono::milliseconds kPatience = 30s * kSlowdown;

template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  return testing::holds_within(std::move(pred), limit);
}

inline VessikConfig quiet() {
  VessikConfig config;
  config.background_enabled = false;
  return config;
}

struct Member {
  std::shared_ptr<Vessik> db;
  std::shared_ptr<ClusterNode> node;
  net::SocketAddr addr() const { return node->bound_address(); }
};

inline Member start_member(std::optional<net::SocketAddr> join = std::nullopt, ClusterConfig config = fast_config()) {
  config.join_addr = join;
  Member m;
  m.db = runtime::run_sync(Vessik::open_in_memory(quiet()));
  auto started = runtime::run_sync(m.db->start_cluster_node(config));
  EXPECT_TRUE(started.ok()) << (started ? "" : started.error().display());
  m.node = *started;
  return m;
}

// A node over a directory, started (again) on its directory and port. The port is held for it from
// its first start on: while the node is down, no other test's node can take it and answer there.
struct DirMember {
  std::filesystem::path dir;
  ClusterConfig config;
  Member m;
  std::shared_ptr<HeldPort> port = nullptr;

  // Where the node starts from now on: a port held for it.
  void hold_port() {
    port = std::make_shared<HeldPort>(HeldPort::For::kRestarts);
    config.bind_addr = port->addr(config.bind_addr.address().to_string());
  }
  // The same for a node that a child process starts in `dir` first: it binds where DIR/bind says
  // (child_bind_addr).
  void hold_port_for_child() {
    hold_port();
    std::filesystem::create_directories(dir);
    testing::write_file(dir / "bind", net::socket_addr_text(config.bind_addr));
  }

  // False, with the failure recorded, when no start succeeded within the patience: a caller asserts
  // it, so that a test ends there instead of going on without a node.
  [[nodiscard]] bool start(std::optional<net::SocketAddr> join = std::nullopt) {
    config.join_addr = join;
    if (!port && config.bind_addr.port() == 0 && config.bind_addr.address().is_v4()) hold_port();
    // A previous run's listener and lock file are let go by tasks of their own: retried until free.
    std::string last;
    const bool started = eventually([&] {
      auto db = runtime::run_sync(Vessik::open_with_persistence(dir.string(), quiet()));
      if (!db) {
        last = db.error().display();
        return false;
      }
      auto node = runtime::run_sync((*db)->start_cluster_node(config));
      if (!node) {
        last = node.error().display();
        return false;
      }
      m = Member{*db, *node};
      return true;
    });
    EXPECT_TRUE(started) << last;
    return started;
  }
  void stop() {
    runtime::run_sync(m.node->stop());
    m = Member{};
  }
};

// Where a node that a child process starts in `dir` binds: the port the test holds for it
// (DirMember::hold_port_for_child), else `config`'s.
inline net::SocketAddr child_bind_addr(const std::filesystem::path& dir, const ClusterConfig& config) {
  const auto held = dir / "bind";
  if (!std::filesystem::exists(held)) return config.bind_addr;
  return net::parse_socket_addr(testing::read_file(held)).value_or(config.bind_addr);
}

// `seed` starts and `others` join it; true once each of them lists all the others as peers.
[[nodiscard]] inline bool start_joined(DirMember& seed, const std::vector<DirMember*>& others) {
  if (!seed.start()) return false;
  for (DirMember* m : others) {
    if (!m->start(seed.m.addr())) return false;
  }
  return eventually([&] {
    if (seed.m.node->peer_list().size() != others.size()) return false;
    for (const DirMember* m : others) {
      if (m->m.node->peer_list().size() != others.size()) return false;
    }
    return true;
  });
}

inline std::optional<Json> value_of(const Member& m, const std::string& key, const std::string& ns = "ns") {
  auto found = runtime::run_sync(m.db->lookup_tiered(ns, key));
  if (!found) return std::nullopt;
  return *found->value;
}

inline void put(const Member& m, const std::string& key, Json value) {
  ASSERT_TRUE(runtime::run_sync(m.db->put_value("ns", key, std::move(value))).ok());
}

inline bool knows(const ClusterNode& node, const net::NodeId& id, net::PeerStatus status) {
  for (const auto& p : node.peer_list()) {
    if (p.node_id == id && p.status == status) return true;
  }
  return false;
}

// Nodes over bare stores, for what only the store can show (tombstones).
struct StoreMember {
  std::shared_ptr<CausalStorage> storage;
  std::shared_ptr<ClusterNode> node;
  // This member as a healthy peer, for a pass run with it at once.
  net::PeerInfo info() const {
    const Timestamp now = Timestamp::now();
    return net::PeerInfo{node->node_id(), node->bound_address(), now, now, net::PeerStatus::kHealthy};
  }
};

inline StoreMember start_store_member(std::optional<net::SocketAddr> join = std::nullopt,
                                      ClusterConfig config = fast_config()) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  StoreMember m{std::make_shared<CausalStorage>(engine), nullptr};
  config.join_addr = join;
  m.node = std::make_shared<ClusterNode>(m.storage, engine, config);
  auto started = runtime::run_sync(m.node->start());
  EXPECT_TRUE(started.ok()) << (started ? "" : started.error().display());
  return m;
}

// A member whose replicated writes go through a test's own store `Replicas` (made over the member's
// storage), and whose own anti-entropy passes end at once: what it lacks comes only from the
// writers' sends and passes, which the writers count (a pass of its own at start could otherwise
// take some of the writes first).
template <typename Replicas>
StoreMember start_replica_member(net::SocketAddr join, std::shared_ptr<Replicas>& replicas) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  StoreMember m{std::make_shared<CausalStorage>(engine), nullptr};
  replicas = std::make_shared<Replicas>(m.storage);
  ClusterConfig config = without_periodic_traffic();
  config.anti_entropy_timeout = net::Duration::zero();
  config.join_addr = join;
  m.node = std::make_shared<ClusterNode>(m.storage, engine, config);
  m.node->set_replica_store(replicas);
  auto started = runtime::run_sync(m.node->start());
  EXPECT_TRUE(started.ok()) << (started ? "" : started.error().display());
  return m;
}

inline asio::awaitable<Tcp::socket> raw_connect(net::SocketAddr addr) {
  auto c = co_await net::connect_to_peer(addr);
  co_return std::move(*c);
}

// True when the node closes the connection (reads end) within `limit`.
inline bool closed_within(Tcp::socket& socket, std::chrono::milliseconds limit) {
  auto read_end = [](Tcp::socket& s) -> asio::awaitable<bool> {
    char byte;
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
    co_return static_cast<bool>(ec);
  };
  auto outcome = runtime::run_sync(net::within(limit, read_end(socket)));
  return outcome && *outcome;
}

inline bool answers_ping(net::SocketAddr addr) {
  auto exchange = [](net::SocketAddr addr) -> asio::awaitable<bool> {
    auto c = co_await net::connect_to_peer(addr);
    if (!c) co_return false;
    net::Message ping = net::Ping{net::NodeId::random()};
    auto reply = co_await net::send_request(*c, std::move(ping));
    co_return reply&& std::holds_alternative<net::Pong>(*reply);
  };
  auto outcome = runtime::run_sync(net::within(kPatience, exchange(addr)));
  return outcome && *outcome;
}

// True when the node has closed the connection (an end of stream or a reset is waiting); never waits.
inline bool closed_now(Tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

inline void write_raw(Tcp::socket& socket, std::string bytes) {
  auto [ec, n] =
      runtime::run_sync([](Tcp::socket& s, std::string b) -> asio::awaitable<std::tuple<asio::error_code, size_t>> {
        co_return co_await asio::async_write(s, asio::buffer(b), asio::experimental::as_tuple(asio::use_awaitable));
      }(socket, std::move(bytes)));
  ASSERT_FALSE(ec) << ec.message();
}

}  // namespace vessik::cluster_test
