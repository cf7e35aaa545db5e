/*
 * Keeps idle peer connections in per-address lists under mu_ and runs one request and reply over
 * them. take and give move sockets out of and into the pool, and close_idle drops those past the
 * idle limit. exchange holds its connection for a whole frame and reply, and gives it back only on
 * success, so any failure drops the socket with it. Sockets judged expired go into a local vector
 * and close when it is destroyed, after the lock is released.
 */
#include "cluster/peer_links.h"

#include <algorithm>
#include <iterator>

namespace vessik {

using net::SocketAddr;
using net::Tcp;

std::optional<Tcp::socket> PeerLinks::take(const SocketAddr& address) {
  std::vector<Idle> expired;  // closed after the lock is released
  std::optional<Tcp::socket> out;
  {
    MutexLock lock(mu_);
    auto it = idle_.find(net::socket_addr_text(address));
    if (it == idle_.end()) return std::nullopt;
    // With a 30 s limit, a socket given back at t=0 is expired for a take at t=40: oldest is t=10,
    // and 0 is not later.
    const auto oldest = Clock::now() - idle_limit_;
    auto& list = it->second;
    // Taken newest first from the back. Stale ones met on the way are set aside, and the loop
    // stops at the first fresh one, leaving older entries for close_idle.
    while (!list.empty() && !out) {
      Idle last = std::move(list.back());
      list.pop_back();
      if (last.since > oldest) {
        out.emplace(std::move(last.socket));
      } else {
        expired.push_back(std::move(last));
      }
    }
    if (list.empty()) idle_.erase(it);
  }
  return out;
}

void PeerLinks::give(const SocketAddr& address, Tcp::socket socket) {
  MutexLock lock(mu_);
  auto& list = idle_[net::socket_addr_text(address)];
  if (list.size() >= per_peer_) return;  // the socket closes here
  list.push_back({std::move(socket), Clock::now()});
}

void PeerLinks::close_idle() {
  std::vector<Idle> expired;
  {
    MutexLock lock(mu_);
    const auto oldest = Clock::now() - idle_limit_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      // Oldest first: a list is in the order its connections were given back.
      auto keep = std::find_if(list.begin(), list.end(), [&](const Idle& i) { return i.since > oldest; });
      std::move(list.begin(), keep, std::back_inserter(expired));
      list.erase(list.begin(), keep);
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
}

asio::awaitable<ExchangeResult> exchange(PeerLinks& links, SocketAddr address, const std::string& body, bool reply,
                                         net::Duration send_limit, net::Duration reply_limit) {
  // A kept connection may have been closed by the peer since its last use; that shows only once it
  // is written to or read from, and then the exchange runs once more on a new connection.
  for (int round = 0;; ++round) {
    // Only the first round reuses a pooled connection, so a reused one that fails leads to at most
    // one more round, on a new connection.
    std::optional<Tcp::socket> kept = round == 0 ? links.take(address) : std::nullopt;
    const bool reused = kept.has_value();
    if (!kept) {
      auto connected = co_await net::within(send_limit, net::connect_to_peer(address));
      if (!connected) co_return ExchangeFailure{ExchangeFailure::kConnect, net::timed_out(send_limit)};
      if (!*connected) co_return ExchangeFailure{ExchangeFailure::kConnect, connected->error()};
      kept.emplace(std::move(**connected));
      links.count_opened();
    }
    Tcp::socket& socket = *kept;
    auto sent = co_await net::within(send_limit, net::send_frame(socket, body));
    // Time-outs are never retried, even on a reused connection. Only an error that send or receive
    // reports is retried.
    if (!sent) co_return ExchangeFailure{ExchangeFailure::kSend, net::timed_out(send_limit)};
    if (!*sent) {
      if (reused) continue;
      co_return ExchangeFailure{ExchangeFailure::kSend, sent->error()};
    }
    if (!reply) {
      links.give(address, std::move(socket));
      co_return std::optional<net::Message>();
    }
    auto received = co_await net::within(reply_limit, net::receive_message(socket));
    if (!received) co_return ExchangeFailure{ExchangeFailure::kTimeout, net::timed_out(reply_limit)};
    if (!*received) {
      if (reused) continue;
      co_return ExchangeFailure{ExchangeFailure::kReceive, received->error()};
    }
    links.give(address, std::move(socket));
    co_return std::optional<net::Message>(std::move(**received));
  }
}

}  // namespace vessik
