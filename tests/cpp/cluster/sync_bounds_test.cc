// What a peer cannot make anti-entropy do, whatever it answers or asks: descend or resume without
// end (a pass ends within its budget, with one warning naming the peer and the cause), make one
// request cost more than the store and its frame, slip in a clock that a later local write could
// not pass, or keep an honest write off a node by reusing its write id. The hostile peer is a fake
// one in this process that speaks the framing; the honest side is a real node.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cluster/sync_table.h"
#include "cluster_fixture.h"
#include "fake_peer.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {
namespace {

using namespace cluster_test;

ClusterConfig small_budget() {
  ClusterConfig c = without_periodic_traffic();
  c.sync_pass_keys_floor = 1024;
  return c;
}

void fill(StoreMember& m, int n, const std::string& prefix = "k") {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(m.storage->storage_put("ns", prefix + std::to_string(i), Json(i), &m.node->clock_name()).ok());
  }
}

net::SyncDelta empty_delta(const net::NodeId& id) { return {id, {}, {}, {}, std::nullopt}; }

// Each asked range, said to differ, with `count` keys.
net::SyncDigests all_differ(const net::NodeId& id, const net::SyncDigests& asked, uint64_t count) {
  net::SyncDigests reply{id, asked.ranges};
  for (auto& r : reply.ranges) {
    r.count = count;
    r.digest_a = ~r.digest_a;
  }
  return reply;
}

VersionedValue version_of(Json value, const std::string& write_id, VectorClock clock = {}) {
  return {
      std::make_shared<const Json>(std::move(value)), Timestamp::now(), write_id, "d", std::nullopt, std::move(clock)};
}

// A table of hostile replies to a pass: each ends the pass early with one warning that names the
// peer and the cause, after a number of frames that follows the budget, not the peer.
TEST(SyncBounds, AHostilePeerEndsThePassWithinItsBudget) {
  struct Case {
    const char* name;
    std::function<std::optional<net::Message>(const net::NodeId&, const net::Message&)> answer;
    const char* cause;
    uint64_t max_frames;
    bool sends_as_much_as_the_last = false;  // a wanted list changes nothing of what this node sends
  };
  const std::vector<Case> cases = {
      {"every range differs, as full as can be",
       [](const net::NodeId& id, const net::Message& m) -> std::optional<net::Message> {
         if (auto* d = std::get_if<net::SyncDigests>(&m)) return all_differ(id, *d, uint64_t{1} << 40);
         return empty_delta(id);
       },
       "ranges at one level", 4},
      {"every range differs, counts that add up",
       [](const net::NodeId& id, const net::Message& m) -> std::optional<net::Message> {
         if (auto* d = std::get_if<net::SyncDigests>(&m)) {
           const uint32_t bits = d->ranges.empty() ? 8 : d->ranges.front().bits;
           return all_differ(id, *d, (uint64_t{1} << 40) >> (bits - 8));
         }
         return empty_delta(id);
       },
       "ranges at one level", 4},
      {"a resume key that grows at every reply",
       [](const net::NodeId& id, const net::Message& m) -> std::optional<net::Message> {
         if (auto* d = std::get_if<net::SyncDigests>(&m)) return all_differ(id, *d, 1);
         auto* keys = std::get_if<net::SyncKeys>(&m);
         if (!keys) return empty_delta(id);
         net::SyncDelta reply = empty_delta(id);
         reply.next = FullKey{"ns", (keys->from ? keys->from->key : "k") + "~"};
         return reply;
       },
       "keys of the ranges asked", 1000},
      {"a reply that asks for the whole store, again and again",
       [](const net::NodeId& id, const net::Message& m) -> std::optional<net::Message> {
         if (auto* d = std::get_if<net::SyncDigests>(&m)) return all_differ(id, *d, 1);
         auto* keys = std::get_if<net::SyncKeys>(&m);
         if (!keys) return empty_delta(id);
         net::SyncDelta reply = empty_delta(id);
         for (int i = 0; i < 200; ++i) reply.wanted.push_back({FullKey{"ns", "k" + std::to_string(i)}, {"x"}});
         reply.next = FullKey{"ns", (keys->from ? keys->from->key : "k") + "~"};
         return reply;
       },
       "keys of the ranges asked", 1000, true},
  };
  StoreMember node = start_store_member(std::nullopt, small_budget());
  fill(node, 200);
  uint64_t last_sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Warnings warnings;
    net::NodeId peer_id = net::NodeId::random();
    FakePeer peer([&](const net::Message& m) { return c.answer(peer_id, m); });
    const uint64_t sent_before = node.node->sync_bytes_sent();
    EXPECT_FALSE(runtime::run_sync(node.node->anti_entropy_with(peer.info())));
    EXPECT_LE(peer.frames(), c.max_frames);
    // A wanted list is served once for each key of the ranges asked, however often it is repeated.
    const uint64_t sent = node.node->sync_bytes_sent() - sent_before;
    if (c.sends_as_much_as_the_last) {
      EXPECT_LT(sent, last_sent + (256u << 10));
    }
    last_sent = sent;
    const auto seen = warnings.take();
    ASSERT_EQ(seen.size(), 1u) << (seen.empty() ? "" : seen.front());
    EXPECT_EQ(seen.front().rfind("Anti-entropy failed with " + peer.id().short_text() + ": ", 0), 0u) << seen.front();
    EXPECT_NE(seen.front().find(c.cause), std::string::npos) << seen.front();
  }
}

