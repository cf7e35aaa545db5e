// The peer table's rules against hearsay: it never lists the node itself, takes no time from the
// future, stays bounded, lets a new owner of an address replace the entry there, and drops peers
// that stop answering even while others keep vouching for them; the dropped peers that had answered
// are tried again for a bounded time, and a pause of the node itself is not their silence.
#include "cluster/membership.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

TEST(Membership, RememberedPeersTakeNoSlotHearsayIsNotSpreadAndJoinersStay) {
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
  // Remembered: to be checked at once, without a table slot, and kept for the next restart.
  EXPECT_FALSE(m.knows(remembered.node_id));
  EXPECT_TRUE(m.remembers(remembered.node_id));
  EXPECT_EQ(m.list_peers().size(), 2u);
  auto retries = m.due_retries();
  ASSERT_EQ(retries.due.size(), 1u);
  EXPECT_EQ(retries.due[0], remembered);
  EXPECT_TRUE(m.due_retries().due.empty());  // not again at once
  auto known = m.known_peers();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].node_id, joiner);
  EXPECT_EQ(known[1], remembered);
  // Only what this node heard from itself is spread.
  auto heard = m.heard_peers();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].node_id, joiner);
  // Hearsay that answers is heard from, and its first answer says so.
  EXPECT_TRUE(m.update_peer_status(hearsay, PeerStatus::kHealthy));
  EXPECT_FALSE(m.update_peer_status(hearsay, PeerStatus::kHealthy));
  EXPECT_EQ(m.heard_peers().size(), 2u);
  m.update_peer_status(hearsay, PeerStatus::kUnreachable);

  m.begin_join(joiner);
  std::vector<DroppedPeer> dropped;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (m.knows(hearsay)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the silent peer never aged out";
    for (auto& d : m.remove_stale_peers(kStale)) dropped.push_back(std::move(d));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].known);
  EXPECT_TRUE(m.remembers(hearsay));
  // Silent for longer than the limit, but taking this node's snapshot all along.
  EXPECT_TRUE(m.joining(joiner));
  EXPECT_TRUE(m.knows(joiner));
  m.end_join(joiner);  // its end counts as an answer
  EXPECT_FALSE(m.joining(joiner));
  EXPECT_TRUE(m.remove_stale_peers(kStale).empty());
  EXPECT_TRUE(m.knows(joiner));
}

