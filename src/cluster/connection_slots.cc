/*
 * Admits each accepted connection under an increasing ticket. When an anonymous cap is reached, it
 * cuts off the oldest anonymous connection instead of refusing the new one. Cut connections keep
 * their table entry and descriptor until their task calls release. Once closed, whichever of
 * close_all or the last release empties the table sends drained, outside the lock.
 */
#include "cluster/connection_slots.h"

#include <sys/socket.h>

namespace vessik {

std::map<uint64_t, ConnectionSlots::Connection>::iterator ConnectionSlots::oldest_anonymous(
    const asio::ip::address* source) {
  return std::find_if(open_.begin(), open_.end(), [&](const auto& entry) {
    const Connection& c = entry.second;
    return !c.peer && !c.cut && (!source || c.source == *source);
  });
}

void ConnectionSlots::cut_off(Connection& c) {
  // The pending read then ends as if the client had closed; the task releases the ticket.
  ::shutdown(c.fd, SHUT_RDWR);
  c.cut = true;
}

uint64_t ConnectionSlots::admit(const asio::ip::address& source, int fd) {
  MutexLock lock(mu_);
  if (closed_.load()) return 0;
  size_t live = 0, anonymous = 0, mine = 0;
  for (const auto& [ticket, c] : open_) {
    // Cut connections await release and count toward no cap.
    if (c.cut) continue;
    ++live;
    if (c.peer) continue;
    ++anonymous;
    mine += c.source == source;
  }
  // Since per_source_ is at least 1, mine is nonzero here, so an anonymous connection from this
  // source exists to cut.
  if (mine >= per_source_) {
    cut_off(oldest_anonymous(&source)->second);
  } else if (anonymous >= total_ - reserved_ || live >= total_) {
    auto oldest = oldest_anonymous(nullptr);
    if (oldest == open_.end()) return 0;  // every slot is a peer's
    cut_off(oldest->second);
  }
  const uint64_t ticket = next_ticket_++;
  open_.emplace(ticket, Connection{source, fd});
  return ticket;
}

void ConnectionSlots::promote(uint64_t ticket) {
  MutexLock lock(mu_);
  auto it = open_.find(ticket);
  if (it != open_.end()) it->second.peer = true;
}

void ConnectionSlots::release(uint64_t ticket) {
  {
    MutexLock lock(mu_);
    open_.erase(ticket);
    if (!closed_.load() || !open_.empty()) return;
  }
  drained_.send(true);
}

void ConnectionSlots::close_all() {
  {
    MutexLock lock(mu_);
    closed_.store(true);
    for (auto& [ticket, c] : open_) {
      if (!c.cut) cut_off(c);
    }
    if (!open_.empty()) return;
  }
  drained_.send(true);
}

size_t ConnectionSlots::open() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(open_.begin(), open_.end(), [](const auto& e) { return !e.second.cut; }));
}

}  // namespace vessik