// A peer that answers every frame, slowly, and never lets the pass finish: the pass ends at its
// deadline, which follows the sizes of both stores (here about a second: no floor of time, 200 us
// for each of some 5,000 keys), well before the frames the peer could draw otherwise.
TEST(SyncBounds, APassEndsAtItsDeadline) {
  ClusterConfig config = small_budget();
  config.sync_pass_keys_floor = 1;
  config.sync_pass_time_floor = std::chrono::seconds(0);
  StoreMember node = start_store_member(std::nullopt, config);
  fill(node, 5000);
  Warnings warnings;
  net::NodeId peer_id = net::NodeId::random();
  FakePeer peer([&](const net::Message& m) -> std::optional<net::Message> {
    if (auto* d = std::get_if<net::SyncDigests>(&m)) return all_differ(peer_id, *d, 1);
    std::this_thread::sleep_for(1ms);
    net::SyncDelta reply = empty_delta(peer_id);
    if (auto* keys = std::get_if<net::SyncKeys>(&m))
      reply.next = FullKey{"ns", (keys->from ? keys->from->key : "k") + "~"};
    return reply;
  });
  EXPECT_FALSE(runtime::run_sync(node.node->anti_entropy_with(peer.info())));
  const auto seen = warnings.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front(), "Anti-entropy failed with " + peer.id().short_text() +
                              ": Storage error: the pass reached its budget of 1 s");
}

// The budget follows the sizes both sides hold: a node far behind its peer (an empty one, at a floor
// far below the peer's size) catches up over a few passes, each budgeted from the store it holds
// by then, and a pass between the two in sync then ends without a warning.
TEST(SyncBounds, AnHonestCatchUpPassesItsBudgetPassAfterPass) {
  ClusterConfig config = small_budget();
  config.sync_frame_bytes = 16 << 10;
  StoreMember full = start_store_member(std::nullopt, config);
  StoreMember empty = start_store_member(std::nullopt, config);
  fill(full, 20000);
  int passes = 0;
  uint64_t held = 0;
  while (held < 20000u && passes < 4) {
    (void)runtime::run_sync(empty.node->anti_entropy_with(full.info()));
    ASSERT_GT(empty.storage->storage_key_count(), held) << "a pass that took nothing";
    held = empty.storage->storage_key_count();
    ++passes;
  }
  EXPECT_EQ(held, 20000u);
  Warnings warnings;
  fill(empty, 5000, "e");
  ASSERT_TRUE(runtime::run_sync(empty.node->anti_entropy_with(full.info())));
  EXPECT_EQ(full.storage->storage_key_count(), 25000u);
  EXPECT_TRUE(warnings.take().empty());
}

