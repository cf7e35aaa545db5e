/*
 * Runs the length-prefixed framing over real loopback TCP sockets. Each test builds a connected
 * client and server pair inside a coroutine that run_sync drives to completion. It writes raw
 * bytes or messages on one end and checks what receive_message, send_message, connect_to_peer or
 * accept_or_shutdown report. Refusals are matched on the leading text of the error's display, so
 * the wording is part of what is tested. Every receive is bounded by within, so a stall becomes a
 * failed case rather than a hung suite.
 */
#include "network/framing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "held_port.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"

namespace vessik::net {
namespace {

using namespace std::chrono_literals;

// A connected pair on loopback.
struct Pair {
  Tcp::socket client;
  Tcp::socket server;
};

// Binding port 0 lets the kernel choose a free port, read back through local_endpoint. The connect
// is awaited before the accept because the kernel completes the handshake into the listen backlog,
// where the accept then finds it.
asio::awaitable<Pair> make_pair() {
  Tcp::acceptor listener(co_await asio::this_coro::executor, *parse_socket_addr("127.0.0.1:0"));
  auto client = co_await connect_to_peer(listener.local_endpoint());
  auto server = co_await listener.async_accept(asio::use_awaitable);
  co_return Pair{std::move(*client), std::move(server)};
}

// Writes `bytes`, optionally closes the client, then receives one message on the server side.
Result<Message> receive_after(std::string bytes, bool close_after) {
  // bytes and close_after reach the coroutine as parameters, not captures, so the coroutine frame
  // holds its own copies after the lambda temporary is gone.
  return runtime::run_sync([](std::string bytes, bool close_after) -> asio::awaitable<Result<Message>> {
    Pair p = co_await make_pair();
    co_await asio::async_write(p.client, asio::buffer(bytes), asio::use_awaitable);
    // Closing after the write gives the server end of stream once the written bytes are consumed,
    // which is how the truncated cases end in early eof instead of waiting.
    if (close_after) p.client.close();
    // An empty result from within means five seconds passed; it becomes a storage error that no
    // expected text starts with.
    auto got = co_await within(5s, receive_message(p.server));
    if (!got) co_return fail(DatabaseError::storage("test deadline"));
    co_return std::move(*got);
  }(std::move(bytes), close_after));
}

// A success reads as "received", which matches no expected error prefix.
std::string error_text(const Result<Message>& r) { return r ? "received" : r.error().display(); }

TEST(Framing, ReceiveRefusals) {
  struct Case {
    std::string bytes;
    bool close;
    std::string error;
  };
  // A ping encoded once gives a valid body for the truncated and trailing-byte cases.
  const std::string ping = encode_message(Ping{NodeId::random()}).value();
  // The first four bytes are the length. The expected texts show 01 00 00 01 read as 16777217,
  // most significant byte first, and refused against the 16777216 limit. A zero length gives an
  // empty body, which the JSON parser refuses at column 0.
  const Case cases[] = {
      {std::string("\xff\xff\xff\xff", 4), false, "Storage error: Message too large: 4294967295 bytes (max: 16777216)"},
      {std::string("\x01\x00\x00\x01", 4), false, "Storage error: Message too large: 16777217 bytes (max: 16777216)"},
      {std::string(2, '\0'), true, "Storage error: Failed to read message length: early eof"},
      {frame_bytes(ping).substr(0, 10), true, "Storage error: Failed to read message body: early eof"},
      {std::string(4, '\0'), false, "Serialization error: EOF while parsing a value at line 1 column 0"},
      {frame_bytes(ping + "x"), false, "Serialization error: trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string got = error_text(receive_after(c.bytes, c.close));
    // rfind at position 0 checks that the error starts with the expected text; anything after it
    // is left unchecked.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
  }
  // Whitespace after the body is accepted, where the trailing x above is refused.
  EXPECT_TRUE(receive_after(frame_bytes(ping + " \n"), false).ok());
}

TEST(Framing, FramesBackToBackAndTheSizeLimitIsInclusive) {
  // The pair is shared so the spawned writer and this thread both keep the sockets alive,
  // whichever finishes last.
  auto p = std::make_shared<Pair>(runtime::run_sync(make_pair()));
  // {"Error":{"message":"..."}} is 24 bytes around the text.
  const std::string largest(kMaxMessageSize - 24, 'x');
  auto writer = [](std::shared_ptr<Pair> p, std::string largest) -> asio::awaitable<std::string> {
    const Message first = ErrorMessage{"first"}, big = ErrorMessage{largest}, too_big = ErrorMessage{largest + "y"},
                  pong = Pong{NodeId::random()};
    std::string outcome;
    if (!(co_await send_message(p->client, first)).ok()) outcome += "first failed;";
    if (!(co_await send_message(p->client, big)).ok()) outcome += "largest failed;";
    // The third receive must yield the pong, so this refusal must leave no bytes of the oversized
    // frame on the stream.
    auto refused = co_await send_message(p->client, too_big);
    outcome += refused.ok() ? "too big sent;" : refused.error().display();
    if (!(co_await send_message(p->client, pong)).ok()) outcome += "pong failed;";
    co_return outcome;
  };
  // The promise carries the writer's outcome back to this thread; shared_ptr keeps it alive inside
  // the detached coroutine.
  auto done = std::make_shared<std::promise<std::string>>();
  auto written = done->get_future();
  // The writer is spawned so it runs while this thread receives, because a send of about 16 MiB
  // can wait for the reader to drain the socket.
  runtime::spawn([](auto writer, std::shared_ptr<Pair> p, std::string largest,
                    std::shared_ptr<std::promise<std::string>> done) -> asio::awaitable<void> {
    done->set_value(co_await writer(p, largest));
  }(writer, p, largest, done));
  auto receive = [&] {
    auto got = runtime::run_sync(within(10s, receive_message(p->server)));
    return got ? std::move(*got) : Result<Message>(fail(DatabaseError::storage("test deadline")));
  };
  auto first = receive();
  auto second = receive();
  auto third = receive();
  // wait_for keeps get from blocking forever if the writer never finishes.
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(written.get(), "Storage error: Message too large: 16777217 bytes (max: 16777216)");
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(std::get<ErrorMessage>(*first).message, "first");
  EXPECT_EQ(std::get<ErrorMessage>(*second).message.size(), largest.size());
  EXPECT_TRUE(std::holds_alternative<Pong>(*third));
}

TEST(Framing, ConnectFailureNamesTheAddress) {
  // A port bound but not listening, so the connect is refused at once.
  const cluster_test::HeldPort nobody;
  const SocketAddr addr = nobody.addr();
  auto connected = runtime::run_sync(connect_to_peer(addr));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(
      connected.error().display().rfind("Storage error: Failed to connect to " + socket_addr_text(addr) + ": ", 0), 0u);
}

// A connect to a loopback port nothing listens on, inside the range the kernel picks source ports
// from, is now and then given that port as its own and meets itself: every frame it sends comes
// back, and it holds the port against the node that would listen there. No such connection is
// returned. The kernel takes connects' source ports of one parity, so the port tried is even.
TEST(Framing, AConnectThatMeetsItselfIsNoConnection) {
  std::ifstream range_file("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  // Skipped when the file cannot be read or the range is too narrow to hold the 1000-port offset
  // used below.
  if (!(range_file >> low >> high) || high <= low + 2000) GTEST_SKIP() << "no ephemeral port range to read";
  std::optional<SocketAddr> free;
  // For example, low 32768 gives 33768, then 33770 and so on: the start is rounded down to even by
  // clearing bit 0, and steps of two keep every candidate even.
  for (unsigned port = (low + 1000) & ~1u; port < high && !free; port += 2) {
    // Each probe is only opened and bound, never listened on, and closes at scope end, so the
    // chosen port is free again for the connects.
    asio::io_context io;
    Tcp::acceptor probe(io);
    asio::error_code ec;
    const auto addr = *parse_socket_addr("127.0.0.1:" + std::to_string(port));
    probe.open(addr.protocol(), ec);
    if (!ec) probe.bind(addr, ec);
    if (!ec) free = addr;
  }
  ASSERT_TRUE(free);
  struct Seen {
    int connected = 0;
    int met_itself = 0;
  };
  const Seen seen = runtime::run_sync([](SocketAddr addr, int attempts) -> asio::awaitable<Seen> {
    Seen out;
    for (int i = 0; i < attempts && out.met_itself == 0; ++i) {
      auto connected = co_await connect_to_peer(addr);
      if (connected) {
        ++out.connected;
      } else if (connected.error().display().find("met itself") != std::string::npos) {
        ++out.met_itself;
      }
    }
    co_return out;
  }(*free, static_cast<int>(high - low) * 2));
  EXPECT_EQ(seen.connected, 0);
  // Whether a connect ever meets itself is chance, so a run where none did is skipped rather than
  // counted as a pass.
  if (seen.met_itself == 0) GTEST_SKIP() << "the kernel never paired a connect with itself";
}

TEST(Framing, AcceptEndsOnStop) {
  runtime::ShutdownSender stop;
  auto receiver = stop.subscribe();
  auto waited =
      runtime::run_sync([](runtime::ShutdownReceiver& r, runtime::ShutdownSender& s) -> asio::awaitable<bool> {
        Tcp::acceptor listener(co_await asio::this_coro::executor, *parse_socket_addr("127.0.0.1:0"));
        // The stop is sent before accept_or_shutdown starts waiting, so a stop already sent must
        // still end the accept.
        s.send(true);
        auto outcome = co_await within(5s, accept_or_shutdown(listener, r));
        // True only when within did not time out and the outcome is Stopped rather than an
        // accepted socket.
        co_return outcome&& std::holds_alternative<Stopped>(*outcome);
      }(receiver, stop));
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace vessik::net
