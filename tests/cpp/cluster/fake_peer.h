// A fake peer for the cluster tests: a listener in this process that speaks the framing and
// answers each frame as the test says, for what only a peer that misbehaves (or merely records)
// can show. Its listener and connections run on one strand, so closing it never races an accept.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "cluster_fixture.h"
#include "runtime/runtime.h"

namespace vessik::cluster_test {

// A peer on loopback that answers each frame with `answer` (none: no reply).
class FakePeer {
 public:
  using Answer = std::function<std::optional<net::Message>(const net::Message&)>;

  explicit FakePeer(Answer answer, net::NodeId id = net::NodeId::random())
      : state_(std::make_shared<State>(std::move(answer))), id_(id) {
    runtime::run_sync([](std::shared_ptr<State> s) -> asio::awaitable<void> {
      s->acceptor.open(asio::ip::tcp::v4());
      s->acceptor.bind(*net::parse_socket_addr("127.0.0.1:0"));
      s->acceptor.listen();
      co_return;
    }(state_));
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
  }
  ~FakePeer() {
    runtime::run_sync([](std::shared_ptr<State> s) -> asio::awaitable<void> {
      co_await asio::post(s->strand, asio::use_awaitable);
      asio::error_code ignored;
      s->acceptor.close(ignored);
    }(state_));
  }

  net::PeerInfo info() const {
    const Timestamp now = Timestamp::now();
    return {id_, state_->acceptor.local_endpoint(), now, now, net::PeerStatus::kHealthy};
  }
  const net::NodeId& id() const { return id_; }
  uint64_t frames() const { return state_->frames.load(); }

 private:
  struct State {
    explicit State(Answer a) : strand(asio::make_strand(runtime::executor())), acceptor(strand), answer(std::move(a)) {}
    asio::strand<asio::any_io_executor> strand;
    Tcp::acceptor acceptor;
    Answer answer;
    std::atomic<uint64_t> frames{0};
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> s, Tcp::socket socket) {
    for (;;) {
      auto message = co_await net::receive_message(socket);
      if (!message) co_return;
      ++s->frames;
      auto reply = s->answer(*message);
      if (reply && !co_await net::send_message(socket, *reply)) co_return;
    }
  }
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, socket] = co_await s->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(s->strand, serve(s, std::move(socket)), asio::detached);
    }
  }

  std::shared_ptr<State> state_;
  net::NodeId id_;
};

}  // namespace vessik::cluster_test