// A request that names one range (and one key) thousands of times costs what naming it once does:
// each reply stays within its frame, and following the replies' resume keys gives every key of the
// ranges exactly once.
TEST(SyncBounds, RepeatedRangesAndKeysAreAnsweredOnceWithinTheFrame) {
  ClusterConfig config = without_periodic_traffic();
  config.sync_frame_bytes = 8192;
  StoreMember node = start_store_member(std::nullopt, config);
  fill(node, 3000);
  const auto exchange = [](net::SocketAddr to,
                           std::vector<net::Message> requests) -> asio::awaitable<std::vector<net::Message>> {
    auto c = co_await net::connect_to_peer(to);
    std::vector<net::Message> replies;
    for (auto& r : requests) {
      auto reply = co_await net::send_request(*c, std::move(r));
      if (!reply) break;
      replies.push_back(std::move(*reply));
    }
    co_return replies;
  };
  const net::NodeId me = net::NodeId::random();

  net::SyncDigests digests{me, {}};
  for (int i = 0; i < 5000; ++i) digests.ranges.push_back({7, 8, 0, 0, 0});
  auto digest_replies = runtime::run_sync(exchange(node.node->bound_address(), {digests}));
  ASSERT_EQ(digest_replies.size(), 1u);
  ASSERT_EQ(std::get<net::SyncDigests>(digest_replies[0]).ranges.size(), 1u);

  net::SyncKeys keys{me, {}, {}, {}, std::nullopt};
  for (int i = 0; i < 4000; ++i) keys.ranges.push_back({3, 8, 0, 0, 0});
  for (uint64_t prefix = 0; prefix < 256; ++prefix) keys.ranges.push_back({prefix, 8, 0, 0, 0});
  for (int i = 0; i < 5000; ++i) keys.keys.push_back({FullKey{"ns", "k7"}, {}});
  keys.keys.push_back({FullKey{"ns", "elsewhere"}, {"someone's"}});
  std::multiset<std::string> seen;
  bool asked_for_elsewhere = false;
  size_t replies = 0;
  for (;;) {
    auto got = runtime::run_sync(exchange(node.node->bound_address(), {keys}));
    ASSERT_EQ(got.size(), 1u);
    auto& delta = std::get<net::SyncDelta>(got[0]);
    ASSERT_LT(net::encode_message(got[0])->size(), 2 * config.sync_frame_bytes);
    for (const auto& [key, versions] : delta.updates) seen.insert(key.key);
    for (const auto& [key, ids] : delta.wanted) asked_for_elsewhere |= key.key == "elsewhere";
    ++replies;
    if (!delta.next) break;
    keys.from = delta.next;
  }
  EXPECT_GT(replies, 10u);
  EXPECT_EQ(seen.size(), 3000u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3000u);
  EXPECT_TRUE(asked_for_elsewhere);
}

// A digests reply names each range that differs once, compared as first named, and nothing of a
// range too wide or malformed.
TEST(SyncBounds, DigestsAnswerEachDifferingRangeOnce) {
  StoreMember node = start_store_member(std::nullopt, without_periodic_traffic());
  fill(node, 2000);
  const SyncTable table = SyncTable::build(*node.storage);
  const auto differing = [&](uint64_t prefix, uint32_t bits) {
    auto r = table.summary(prefix, bits);
    r.digest_b = ~r.digest_b;
    return r;
  };
  const net::NodeId me = net::NodeId::random();
  net::SyncDigests request{me,
                           {differing(40, 12),
                            table.summary(3, 8),
                            differing(200, 8),
                            differing(3, 9),
                            table.summary(3, 9),
                            table.summary(200, 8),
                            table.summary(9, 8),
                            differing(9, 8),
                            differing(1, 4),
                            {300, 8, 1, 2, 3},
                            differing(40, 12)}};
  auto reply = runtime::run_sync([](net::SocketAddr to, net::Message m) -> asio::awaitable<Result<net::Message>> {
    auto c = co_await net::connect_to_peer(to);
    if (!c) co_return fail(c.error());
    co_return co_await net::send_request(*c, std::move(m));
  }(node.node->bound_address(), request));
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  auto got = std::get<net::SyncDigests>(*reply).ranges;
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.prefix < y.prefix; });
  const std::vector<net::SyncRange> expected = {table.summary(3, 9), table.summary(40, 12), table.summary(200, 8)};
  EXPECT_EQ(got, expected);
}