// A dropped peer that answered once is tried again at growing intervals, never more than the cap
// apart, until its time is up; hearsay that never answered is simply dropped.
TEST(Membership, ADroppedPeerIsTriedAgainAtGrowingIntervalsUntilItsTimeIsUp) {
  constexpr auto kStale = 40ms, kCap = 160ms, kFor = 1200ms;
  Membership m(net::NodeId::random(), 64, kStale, RetryPolicy{kFor, kCap});
  const KnownPeer lost{net::NodeId::random(), addr("127.0.0.1:7600")};
  const auto hearsay = net::NodeId::random();
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(m.upsert_contact(peer(lost.node_id, "127.0.0.1:7600")), Contact::kTaken);
  m.upsert_peer(peer(hearsay, "127.0.0.1:7601"));
  std::this_thread::sleep_for(kStale);
  const auto dropped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(m.remove_stale_peers(kStale).size(), 2u);
  EXPECT_TRUE(m.remembers(lost.node_id));
  EXPECT_FALSE(m.remembers(hearsay));
  EXPECT_TRUE(m.list_peers().empty());
  EXPECT_EQ(m.known_peers(), std::vector<KnownPeer>{lost});

  // Each try lies between the times read before and after its call.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> tries;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never given up";
    const auto before = std::chrono::steady_clock::now();
    auto retries = m.due_retries();
    if (!retries.due.empty()) {
      EXPECT_EQ(retries.due, std::vector<KnownPeer>{lost});
      tries.emplace_back(before, std::chrono::steady_clock::now());
    }
    if (!retries.given_up.empty()) {
      EXPECT_EQ(retries.given_up, std::vector<KnownPeer>{lost});
      EXPECT_GE(std::chrono::steady_clock::now() - answered, kFor);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(m.remembers(lost.node_id));
  ASSERT_GE(tries.size(), 4u);
  EXPECT_GE(tries[0].second - dropped_at, kStale);
  const std::chrono::milliseconds least[] = {80ms, 160ms, 160ms};  // doubling, then the cap
  for (size_t i = 1; i < tries.size(); ++i) {
    EXPECT_GE(tries[i].second - tries[i - 1].first, least[std::min<size_t>(i - 1, 2)]) << i;
  }
}

TEST(Membership, APeerToFindAgainLeavesTheListWhenItIsFoundOrItsAddressHasANewOwner) {
  Membership m(net::NodeId::random(), 2, 1s, RetryPolicy{1h, 1s});
  const KnownPeer a{net::NodeId::random(), addr("127.0.0.1:7700")}, b{net::NodeId::random(), addr("127.0.0.1:7701")},
      c{net::NodeId::random(), addr("127.0.0.1:7702")};
  for (const auto& p : {a, b, c}) m.remember_peer(p);  // the list is bounded like the table
  EXPECT_EQ(m.known_peers().size(), 2u);
  const KnownPeer first = m.known_peers()[0], second = m.known_peers()[1];
  (void)m.due_retries();

  // Hearsay of it makes it due now, still without a slot.
  m.upsert_peer(peer(first.node_id, "127.0.0.1:7799"));
  EXPECT_FALSE(m.knows(first.node_id));
  EXPECT_EQ(m.due_retries().due, std::vector<KnownPeer>{first});
  // Found at another address: not that peer.
  EXPECT_EQ(m.revive({first.node_id, addr("127.0.0.1:7799")}), Revived::kNo);
  // Found: a healthy contact, no longer to be found; known from before the restart, never dropped.
  ASSERT_EQ(m.revive(first), Revived::kRemembered);
  EXPECT_EQ(m.revive(first), Revived::kNo);
  EXPECT_EQ(m.status_of(first.node_id), PeerStatus::kHealthy);
  EXPECT_FALSE(m.remembers(first.node_id));
  EXPECT_EQ(m.heard_peers().size(), 1u);
  // Another node answers at its address.
  m.forget_dropped(second.node_id, second.address);
  EXPECT_FALSE(m.remembers(second.node_id));
  EXPECT_EQ(m.known_peers(), std::vector<KnownPeer>{first});
  EXPECT_EQ(m.lost_peers().count, 0u);
  // Once this node has dropped a peer, its answer is that of a dropped one, found or not before.
  const KnownPeer fresh{net::NodeId::random(), addr("127.0.0.1:7703")};
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(m.upsert_contact(peer(fresh.node_id, "127.0.0.1:7703")), Contact::kTaken);
  ASSERT_EQ(m.remove_stale_peers(0ns).size(), 2u);
  const LostPeers lost = m.lost_peers();
  EXPECT_EQ(lost.count, 2u);
  EXPECT_GE(lost.tried_until, answered + 1h);  // tried for an hour after its last answer
  EXPECT_EQ(m.revive(fresh), Revived::kDropped);
  EXPECT_EQ(m.revive(first), Revived::kDropped);
}

// The peer file is written when the table tells of a change: every change of the peers worth
// finding again is told, and the routine traffic of a running cluster (hearsay, answers of known
// peers, a contact repeating itself) is not.
TEST(Membership, TheChangeHookHearsOfEachChangeOfTheKnownPeersAndOfNoOther) {
  Membership m(net::NodeId::random(), 64, 1s, RetryPolicy{1h, 1s});
  int told = 0;
  m.on_known_change([&] { ++told; });
  const auto a = net::NodeId::random(), b = net::NodeId::random(), c = net::NodeId::random();
  const KnownPeer gone{net::NodeId::random(), addr("127.0.0.1:7909")};
  struct Step {
    const char* what;
    std::function<void()> op;
    bool tells;
  };
  m.remember_peer(gone);  // named by the file, which needs no write for it
  ASSERT_EQ(told, 0);
  const Step steps[] = {
      {"hearsay", [&] { m.upsert_peer(peer(a, "127.0.0.1:7900")); }, false},
      {"hearsay answers for the first time", [&] { m.update_peer_status(a, PeerStatus::kHealthy); }, true},
      {"and again", [&] { m.update_peer_status(a, PeerStatus::kHealthy); }, false},
      {"a failed check", [&] { m.update_peer_status(a, PeerStatus::kUnreachable); }, false},
      {"a joiner", [&] { (void)m.upsert_contact(peer(b, "127.0.0.1:7901")); }, true},
      {"its gossip", [&] { (void)m.upsert_contact(peer(b, "127.0.0.1:7901")); }, false},
      {"hearsay of a known peer", [&] { m.upsert_peer(peer(b, "127.0.0.1:7999")); }, false},
      {"the joiner back on another port", [&] { (void)m.upsert_contact(peer(b, "127.0.0.1:7902")); }, true},
      {"another node at its address", [&] { (void)m.upsert_contact(peer(c, "127.0.0.1:7902")); }, true},
      {"found again", [&] { (void)m.revive(gone); }, true},
      {"dropped hearsay only",
       [&] {
         const auto earlier = Timestamp::from_unix_nanos(*Timestamp::now().unix_nanos() - 500'000'000);
         m.upsert_peer(peer(net::NodeId::random(), "127.0.0.1:7903", earlier));
         for (const auto& id : {a, c, gone.node_id}) m.update_peer_status(id, PeerStatus::kHealthy);
         ASSERT_EQ(m.remove_stale_peers(400ms).size(), 1u);
       },
       false},
      {"known peers dropped", [&] { ASSERT_FALSE(m.remove_stale_peers(0ns).empty()); }, true},
      {"another node answers at a dropped one's address", [&] { m.forget_dropped(a, addr("127.0.0.1:7900")); }, true},
  };
  for (const auto& step : steps) {
    const int before = told;
    const auto known = m.known_peers();
    step.op();
    EXPECT_EQ(told > before, step.tells) << step.what;
    if (m.known_peers() != known) {
      EXPECT_GT(told, before) << step.what << ": changed untold";
    }
  }
}

// A pause of the node itself (no health pass ran meanwhile) is not its peers' silence; silence
// while the node runs is.
TEST(Membership, APauseOfThisNodeIsNotSilenceOfItsPeers) {
  constexpr auto kStale = 500ms, kPeriod = 20ms;
  Membership m(net::NodeId::random(), 64, kStale);
  const auto id = net::NodeId::random();
  ASSERT_EQ(m.upsert_contact(peer(id, "127.0.0.1:7800")), Contact::kTaken);
  m.note_health_pass(kPeriod);
  std::this_thread::sleep_for(kStale + 300ms);  // no pass: this node was not running
  m.note_health_pass(kPeriod);
  EXPECT_TRUE(m.remove_stale_peers(kStale).empty());
  const auto awake = std::chrono::steady_clock::now();
  const auto deadline = awake + 30s;
  while (m.knows(id)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the silent peer never aged out";
    m.note_health_pass(kPeriod);
    m.remove_stale_peers(kStale);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - awake, kStale - 2 * kPeriod);
}

}  // namespace
}  // namespace vessik
