// ConnectionSlots: which accepted connections the node serves. A connection is anonymous until
// one of its frames comes from a known peer. Anonymous connections are capped per source address
// and together, which keeps `reserved` slots that only peers' connections can hold; a new
// connection over an anonymous cap cuts off the oldest anonymous one (of its source, or at all)
// instead of being refused, so idle clients on a peer's own address cannot lock the peer out:
// its connection names itself with its first frame and is then out of reach.
// A stopping node closes them all: from then on nothing is admitted, and `drained` fires once the
// last connection's task has released it.
// Lock: mu_ (the table only). A registered descriptor stays open until its connection is
// released, so cutting it off never touches a reused descriptor.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

#include <asio/ip/address.hpp>

#include "runtime/shutdown_signal.h"
#include "types/thread_annotations.h"

namespace vessik {

class ConnectionSlots {
 public:
  ConnectionSlots(size_t total, size_t reserved, size_t per_source)
      : total_(std::max<size_t>(total, 1)),
        reserved_(std::min(reserved, total_ - 1)),
        per_source_(std::max<size_t>(per_source, 1)) {}

  // Registers a new anonymous connection on descriptor `fd`; its ticket, or 0 when every slot is
  // held by peers. May cut off an older anonymous connection to make room.
  uint64_t admit(const asio::ip::address& source, int fd);
  // The connection turned out to be a peer's: it leaves the anonymous caps.
  void promote(uint64_t ticket);
  void release(uint64_t ticket);
  // Connections registered and not cut off.
  size_t open() const;
  // Cuts off every connection and admits none from now on.
  void close_all();
  // False once close_all ran: a frame read after that is not handled.
  bool serving() const { return !closed_.load(); }
  // Fires once close_all ran and every connection has been released.
  runtime::ShutdownReceiver drained() const { return drained_.subscribe(); }

 private:
  struct Connection {
    asio::ip::address source;
    int fd;
    bool peer = false;
    bool cut = false;  // shut down, waiting for its task to release it
  };
  // The oldest live anonymous connection (of `source` when given); end() when none.
  std::map<uint64_t, Connection>::iterator oldest_anonymous(const asio::ip::address* source) REQUIRES(mu_);
  void cut_off(Connection& c) REQUIRES(mu_);

  const size_t total_, reserved_, per_source_;
  mutable Mutex mu_;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Connection> open_ GUARDED_BY(mu_);  // by ticket, so in admission order
  std::atomic<bool> closed_{false};                      // set under mu_
  runtime::ShutdownSender drained_;
};

}  // namespace vessik