// Whatever ranges a request names, and wherever it resumes, following the replies' resume keys gives
// every key of those ranges once, in key order, each reply within its frame: narrow ranges, ranges
// covering part of the store and all of it.
TEST(SyncBounds, FollowingTheRepliesGivesEveryKeyOfTheRangesOnce) {
  ClusterConfig config = without_periodic_traffic();
  config.sync_frame_bytes = 8192;
  StoreMember node = start_store_member(std::nullopt, config);
  fill(node, 3000);
  const net::NodeId me = net::NodeId::random();
  // The replies to `request`, each asked again from the last one's resume key, on one connection.
  const auto follow = [](net::SocketAddr to, net::SyncKeys request) -> asio::awaitable<std::vector<net::Message>> {
    std::vector<net::Message> replies;
    auto c = co_await net::connect_to_peer(to);
    if (!c) co_return replies;
    while (replies.size() < 1000) {
      auto reply = co_await net::send_request(*c, request);
      if (!reply) break;
      replies.push_back(std::move(*reply));
      auto* delta = std::get_if<net::SyncDelta>(&replies.back());
      if (!delta || !delta->next) break;
      request.from = delta->next;
    }
    co_return replies;
  };
  struct Case {
    const char* name;
    std::vector<net::SyncRange> ranges;
    std::optional<FullKey> from;
  };
  std::vector<Case> cases = {{"one narrow range", {{5, 9, 0, 0, 0}}, std::nullopt},
                             {"a quarter of the store", {}, std::nullopt},
                             {"all of it", {}, std::nullopt},
                             {"all of it, from near the end", {}, FullKey{"ns", "k99"}}};
  for (uint64_t p = 0; p < 64; ++p) cases[1].ranges.push_back({p * 4 + 1, 8, 0, 0, 0});
  for (const size_t c : {2, 3}) {
    for (uint64_t p = 0; p < 256; ++p) cases[c].ranges.push_back({p, 8, 0, 0, 0});
  }
  // Listing all but every eleventh key of the ranges as held here: most keys cost the reply
  // nothing, so a reply walks many keys before it fills.
  for (const bool listing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (listing ? ", most keys listed as held" : ""));
      const PositionSpans spans(c.ranges, 0);
      net::SyncKeys request{me, c.ranges, {}, {}, c.from};
      std::vector<std::string> expected;
      for (int i = 0; i < 3000; ++i) {
        const FullKey key{"ns", "k" + std::to_string(i)};
        if (!spans.contains(sync_position(key))) continue;
        if (listing && i % 11 != 0) {
          request.keys.push_back({key, node.storage->storage_version_ids(key)});
          continue;
        }
        if (!(c.from && key < *c.from)) expected.push_back(key.key);
      }
      std::sort(expected.begin(), expected.end());
      if (!listing) {
        ASSERT_FALSE(expected.empty());
      }
      std::vector<std::string> seen;
      const auto replies = runtime::run_sync(follow(node.node->bound_address(), request));
      ASSERT_FALSE(replies.empty());
      for (const auto& reply : replies) {
        ASSERT_LT(net::encode_message(reply)->size(), 2 * config.sync_frame_bytes);
        const auto& delta = std::get<net::SyncDelta>(reply);
        EXPECT_TRUE(delta.wanted.empty());
        for (const auto& [key, versions] : delta.updates) seen.push_back(key.key);
      }
      EXPECT_FALSE(std::get<net::SyncDelta>(replies.back()).next);
      EXPECT_EQ(seen, expected);
    }
  }
}

