/*
 * Connects the Python-facing address type to the cluster's own address parser and builds the
 * refusal message for text that parser rejects.
 */
#include "socket_address.h"

#include "cluster/cluster_node.h"
#include "network/message.h"
#include "types/database_error.h"

namespace vessik::py {

// An IPv6 address is bracketed so its colons stay apart from the port: ip "::1", port 80 gives
// "[::1]:80".
std::string SocketAddress::to_string() const { return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port); }

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // One parser for the wire and for Python: the cluster's own.
  auto addr = net::parse_socket_addr(text);
  if (!addr) return std::nullopt;
  return SocketAddress{addr->address().to_string(), addr->address().is_v6(), addr->port()};
}

std::string bad_socket_address(std::string_view text) {
  return std::string(net::kBadSocketAddr) + ": '" + escape_peer_text(clip_for_message(text)) + "'";
}

}  // namespace vessik::py
