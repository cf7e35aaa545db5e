// Numeric socket addresses as Python callers write them: "127.0.0.1:9000" or "[::1]:9000"; no
// host names, no blanks, the port mandatory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessik::py {

struct SocketAddress {
  std::string ip;  // the address in its standard text form, without brackets
  bool v6 = false;
  uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;
};

// The address, or none when the text is not a numeric socket address.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Why `text` was refused, repeating it (bounded, control characters escaped) so that a caller
// sees which of its addresses is wrong, and that "localhost:7001" fails for being a name.
std::string bad_socket_address(std::string_view text);

}  // namespace vessik::py