// A 92-byte SyncRequest is answered with one frame's worth of what the requester lacks, tombstones
// inside the same budget; a requester that lists what it took gets the rest, each key once.
TEST(SyncBounds, ASyncRequestIsAnsweredWithinOneFrame) {
  ClusterConfig config = without_periodic_traffic();
  config.sync_frame_bytes = 8192;
  StoreMember node = start_store_member(std::nullopt, config);
  fill(node, 1000);
  for (int i = 0; i < 1000; ++i) {
    node.storage->insert_tombstone(
        {FullKey{"ns", "t" + std::to_string(i)}, Timestamp::now(), VectorClock{{{"x", uint64_t(i + 1)}}}, "x"});
  }
  const auto ask = [](net::SocketAddr to, net::Message request) -> asio::awaitable<Result<net::Message>> {
    auto c = co_await net::connect_to_peer(to);
    if (!c) co_return fail(c.error());
    co_return co_await net::send_request(*c, std::move(request));
  };
  net::SyncRequest request{net::NodeId::random(), {}, {}};
  std::map<std::string, int> keys, tombstones;  // times each arrived
  for (int replies = 0; replies < 1000; ++replies) {
    auto got = runtime::run_sync(ask(node.node->bound_address(), request));
    ASSERT_TRUE(got.ok()) << got.error().display();
    ASSERT_LT(net::encode_message(*got)->size(), 2 * config.sync_frame_bytes);
    auto& response = std::get<net::SyncResponse>(*got);
    if (response.updates.empty() && response.tombstones.empty()) break;
    for (const auto& [key, versions] : response.updates) {
      ++keys[key.key];
      request.keys[key] = versions.back().write_id;
    }
    for (const auto& t : response.tombstones) {
      ++tombstones[t.key.key];
      request.tombstones[t.key] = t.vector_clock;
    }
  }
  EXPECT_EQ(keys.size(), 1000u);
  EXPECT_EQ(tombstones.size(), 1000u);
  for (const auto& [key, times] : keys) EXPECT_EQ(times, 1) << key;
  for (const auto& [key, times] : tombstones) EXPECT_EQ(times, 1) << key;
}

// A version too big for any frame (17 MiB) is passed over with one warning naming its key, however
// many passes meet it, and a key of two versions that fit a frame each but not together is sent
// over several frames: neither holds up the small keys behind them, whichever side holds them.
// The frame here is 64 KiB, so two versions of 80 KiB take the road two of 9 MiB take in 1 MiB
// frames under the 16 MiB limit.
TEST(SyncBounds, AVersionOverAFrameHoldsUpNoOtherKey) {
  ClusterConfig config = small_budget();
  config.sync_frame_bytes = 64 << 10;
  config.anti_entropy_timeout = std::chrono::seconds(30);
  for (const bool holder_asks : {false, true}) {
    SCOPED_TRACE(holder_asks ? "the holder sends what its peer lacks" : "the peer's replies carry it");
    StoreMember holder = start_store_member(std::nullopt, config);
    StoreMember behind = start_store_member(std::nullopt, config);
    holder.storage->insert_version("ns", "big", version_of(Json(std::string(17 << 20, 'x')), "w-big"));
    holder.storage->insert_version("ns", "two", version_of(Json(std::string(80 << 10, 'y')), "w-two-1"));
    VersionedValue second = version_of(Json(std::string(80 << 10, 'z')), "w-two-2");
    second.previous_version = "w-two-1";
    holder.storage->insert_version("ns", "two", std::move(second));
    fill(holder, 600);
    Warnings warnings;
    StoreMember& asker = holder_asks ? holder : behind;
    StoreMember& peer = holder_asks ? behind : holder;
    for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(runtime::run_sync(asker.node->anti_entropy_with(peer.info())));
    EXPECT_EQ(behind.storage->storage_key_count(), 601u);
    EXPECT_FALSE(behind.storage->storage_get("ns", "big").ok());
    auto two = behind.storage->storage_versions("ns", "two");
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ(two->back().write_id, "w-two-2");
    const auto seen = warnings.take();
    ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.front().rfind("Value of " + fullkey_debug({"ns", "big"}) + " (write w-big)", 0), 0u) << seen.front();
    EXPECT_NE(seen.front().find("too large to replicate"), std::string::npos) << seen.front();
  }
}

