// The transport of the cluster protocol: one Message per frame (a 4-byte big-endian body length,
// then the body), peer connections, request/reply exchanges and the accept-or-stop wait.
// The framing keeps nothing between calls. A received body's buffer grows as its bytes arrive, so
// an announced length costs nothing until the peer actually sends that much. Deadlines are the
// callers' business (`within`); after any failure mid-frame the connection is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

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
// send_message with the body already encoded (one encoding for many peers, or a body built in parts).
asio::awaitable<Result<Unit>> send_frame(Tcp::socket& socket, std::string_view body);
// The sender's refusal of a body above kMaxMessageSize: "Message too large: {n} bytes (max: ...)".
DatabaseError message_too_large(uint64_t n);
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

namespace detail {

// What a deadline's timer shares with the operation it may cancel; outlives both.
struct Deadline {
  asio::cancellation_signal signal;
  bool expired = false;
  bool done = false;  // set once the operation completed; a timer run after that must not emit
};

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs on a strand: the timer's handler (which cancels the operation) and every completion inside
// the operation run one at a time on it.
template <class T>
asio::awaitable<std::optional<T>> run_with_deadline(Duration limit, asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(executor, limit);
  timer.async_wait([deadline](asio::error_code ec) {
    if (ec || deadline->done) return;
    deadline->expired = true;
    deadline->signal.emit(asio::cancellation_type::terminal);
  });
  auto [error, value] = co_await asio::co_spawn(
      executor, as_optional(std::move(op)),
      asio::bind_cancellation_slot(deadline->signal.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  deadline->done = true;
  timer.cancel();
  if (deadline->expired) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

}  // namespace detail

// Runs `op` for at most `limit`; none when the time ran out first (the operation is then
// cancelled, and a connection it was using must be dropped). The operation runs on a strand of its
// own, so the cancellation never runs beside one of its completions.
template <class T>
asio::awaitable<std::optional<T>> within(Duration limit, asio::awaitable<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::run_with_deadline(limit, std::move(op)), asio::use_awaitable);
}

// The deadline's error, as the exchanges report it: "Timed out after {ms} ms".
DatabaseError timed_out(Duration limit);

}  // namespace vessik::net
