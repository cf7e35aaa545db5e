// The peer table's rules against hearsay: it never lists the node itself, takes no time from the
// future, stays bounded, lets a new owner of an address replace the entry there, and forgets
// peers that stop answering even while others keep vouching for them.
#include "cluster/membership.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vessik {
namespace {

using namespace std::chrono_literals;
using net::PeerInfo;
using net::PeerStatus;

net::SocketAddr addr(const char* text) { return *net::parse_socket_addr(text); }

Timestamp shifted(std::chrono::seconds by) {
  return Timestamp::from_unix_nanos(*Timestamp::now().unix_nanos() + std::chrono::nanoseconds(by).count());
}

PeerInfo peer(net::NodeId id, const char* address, Timestamp last_seen = Timestamp::now(),
              PeerStatus status = PeerStatus::kHealthy) {
  return {id, addr(address), last_seen, last_seen, status};
}

TEST(Membership, HearsayIsFilteredClampedAndBounded) {
  const auto self = net::NodeId::random();
  Membership m(self, 3);
  m.set_own_address(addr("127.0.0.1:7000"));
  struct Case {
    const char* what;
    PeerInfo info;
    bool kept;
  };
  const Case cases[] = {
      {"this node's own id", peer(self, "127.0.0.1:7001"), false},
      {"this node's address under an older id", peer(net::NodeId::random(), "127.0.0.1:7000"), false},
      {"last seen longer ago than the stale limit", peer(net::NodeId::random(), "127.0.0.1:7002", shifted(-120s)),
       false},
      {"last seen in 2099", peer(net::NodeId::random(), "127.0.0.1:7003", shifted(std::chrono::hours(24 * 365 * 70))),
       true},
      {"a fresh peer", peer(net::NodeId::random(), "127.0.0.1:7004"), true},
  };
  for (const auto& c : cases) {
    m.upsert_peer(c.info);
    EXPECT_EQ(m.knows(c.info.node_id), c.kept) << c.what;
  }
  for (const auto& p : m.list_peers()) {
    EXPECT_LE(p.last_seen, Timestamp::now());
    EXPECT_LE(p.first_seen, Timestamp::now());
  }

  // A known peer keeps the later last_seen, never one from the future.
  const auto known = cases[4].info.node_id;
  m.upsert_peer(peer(known, "127.0.0.1:7004", shifted(std::chrono::hours(1000))));
  for (const auto& p : m.list_peers()) EXPECT_LE(p.last_seen, Timestamp::now());

  // Full at three: hearsay is dropped and a new contact refused, a known one still updated.
  EXPECT_TRUE(m.upsert_contact(peer(net::NodeId::random(), "127.0.0.1:7005")));
  const auto late = net::NodeId::random();
  m.upsert_peer(peer(late, "127.0.0.1:7006"));
  EXPECT_FALSE(m.knows(late));
  EXPECT_FALSE(m.upsert_contact(peer(late, "127.0.0.1:7006")));
  EXPECT_TRUE(m.upsert_contact(peer(known, "127.0.0.1:7004", Timestamp::now(), PeerStatus::kUnknown)));
  EXPECT_EQ(m.list_peers().size(), 3u);
}

TEST(Membership, ANewOwnerOfAnAddressReplacesTheEntry) {
  const auto self = net::NodeId::random();
  Membership m(self);
  const auto old_id = net::NodeId::random(), new_id = net::NodeId::random(), other = net::NodeId::random();

  // By contact: the restarted node joins or announces itself at its old address.
  ASSERT_TRUE(m.upsert_contact(peer(old_id, "127.0.0.1:7100")));
  ASSERT_TRUE(m.upsert_contact(peer(new_id, "127.0.0.1:7100")));
  EXPECT_FALSE(m.knows(old_id));
  EXPECT_TRUE(m.knows(new_id));

  // By health check: the address answered with another id.
  m.upsert_peer(peer(old_id, "127.0.0.1:7101"));
  m.replace_peer(old_id, addr("127.0.0.1:7101"), other);
  EXPECT_FALSE(m.knows(old_id));
  ASSERT_TRUE(m.knows(other));
  for (const auto& p : m.list_peers()) {
    if (p.node_id == other) {
      EXPECT_EQ(net::socket_addr_text(p.address), "127.0.0.1:7101");
    }
  }
  // ... with this node's own id: the entry was this node, and goes.
  m.replace_peer(other, addr("127.0.0.1:7101"), self);
  EXPECT_FALSE(m.knows(other));
  EXPECT_FALSE(m.knows(self));
}

TEST(Membership, AKnownIdMovesOnlyWhenItSpeaksFromTheNewAddress) {
  Membership m(net::NodeId::random());
  const auto id = net::NodeId::random();
  auto address_of = [&] {
    for (const auto& p : m.list_peers()) {
      if (p.node_id == id) return net::socket_addr_text(p.address);
    }
    return std::string("absent");
  };
  ASSERT_TRUE(m.upsert_contact(peer(id, "127.0.0.1:7300")));
  m.upsert_peer(peer(id, "127.0.0.1:7301"));  // hearsay: someone else's view
  EXPECT_EQ(address_of(), "127.0.0.1:7300");
  ASSERT_TRUE(m.upsert_contact(peer(id, "127.0.0.1:7302")));  // restarted on another port
  EXPECT_EQ(address_of(), "127.0.0.1:7302");
}

TEST(Membership, APeerThatStopsAnsweringAgesOutWhateverOthersSay) {
  // Long beside any pause between refreshing `alive` and the removal pass on a busy machine, so
  // only the rule under test can remove it.
  constexpr auto kStale = 1s;
  Membership m(net::NodeId::random(), 64, kStale);
  const auto silent = net::NodeId::random(), alive = net::NodeId::random();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.upsert_contact(peer(silent, "127.0.0.1:7200")));
  ASSERT_TRUE(m.upsert_contact(peer(alive, "127.0.0.1:7201")));
  const auto deadline = start + 30s;
  while (m.knows(silent)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the silent peer never aged out";
    m.update_peer_status(silent, PeerStatus::kUnreachable);           // its checks keep failing
    m.upsert_peer(peer(silent, "127.0.0.1:7200", Timestamp::now()));  // while gossip vouches for it
    m.update_peer_status(alive, PeerStatus::kHealthy);
    m.remove_stale_peers(kStale);
    ASSERT_TRUE(m.knows(alive));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, kStale) << "the silent peer went before its time";
}

}  // namespace
}  // namespace vessik
