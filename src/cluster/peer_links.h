// PeerLinks: connections to peers kept open between exchanges, so that successive writes, checks
// and gossip to one peer share one TCP connection instead of opening one each (and leaving one
// socket in TIME_WAIT per write). A connection sits in the pool only while idle: an exchange takes
// it out and gives it back only after a complete exchange, so a connection mid-frame is never
// reused. Lock: mu_, short and never held across I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "network/framing.h"
#include "types/thread_annotations.h"

namespace vessik {

class PeerLinks {
 public:
  // At most `per_peer` idle connections are kept per address; one idle longer than `idle_limit`
  // is closed (before the serving side's own idle limit closes it under a sender).
  PeerLinks(size_t per_peer, net::Duration idle_limit) : per_peer_(per_peer), idle_limit_(idle_limit) {}

  std::optional<net::Tcp::socket> take(const net::SocketAddr& address);
  void give(const net::SocketAddr& address, net::Tcp::socket socket);
  // Closes every connection idle longer than the limit.
  void close_idle();
  // Connections opened so far (tests and benchmarks count them).
  uint64_t opened() const { return opened_.load(); }
  void count_opened() { opened_.fetch_add(1); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    net::Tcp::socket socket;
    Clock::time_point since;
  };
  const size_t per_peer_;
  const net::Duration idle_limit_;
  Mutex mu_;
  std::unordered_map<std::string, std::vector<Idle>> idle_ GUARDED_BY(mu_);  // by address text
  std::atomic<uint64_t> opened_{0};
};

// Where an exchange failed; replication names each stage in its own log text.
struct ExchangeFailure {
  enum Stage { kConnect, kSend, kTimeout, kReceive } stage;
  DatabaseError error;
};
// The reply (none when no reply was asked for), or where the exchange failed.
using ExchangeResult = std::variant<std::optional<net::Message>, ExchangeFailure>;

// Sends one frame `body` to `address` over a kept connection, or a new one when none is idle or
// the kept one turns out to be closed; with `reply`, waits up to `reply_limit` for one reply frame.
// Connecting and sending have `send_limit`. A connection that failed or timed out is dropped.
asio::awaitable<ExchangeResult> exchange(PeerLinks& links, net::SocketAddr address, const std::string& body, bool reply,
                                         net::Duration send_limit, net::Duration reply_limit);

}  // namespace vessik
