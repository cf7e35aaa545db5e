#include "socket_address.h"

#include <arpa/inet.h>

namespace vessik::py {
namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The standard text of an address of `family`, or none when `s` is not one.
std::optional<std::string> canonical_ip(int family, std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(s);
  unsigned char raw[16];
  if (inet_pton(family, text.c_str(), raw) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, raw, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::string SocketAddress::to_string() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = canonical_ip(out.v6 ? AF_INET6 : AF_INET, host);
  auto p = parse_port(port);
  if (!ip || !p) return std::nullopt;
  out.ip = std::move(*ip);
  out.port = *p;
  return out;
}

}  // namespace vessik::py
