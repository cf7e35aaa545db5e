// A port a test holds, bound on every IPv4 address and never listening, for as long as the object
// lives. Held for nobody, without address reuse: no other socket on the machine listens on it (nor
// takes it as a connection's own port), and a connection to it on any loopback address (127/8) is
// refused at once, as by a peer that is not there. Held for restarts, with address reuse: a node's
// listener (which reuses addresses) binds it beside this socket, while no socket that asks for any
// free port, and no connection, is given it; so a node killed or stopped there leaves the port to
// no one else until the test starts it there again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/message.h"

namespace vessik::cluster_test {

class HeldPort {
 public:
  enum class For { kNobody, kRestarts };

  explicit HeldPort(For use = For::kNobody) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (use == For::kRestarts) {
      const int one = 1;
      EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return port_; }
  // The port on `host`, a loopback address.
  net::SocketAddr addr(const std::string& host = "127.0.0.1") const {
    return *net::parse_socket_addr(host + ":" + std::to_string(port_));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vessik::cluster_test
