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
  EXPECT_EQ(m.upsert_contact(peer(net::NodeId::random(), "127.0.0.1:7005")), Contact::kTaken);
  const auto late = net::NodeId::random();
  m.upsert_peer(peer(late, "127.0.0.1:7006"));
  EXPECT_FALSE(m.knows(late));
  EXPECT_EQ(m.upsert_contact(peer(late, "127.0.0.1:7006")), Contact::kTableFull);
  EXPECT_EQ(m.upsert_contact(peer(known, "127.0.0.1:7004", Timestamp::now(), PeerStatus::kUnknown)), Contact::kTaken);
  EXPECT_EQ(m.list_peers().size(), 3u);
}

TEST(Membership, ANewOwnerOfAnAddressReplacesTheEntry) {
  const auto self = net::NodeId::random();
  Membership m(self);
  const auto old_id = net::NodeId::random(), new_id = net::NodeId::random(), other = net::NodeId::random();

  // By contact: the restarted node joins or announces itself at its old address.
  ASSERT_EQ(m.upsert_contact(peer(old_id, "127.0.0.1:7100")), Contact::kTaken);
  ASSERT_EQ(m.upsert_contact(peer(new_id, "127.0.0.1:7100")), Contact::kTaken);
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
  ASSERT_EQ(m.upsert_contact(peer(id, "127.0.0.1:7300")), Contact::kTaken);
  m.upsert_peer(peer(id, "127.0.0.1:7301"));  // hearsay: someone else's view
  EXPECT_EQ(address_of(), "127.0.0.1:7300");
  ASSERT_EQ(m.upsert_contact(peer(id, "127.0.0.1:7302")), Contact::kTaken);  // restarted on another port
  EXPECT_EQ(address_of(), "127.0.0.1:7302");
}

TEST(Membership, APeerThatStopsAnsweringAgesOutWhateverOthersSay) {
  // Long beside any pause between refreshing `alive` and the removal pass on a busy machine, so
  // only the rule under test can remove it.
  constexpr auto kStale = 1s;
  Membership m(net::NodeId::random(), 64, kStale);
  const auto silent = net::NodeId::random(), alive = net::NodeId::random();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(m.upsert_contact(peer(silent, "127.0.0.1:7200")), Contact::kTaken);
  ASSERT_EQ(m.upsert_contact(peer(alive, "127.0.0.1:7201")), Contact::kTaken);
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

TEST(Membership, ContactsSayWhyTheyAreRefused) {
  const auto self = net::NodeId::random();
  Membership m(self, 1);
  m.set_own_address(addr("127.0.0.1:7400"));
  EXPECT_EQ(m.upsert_contact(peer(self, "127.0.0.1:7401")), Contact::kOwnId);
  EXPECT_EQ(m.upsert_contact(peer(net::NodeId::random(), "127.0.0.1:7400")), Contact::kOwnAddress);
  EXPECT_EQ(m.upsert_contact(peer(net::NodeId::random(), "127.0.0.1:7402")), Contact::kTaken);
  EXPECT_EQ(m.upsert_contact(peer(net::NodeId::random(), "127.0.0.1:7403")), Contact::kTableFull);
}

TEST(Membership, RememberedPeersAreKeptUntilTheStaleLimitAndJoinersStay) {
  constexpr auto kStale = 1s;  // long beside any pause between end_join and the next pass
  const auto self = net::NodeId::random();
  Membership m(self, 64, kStale);
  m.set_own_address(addr("127.0.0.1:7500"));
  const KnownPeer remembered{net::NodeId::random(), addr("127.0.0.1:7501")};
  m.remember_peer(remembered);
  m.remember_peer({self, addr("127.0.0.1:7502")});                   // itself under its own id
  m.remember_peer({net::NodeId::random(), addr("127.0.0.1:7500")});  // itself at its own address
  const auto hearsay = net::NodeId::random(), joiner = net::NodeId::random();
  m.upsert_peer(peer(hearsay, "127.0.0.1:7503"));
  ASSERT_EQ(m.upsert_contact(peer(joiner, "127.0.0.1:7504", Timestamp::now(), PeerStatus::kUnknown)), Contact::kTaken);
  EXPECT_EQ(m.status_of(remembered.node_id), PeerStatus::kUnknown);
  EXPECT_EQ(m.list_peers().size(), 3u);
  // Hearsay is not worth finding again; what answered or was remembered is.
  auto known = m.known_peers();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_LT(known[0].node_id, known[1].node_id);
  for (const auto& k : known) EXPECT_TRUE(k == remembered || k.node_id == joiner);

  m.begin_join(joiner);
  std::vector<DroppedPeer> dropped;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (m.knows(remembered.node_id) || m.knows(hearsay)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the silent peers never aged out";
    for (auto& d : m.remove_stale_peers(kStale)) dropped.push_back(std::move(d));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(dropped.size(), 2u);
  for (const auto& d : dropped) EXPECT_EQ(d.known, d.info.node_id == remembered.node_id);
  // Silent for longer than the limit, but taking this node's snapshot all along.
  EXPECT_TRUE(m.joining(joiner));
  EXPECT_TRUE(m.knows(joiner));
  m.end_join(joiner);  // its end counts as an answer
  EXPECT_FALSE(m.joining(joiner));
  EXPECT_TRUE(m.remove_stale_peers(kStale).empty());
  EXPECT_TRUE(m.knows(joiner));
}

}  // namespace
}  // namespace vessik