// A peer far behind on a key of a long history is brought level a frame at a time, whichever side
// asks, and every frame the holder fills reads from its store only what the frame carries: each
// version about once in all. Reading the whole history for each frame instead would hold it in
// memory at every reply (for the writer of a key of 150,000 versions, hundreds of MB each time, kept
// by the allocator) and cost the holder the history's length per frame.
TEST(SyncBounds, APeerFarBehindOnALongHistoryIsSentEachVersionAboutOnce) {
  ClusterConfig config = small_budget();
  config.sync_frame_bytes = 16 << 10;
  config.anti_entropy_timeout = std::chrono::seconds(60);
  constexpr uint64_t kVersions = 3000;
  constexpr uint64_t kAlreadyThere = 100;  // the peer holds the first few
  for (const bool holder_asks : {false, true}) {
    SCOPED_TRACE(holder_asks ? "the holder sends what its peer lacks" : "the peer's replies carry it");
    StoreMember holder = start_store_member(std::nullopt, config);
    StoreMember behind = start_store_member(std::nullopt, config);
    for (uint64_t i = 0; i < kVersions; ++i) {
      ASSERT_TRUE(holder.storage->storage_put("ns", "hot", Json(i), &holder.node->clock_name()).ok());
    }
    auto history = holder.storage->storage_versions("ns", "hot");
    ASSERT_TRUE(history.ok());
    for (uint64_t i = 0; i < kAlreadyThere; ++i) behind.storage->insert_version("ns", "hot", (*history)[i]);
    StoreMember& asker = holder_asks ? holder : behind;
    StoreMember& peer = holder_asks ? behind : holder;
    const uint64_t sent_before = holder.node->sync_bytes_sent();
    EXPECT_TRUE(runtime::run_sync(asker.node->anti_entropy_with(peer.info())));
    auto taken = behind.storage->storage_versions("ns", "hot");
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->size(), kVersions);
    // Many frames, so that a whole history read at each would show many times over.
    const uint64_t frames = (holder.node->sync_bytes_sent() - sent_before) / config.sync_frame_bytes;
    EXPECT_GT(frames, 20u);
    // Each frame may read once more the version that did not fit the frame before.
    EXPECT_LE(holder.node->sync_versions_read(), kVersions - kAlreadyThere + 2 * frames + 2);
    EXPECT_GE(holder.node->sync_versions_read(), kVersions - kAlreadyThere);
  }
}

// A peer's version carrying a clock counter at the top of its range is refused with a warning (a
// later local write could not advance it), and a local write over such a clock already held (from
// an older log) never compares earlier than what it replaced.
TEST(SyncBounds, AClockAtTheTopOfItsRangeIsRefusedAndNeverWraps) {
  StoreMember node = start_store_member(std::nullopt, small_budget());
  fill(node, 10);
  const std::string self = node.node->clock_name();
  Warnings warnings;
  net::NodeId peer_id = net::NodeId::random();
  FakePeer peer([&](const net::Message& m) -> std::optional<net::Message> {
    if (auto* d = std::get_if<net::SyncDigests>(&m)) return all_differ(peer_id, *d, 1);
    net::SyncDelta reply = empty_delta(peer_id);
    if (auto* keys = std::get_if<net::SyncKeys>(&m); keys && !keys->from) {
      reply.updates.push_back(
          {FullKey{"ns", "top"},
           {version_of(Json("peer's"), "w-top", VectorClock{{{self, std::numeric_limits<uint64_t>::max()}}})}});
      reply.tombstones.push_back({FullKey{"ns", "k3"}, Timestamp::now(), VectorClock{{{"x", uint64_t{1} << 63}}}, "x"});
    }
    return reply;
  });
  EXPECT_TRUE(runtime::run_sync(node.node->anti_entropy_with(peer.info())));
  EXPECT_FALSE(node.storage->storage_get("ns", "top").ok());
  EXPECT_TRUE(node.storage->storage_get("ns", "k3").ok());
  const auto seen = warnings.take();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& w : seen) {
    EXPECT_EQ(w.rfind("Refused 1 version(s) from " + peer.id().short_text() + ": ", 0), 0u) << w;
    EXPECT_NE(w.find("carries a vector clock counter at the top of its range"), std::string::npos) << w;
  }

  // Held already (a log written before the refusal): the next local write saturates, it does not wrap.
  const VectorClock top{{{self, std::numeric_limits<uint64_t>::max()}}};
  node.storage->insert_version("ns", "old", version_of(Json(1), "w-old", top));
  auto next = node.storage->storage_put("ns", "old", Json(2), &self);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(compare_clocks(next->vector_clock, top), ClockOrdering::kLess);
  EXPECT_EQ(next->vector_clock.clocks.at(self), std::numeric_limits<uint64_t>::max());
}

