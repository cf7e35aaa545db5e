// A cluster node on loopback over an in-memory store, for the anti-entropy benchmarks: only the
// passes a benchmark runs take place, and none of them is cut short by a timeout.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cluster/cluster_node.h"
#include "runtime/run_sync.h"

namespace vessik::bench {

struct Member {
  std::shared_ptr<CausalStorage> storage;
  std::shared_ptr<ClusterNode> node;
};

inline Member start_member() {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  Member m{std::make_shared<CausalStorage>(engine), nullptr};
  ClusterConfig config;
  config.bind_addr = *net::parse_socket_addr("127.0.0.1:0");
  config.anti_entropy_interval = std::chrono::hours(24);  // only the measured passes run
  config.anti_entropy_timeout = std::chrono::minutes(10);
  config.read_timeout = std::chrono::minutes(10);
  m.node = std::make_shared<ClusterNode>(m.storage, engine, config);
  auto started = runtime::run_sync(m.node->start());
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
    std::exit(1);
  }
  return m;
}

}  // namespace vessik::bench
