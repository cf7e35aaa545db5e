// A port a test holds where nothing answers, for what a peer that is not there shows: bound on
// every IPv4 address, never listening and without address reuse, so that no other socket on the
// machine listens on it (nor takes it as a connection's own port) while the object lives. A
// connection to it on any loopback address (127/8) is refused at once.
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
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