// A stranger sends node B a version of another key under the write id of a write B missed. The id
// names that write's value and time, so the stranger's version is refused, and the missed write
// reaches B at the next pass. An id of another form is held by the first version that came with it;
// a later version under it is refused with a warning, and the one held keeps its place.
TEST(SyncBounds, AReusedWriteIdNeitherKeepsAWriteOffNorReplacesOne) {
  StoreMember a = start_store_member(std::nullopt, without_periodic_traffic());
  StoreMember b = start_store_member(std::nullopt, without_periodic_traffic());
  auto missed = a.storage->storage_put("ns", "p", Json("honest"), &a.node->clock_name());
  ASSERT_TRUE(missed.ok());
  Warnings warnings;
  const auto send = [](net::SocketAddr to, net::Message m) -> asio::awaitable<Result<net::Message>> {
    auto c = co_await net::connect_to_peer(to);
    co_return co_await net::send_request(*c, std::move(m));
  };
  VersionedValue forged = version_of(Json("stranger's"), missed->write_id, VectorClock{{{"s", 1}}});
  forged.timestamp = missed->timestamp;
  auto refused =
      runtime::run_sync(send(b.node->bound_address(), net::WriteEvent{net::NodeId::random(), {"ns", "q"}, forged}));
  // Answered with the refusal, not an acknowledgement.
  ASSERT_TRUE(refused.ok()) << refused.error().display();
  ASSERT_TRUE(std::holds_alternative<net::ErrorMessage>(*refused));
  EXPECT_NE(std::get<net::ErrorMessage>(*refused).message.find("has the write id of another value or time"),
            std::string::npos);
  EXPECT_FALSE(b.storage->storage_get("ns", "q").ok());

  const Timestamp now = Timestamp::now();
  ASSERT_TRUE(runtime::run_sync(
      b.node->anti_entropy_with({a.node->node_id(), a.node->bound_address(), now, now, net::PeerStatus::kHealthy})));
  auto on_b = b.storage->storage_get("ns", "p");
  ASSERT_TRUE(on_b.ok());
  EXPECT_EQ(on_b->write_id, missed->write_id);
  EXPECT_EQ(*on_b->value, Json("honest"));

  // Ids of another form: first come, first held.
  auto first = runtime::run_sync(
      send(b.node->bound_address(),
           net::WriteEvent{net::NodeId::random(), {"ns", "r"}, version_of(Json(1), "given-id", {{{"s", 1}}})}));
  ASSERT_TRUE(first.ok());
  auto second = runtime::run_sync(
      send(b.node->bound_address(),
           net::WriteEvent{net::NodeId::random(), {"ns", "t"}, version_of(Json(2), "given-id", {{{"s", 1}}})}));
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_TRUE(std::holds_alternative<net::ErrorMessage>(*second));
  EXPECT_EQ(*b.storage->storage_get("ns", "r")->value, Json(1));
  EXPECT_FALSE(b.storage->storage_get("ns", "t").ok());
  size_t reuse_warnings = 0;
  for (const auto& w : warnings.take()) {
    if (w.find("has the write id of another value or time") != std::string::npos ||
        w.find("reuses the write id of another version held here") != std::string::npos)
      ++reuse_warnings;
  }
  EXPECT_EQ(reuse_warnings, 2u);
}

}  // namespace
}  // namespace vessik
