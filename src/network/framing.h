// The transport of the cluster protocol: one Message per frame (a 4-byte big-endian body length,
// then the body), peer connections, request/reply exchanges and the accept-or-stop wait.
// The framing keeps nothing between calls. A received body's buffer grows as its bytes arrive, so
// an announced length costs nothing until the peer actually sends that much. Deadlines are the
// callers' business (`within`); after any failure mid-frame the connection is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "network/message.h"
#include "runtime/shutdown_signal.h"

namespace vessik::net {

using Tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;

// The largest body sent or accepted, inclusive.
inline constexpr uint32_t kMaxMessageSize = 16'777'216;

// Frame bytes: `body` with its length prefix, as send_message writes them (tests and tools).
std::string frame_bytes(std::string_view body);

asio::awaitable<Result<Unit>> send_message(Tcp::socket& socket, const Message& message);
asio::awaitable<Result<Message>> receive_message(Tcp::socket& socket);
asio::awaitable<Result<Tcp::socket>> connect_to_peer(SocketAddr address);
// send_message, then receive_message on the same connection.
asio::awaitable<Result<Message>> send_request(Tcp::socket& socket, Message request);

struct Stopped {};
struct Accepted {
  Tcp::socket socket;
  SocketAddr remote;
};
using AcceptResult = std::variant<Stopped, Accepted, DatabaseError>;
asio::awaitable<AcceptResult> accept_or_shutdown(Tcp::acceptor& listener, runtime::ShutdownReceiver& stop);

// Runs `op` for at most `limit`; none when the time ran out first (the operation is then
// cancelled, and a connection it was using must be dropped).
template <class T>
asio::awaitable<std::optional<T>> within(Duration limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// The deadline's error, as the exchanges report it: "Timed out after {ms} ms".
DatabaseError timed_out(Duration limit);

}  // namespace vessik::net
