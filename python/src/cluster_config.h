// What a `ClusterConfig` instance holds: the two addresses chosen from Python.
#pragma once

#include <optional>

#include "socket_address.h"

namespace vessik::py {

struct ClusterConfigContent {
  // Loopback by default: the port serves unauthenticated reads and writes.
  SocketAddress bind_addr{"127.0.0.1", false, 7878};
  std::optional<SocketAddress> join_addr;
};

}  // namespace vessik::py
