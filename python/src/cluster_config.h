// What a `ClusterConfig` instance holds: the two addresses chosen from Python.
#pragma once

#include <optional>

#include "socket_address.h"

namespace vessik::py {

struct ClusterConfigContent {
  SocketAddress bind_addr{"0.0.0.0", false, 7878};
  std::optional<SocketAddress> join_addr;
};

}  // namespace vessik::py
