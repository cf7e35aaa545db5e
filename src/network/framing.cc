#include "network/framing.h"

#include <algorithm>
#include <array>

#include "runtime/runtime.h"

namespace vessik::net {

namespace {

constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
// Read step of a body: the buffer grows by at most this much per read.
constexpr size_t kReadChunk = 64 * 1024;

std::string io_error_text(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

std::array<unsigned char, 4> length_prefix(size_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
          static_cast<unsigned char>(n)};
}

}  // namespace

std::string frame_bytes(std::string_view body) {
  auto prefix = length_prefix(body.size());
  std::string out(reinterpret_cast<const char*>(prefix.data()), 4);
  out += body;
  return out;
}

DatabaseError message_too_large(uint64_t n) {
  return DatabaseError::storage("Message too large: " + std::to_string(n) +
                                " bytes (max: " + std::to_string(kMaxMessageSize) + ")");
}

DatabaseError timed_out(Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return DatabaseError::storage("Timed out after " + std::to_string(ms) + " ms");
}

asio::awaitable<Result<Unit>> send_message(Tcp::socket& socket, const Message& message) {
  auto encoded = encode_message(message);
  if (!encoded) co_return fail(encoded.error());
  co_return co_await send_frame(socket, *encoded);
}

asio::awaitable<Result<Unit>> send_frame(Tcp::socket& socket, std::string_view body) {
  if (body.size() > kMaxMessageSize) co_return fail(message_too_large(body.size()));
  const auto prefix = length_prefix(body.size());
  // One write for both: a prefix sent alone waits for the peer's delayed acknowledgement before
  // the body may follow (tens of milliseconds per small frame of a request/reply exchange).
  const std::array<asio::const_buffer, 2> frame{asio::buffer(prefix), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(socket, frame, kTupled);
  if (ec && n < prefix.size())
    co_return fail(DatabaseError::storage("Failed to write message length: " + ec.message()));
  if (ec) co_return fail(DatabaseError::storage("Failed to write message body: " + ec.message()));
  co_return Unit{};
}

asio::awaitable<Result<Message>> receive_message(Tcp::socket& socket) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), kTupled);
  if (ec) co_return fail(DatabaseError::storage("Failed to read message length: " + io_error_text(ec)));
  const uint32_t length = uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 | uint32_t{prefix[2]} << 8 | prefix[3];
  if (length > kMaxMessageSize) co_return fail(message_too_large(length));

  // Grown as bytes arrive: a peer that announces 16 MiB and sends nothing costs nothing.
  std::string body;
  while (body.size() < length) {
    const size_t have = body.size();
    const size_t step = std::min<size_t>(kReadChunk, length - have);
    body.resize(have + step);
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(body.data() + have, step), kTupled);
    body.resize(have + n);
    if (ec) co_return fail(DatabaseError::storage("Failed to read message body: " + io_error_text(ec)));
  }
  co_return decode_message(body);
}

asio::awaitable<Result<Tcp::socket>> connect_to_peer(SocketAddr address) {
  Tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(address, kTupled);
  if (ec) {
    co_return fail(DatabaseError::storage("Failed to connect to " + socket_addr_text(address) + ": " + ec.message()));
  }
  // A connect to a loopback port nothing listens on can be given that very port as its own and
  // meet itself: every frame it sends comes back, and it holds the port against the node that
  // would listen there. That is no connection to anyone.
  asio::error_code local_ec, remote_ec;
  const auto local = socket.local_endpoint(local_ec);
  const auto remote = socket.remote_endpoint(remote_ec);
  if (!local_ec && !remote_ec && local == remote) {
    asio::error_code ignored;
    socket.close(ignored);
    co_return fail(DatabaseError::storage("Failed to connect to " + socket_addr_text(address) +
                                          ": the connection met itself (nothing listens there)"));
  }
  co_return std::move(socket);
}

asio::awaitable<Result<Message>> send_request(Tcp::socket& socket, Message request) {
  auto sent = co_await send_message(socket, request);
  if (!sent) co_return fail(sent.error());
  co_return co_await receive_message(socket);
}

namespace {

// On a strand: the stop signal's handler cancels the pending accept, and the accept's completion
// cancels the pending stop wait, one at a time.
asio::awaitable<AcceptResult> accept_on_strand(Tcp::acceptor& listener, runtime::ShutdownReceiver& stop) {
  struct Signals {
    asio::cancellation_signal accept, wait;
    bool accepted = false;  // the accept completed: its slot may no longer be used
  };
  auto signals = std::make_shared<Signals>();
  auto executor = co_await asio::this_coro::executor;
  stop.async_wait(
      asio::bind_cancellation_slot(signals->wait.slot(), asio::bind_executor(executor, [signals](std::error_code ec) {
                                     if (!ec && !signals->accepted)
                                       signals->accept.emit(asio::cancellation_type::terminal);
                                   })));
  auto [ec, socket] = co_await listener.async_accept(
      asio::bind_cancellation_slot(signals->accept.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  signals->accepted = true;
  signals->wait.emit(asio::cancellation_type::terminal);
  if (stop.is_shutdown()) co_return Stopped{};
  if (ec) co_return DatabaseError::storage("Failed to accept connection: " + ec.message());
  asio::error_code peer_ec;
  SocketAddr remote = socket.remote_endpoint(peer_ec);
  if (peer_ec) co_return DatabaseError::storage("Failed to accept connection: " + peer_ec.message());
  co_return Accepted{std::move(socket), remote};
}

}  // namespace

asio::awaitable<AcceptResult> accept_or_shutdown(Tcp::acceptor& listener, runtime::ShutdownReceiver& stop) {
  if (stop.is_shutdown()) co_return Stopped{};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, accept_on_strand(listener, stop), asio::use_awaitable);
}

}  // namespace vessik::net
