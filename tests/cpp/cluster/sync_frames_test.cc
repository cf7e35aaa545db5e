// What anti-entropy packs stays within its frame whatever a key's history, its ids or its clocks'
// names hold: a key written apart on two nodes, far past what one listing can carry, ends the same
// on both in one pass of frames within the budget, and the next pass sends little; tombstones with
// long clock names and ids that need escapes are packed by what they take as written. What a node
// on a directory takes of one key from a frame costs one log sync, and is taken whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <mutex>
#include <set>

#include "cluster/sync_table.h"
#include "cluster_fixture.h"
#include "fake_peer.h"
#include "persistence/value_store.h"
#include "runtime/runtime.h"
#include "support/test_support.h"
#include "support/vessik_access.h"

namespace vessik {
namespace {

using namespace cluster_test;

constexpr size_t kBudget = 8 << 10;

ClusterConfig small_frames() {
  ClusterConfig c = without_periodic_traffic();
  c.sync_frame_bytes = kBudget;
  return c;
}

net::PeerInfo info_of(const StoreMember& m) {
  const Timestamp now = Timestamp::now();
  return {m.node->node_id(), m.node->bound_address(), now, now, net::PeerStatus::kHealthy};
}

void write(StoreMember& m, const std::string& key, int versions) {
  for (int i = 0; i < versions; ++i) {
    ASSERT_TRUE(m.storage->storage_put("ns", key, Json(i), &m.node->clock_name()).ok());
  }
}

std::vector<std::string> sorted_ids(StoreMember& m, const std::string& key) {
  auto ids = m.storage->storage_version_ids({"ns", key});
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string current_id(StoreMember& m, const std::string& key) {
  auto current = m.storage->storage_get("ns", key);
  return current ? current->write_id : "";
}

size_t largest_frame(const StoreMember& a, const StoreMember& b) {
  return std::max(a.node->largest_sync_frame(), b.node->largest_sync_frame());
}

// A node on a directory.
DirMember dir_member(const std::filesystem::path& dir, ClusterConfig config = without_periodic_traffic()) {
  DirMember m{dir, std::move(config), {}};
  EXPECT_TRUE(m.start());  // the caller asserts that both of its nodes run
  return m;
}

net::PeerInfo info_of(const Member& m) {
  const Timestamp now = Timestamp::now();
  return {m.node->node_id(), m.addr(), now, now, net::PeerStatus::kHealthy};
}

uint64_t log_syncs(const Member& m) { return VessikTestAccess::wal(*m.db)->syncs(); }

// Every version of the key, oldest first, as the store holds it.
std::vector<VersionedValue> versions_of(const Member& m, const std::string& key) {
  auto history = VessikTestAccess::storage(*m.db)->storage_versions("ns", key);
  return history ? *history : std::vector<VersionedValue>{};
}

// What a reader sees of the key: each version's id, time and value in history order, the current
// version, and the version get_at finds at each version's time and just before it.
std::vector<std::string> seen_of(const Member& m, const std::string& key) {
  std::vector<std::string> seen;
  const auto versions = versions_of(m, key);
  for (const auto& v : versions) seen.push_back(v.write_id + " " + v.timestamp.to_rfc3339_z() + " " + v.value->dump());
  auto current = runtime::run_sync(m.db->lookup_tiered("ns", key));
  seen.push_back("current " + (current ? current->write_id : current.error().display()));
  for (const auto& v : versions) {
    for (const Timestamp at : {v.timestamp, Timestamp::from_unix_nanos(*v.timestamp.unix_nanos() - 1)}) {
      auto found = runtime::run_sync(m.db->get_at("ns", key, at));
      seen.push_back("at " + at.to_rfc3339_z() + " " + (found ? found->write_id : found.error().display()));
    }
  }
  return seen;
}

void write_batch(const Member& m, const std::string& key, int versions, const std::string& tag) {
  std::vector<BatchItem> items;
  for (int i = 0; i < versions; ++i) items.push_back({"ns", key, Json{{"by", tag}, {"i", i}}});
  ASSERT_TRUE(runtime::run_sync(m.db->put_batch(std::move(items))).ok());
}

// Two nodes on a directory wrote one key apart, a batch each. One pass brings each the other's
// versions, and what a node takes from a frame is logged as a batch is: its log syncs follow the
// frames it took, never the versions (one a version would be 600 on each side). Both end with the
// same history, ids, times, current version and get_at, also once each has replayed its log.
TEST(SyncFrames, AKeysHistoryTakenFromFramesCostsALogSyncAFrameAndEndsTheSameOnBothNodes) {
  constexpr int kEach = 600;
  const auto root = testing::scratch_dir("written_apart");
  DirMember asker = dir_member(root / "asker");
  DirMember peer = dir_member(root / "peer");
  ASSERT_TRUE(asker.m.db && peer.m.db);
  write_batch(asker.m, "busy", kEach, "asker");
  write_batch(peer.m, "busy", kEach, "peer");
  const uint64_t asker_before = log_syncs(asker.m), peer_before = log_syncs(peer.m);

  ASSERT_TRUE(runtime::run_sync(asker.m.node->anti_entropy_with(info_of(peer.m))));
  const uint64_t asker_syncs = log_syncs(asker.m) - asker_before, peer_syncs = log_syncs(peer.m) - peer_before;
  EXPECT_GE(asker_syncs, 1u);
  EXPECT_GE(peer_syncs, 1u);
  EXPECT_LE(asker_syncs * 10, static_cast<uint64_t>(kEach)) << asker_syncs << " log syncs took the peer's versions";
  EXPECT_LE(peer_syncs * 10, static_cast<uint64_t>(kEach)) << peer_syncs << " log syncs took the asker's versions";

  const auto seen = seen_of(asker.m, "busy");
  EXPECT_EQ(versions_of(asker.m, "busy").size(), 2u * kEach);
  EXPECT_EQ(seen, seen_of(peer.m, "busy"));
  for (DirMember* m : {&asker, &peer}) {
    m->stop();
    ASSERT_TRUE(m->start());
    EXPECT_EQ(seen_of(m->m, "busy"), seen);
  }
  asker.stop();
  peer.stop();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// A frame whose versions cannot all be made durable (a value file cannot be written) is taken by
// none of them: the node that pushed them is told so (its pass does not end level), no version of
// the key is seen on the taker, and its log holds none of them when it opens again.
TEST(SyncFrames, AFrameThatCannotBeMadeDurableIsTakenByNoneOfItsVersions) {
  const auto root = testing::scratch_dir("not_durable");
  DirMember writer = dir_member(root / "writer");
  DirMember taker = dir_member(root / "taker");
  ASSERT_TRUE(writer.m.db && taker.m.db);
  write_batch(writer.m, "busy", 40, "writer");
  const auto written = versions_of(writer.m, "busy");
  ASSERT_EQ(written.size(), 40u);
  // The first version's value file has a full directory at its temporary name that cannot be moved
  // aside (every aside name is taken).
  auto blocked = persistence::value_file_path(root / "taker" / "values", written.front().distinction_id);
  blocked += ".tmp";
  std::filesystem::create_directories(blocked / "kept");
  for (int n = 1; n <= 100; ++n) std::filesystem::create_directories(blocked.string() + ".aside-" + std::to_string(n));

  EXPECT_FALSE(runtime::run_sync(writer.m.node->anti_entropy_with(info_of(taker.m))));
  EXPECT_TRUE(versions_of(taker.m, "busy").empty());
  EXPECT_FALSE(runtime::run_sync(taker.m.db->lookup_tiered("ns", "busy")).ok());
  taker.stop();
  ASSERT_TRUE(taker.start());
  EXPECT_TRUE(versions_of(taker.m, "busy").empty());
  writer.stop();
  taker.stop();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// One key written apart on both nodes (or on one), its listing many frames long, beside small keys
// of the same ranges written apart too: one pass brings each node every version the other held,
// both end on the same current version, no frame passes about its budget, and a second pass
// finds them in sync and sends a small part of what the first did.
TEST(SyncFrames, AKeyWrittenApartPastOneListingConvergesInOnePassOfBoundedFrames) {
  struct Case {
    const char* name;
    int asker_versions;
    int peer_versions;
  };
  const Case cases[] = {
      {"both wrote it", 600, 600},
      {"the peer alone wrote it", 0, 1200},
      {"the asker alone wrote it", 1200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreMember asker = start_store_member(std::nullopt, small_frames());
    StoreMember peer = start_store_member(std::nullopt, small_frames());
    write(asker, "busy", c.asker_versions);
    write(peer, "busy", c.peer_versions);
    for (int i = 0; i < 40; ++i) write(i % 2 ? asker : peer, "small" + std::to_string(i), 3);

    ASSERT_TRUE(runtime::run_sync(asker.node->anti_entropy_with(info_of(peer))));
    const auto ids = sorted_ids(asker, "busy");
    EXPECT_EQ(ids.size(), static_cast<size_t>(c.asker_versions + c.peer_versions));
    EXPECT_EQ(ids, sorted_ids(peer, "busy"));
    EXPECT_EQ(current_id(asker, "busy"), current_id(peer, "busy"));
    for (int i = 0; i < 40; ++i) {
      const std::string key = "small" + std::to_string(i);
      EXPECT_EQ(sorted_ids(asker, key), sorted_ids(peer, key)) << key;
      EXPECT_EQ(sorted_ids(asker, key).size(), 3u) << key;
    }
    EXPECT_LE(largest_frame(asker, peer), 2 * kBudget);

    const uint64_t first = asker.node->sync_bytes_sent() + peer.node->sync_bytes_sent();
    ASSERT_TRUE(runtime::run_sync(asker.node->anti_entropy_with(info_of(peer))));
    const uint64_t second = asker.node->sync_bytes_sent() + peer.node->sync_bytes_sent() - first;
    EXPECT_LT(second * 10, first) << "the second pass sent " << second << " bytes, the first " << first;
    EXPECT_EQ(sorted_ids(asker, "busy"), ids);
  }
}

// Tombstones whose clocks name nodes at length, and versions whose ids are mostly escapes: every
// road that packs them (the asker's listing, the peer's reply, the asker's push of what the peer
// asks for) keeps each frame within about its budget, and both nodes end holding them all.
TEST(SyncFrames, LongClockNamesAndEscapedIdsArePackedByWhatTheyTake) {
  StoreMember holder = start_store_member(std::nullopt, small_frames());
  VectorClock wide;
  for (int n = 0; n < 6; ++n) wide.clocks[std::string(1500, static_cast<char>('a' + n))] = 1;
  for (int i = 0; i < 40; ++i) {
    holder.storage->insert_tombstone(
        Tombstone{{"ns", "gone" + std::to_string(i)}, Timestamp::now(), wide, "elsewhere"});
  }
  std::optional<std::string> previous;
  for (int i = 0; i < 150; ++i) {
    std::string id = "w" + std::string(100, '\x01') + std::to_string(i);
    holder.storage->insert_version("ns", "odd",
                                   VersionedValue{std::make_shared<const Json>(i), Timestamp{1000 + i, 0}, id, "d",
                                                  previous, VectorClock{{{"n", static_cast<uint64_t>(i + 1)}}}});
    previous = id;
  }
  const auto held = sorted_ids(holder, "odd");
  ASSERT_EQ(held.size(), 150u);

  // The holder asks (it lists and pushes), then the other node asks (the holder replies).
  for (bool holder_asks : {true, false}) {
    SCOPED_TRACE(holder_asks ? "the holder asks" : "the holder answers");
    holder.node->reset_largest_sync_frame();
    StoreMember other = start_store_member(std::nullopt, small_frames());
    StoreMember& asker = holder_asks ? holder : other;
    StoreMember& peer = holder_asks ? other : holder;
    ASSERT_TRUE(runtime::run_sync(asker.node->anti_entropy_with(info_of(peer))));
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(other.storage->has_tombstone("ns", "gone" + std::to_string(i))) << i;
    EXPECT_EQ(sorted_ids(other, "odd"), held);
    EXPECT_LE(largest_frame(holder, other), 2 * kBudget);
  }
}

// A peer of the build before windows: it reads no window, compares the whole key against what is
// listed and says nothing of where it settled. The pass still ends well within its frames: this
// node takes every version the peer holds, the peer is sent the ids of the window it was shown,
// and no frame passes about its budget.
TEST(SyncFrames, APeerThatReadsNoWindowIsStillServedInBoundedFrames) {
  StoreMember node = start_store_member(std::nullopt, small_frames());
  write(node, "busy", 400);
  const FullKey busy{"ns", "busy"};
  const std::vector<std::string> mine = sorted_ids(node, "busy");

  std::vector<VersionedValue> theirs;
  for (int i = 0; i < 50; ++i) {
    theirs.push_back({std::make_shared<const Json>(i), Timestamp{1000 + i, 0}, "old-peer-" + std::to_string(100 + i),
                      "d" + std::to_string(i), i ? std::optional<std::string>(theirs.back().write_id) : std::nullopt,
                      VectorClock{{{"old-peer", static_cast<uint64_t>(i + 1)}}}});
  }
  std::mutex mu;
  std::set<std::string> pushed;
  const net::NodeId peer_id = net::NodeId::random();
  FakePeer peer([&](const net::Message& m) -> std::optional<net::Message> {
    net::SyncDelta reply{peer_id, {}, {}, {}, std::nullopt};
    if (auto* d = std::get_if<net::SyncDigests>(&m)) {
      net::SyncDigests differ{peer_id, d->ranges};
      for (auto& r : differ.ranges) r.digest_a = ~r.digest_a;
      return differ;
    }
    if (auto* delta = std::get_if<net::SyncDelta>(&m)) {
      std::lock_guard lock(mu);
      for (const auto& [key, versions] : delta->updates) {
        for (const auto& v : versions) pushed.insert(v.write_id);
      }
      return reply;
    }
    const auto& keys = std::get<net::SyncKeys>(m);
    if (keys.from && busy < *keys.from) return reply;
    std::set<std::string> listed;
    bool asked = false;
    for (const auto& [key, ids] : keys.keys) {
      if (key == busy) listed.insert(ids.begin(), ids.end());
      asked |= key == busy;
    }
    const uint64_t at = sync_position(busy);
    for (const auto& r : keys.ranges) asked |= r.bits == 0 || (at >> (64 - r.bits)) == r.prefix;
    if (!asked) return reply;
    // The whole key against the listing, ten versions to a reply.
    std::vector<VersionedValue> lacking;
    for (const auto& v : theirs) {
      if (!listed.contains(v.write_id)) lacking.push_back(v);
    }
    if (lacking.size() > 10) {
      lacking.resize(10);
      reply.next = busy;
    } else {
      std::vector<std::string> wanted;
      for (const auto& id : listed) {
        if (!id.starts_with("old-peer-")) wanted.push_back(id);
      }
      reply.wanted.emplace_back(busy, std::move(wanted));
    }
    if (!lacking.empty()) reply.updates.emplace_back(busy, std::move(lacking));
    return reply;
  });
  Warnings warnings;
  EXPECT_TRUE(runtime::run_sync(node.node->anti_entropy_with(peer.info())));
  for (const auto& w : warnings.take()) ADD_FAILURE() << w;
  EXPECT_EQ(sorted_ids(node, "busy").size(), mine.size() + theirs.size());
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(pushed.empty());
    for (const auto& id : pushed) EXPECT_TRUE(std::binary_search(mine.begin(), mine.end(), id)) << id;
  }
  EXPECT_LE(node.node->largest_sync_frame(), 2 * kBudget);
}

// Peers that answer each windowed listing of a long key with a reply that stops inside its window
// and only seems to advance: a `settled` that creeps between the listed ids (the window's start and
// a zero byte), or one that settles a single listed id a reply and brings nothing. Each pass ends
// within a few frames naming the key, with one warning that the replies stopped advancing.
TEST(SyncFrames, APeerWhoseSettledOnlyCreepsEndsThePassWithinAFewFrames) {
  const FullKey busy{"ns", "busy"};
  using Settle = std::function<std::optional<std::string>(const net::KeyWindow&, const std::vector<std::string>&)>;
  struct Case {
    const char* name;
    Settle settle;
  };
  const Case cases[] = {
      {"creeps inside the window",
       [](const net::KeyWindow& w, const std::vector<std::string>&) -> std::optional<std::string> {
         return w.after.value_or("") + std::string(1, '\0');
       }},
      {"settles one listed id a reply",
       [](const net::KeyWindow&, const std::vector<std::string>& listed) -> std::optional<std::string> {
         if (listed.empty()) return std::nullopt;
         return *std::min_element(listed.begin(), listed.end());
       }},
  };
  ClusterConfig config = small_frames();
  config.sync_pass_keys_floor = 1024;  // a pass that mistook such replies for progress ends soon too
  StoreMember node = start_store_member(std::nullopt, config);
  write(node, "busy", 1200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const net::NodeId peer_id = net::NodeId::random();
    std::atomic<int> naming_busy{0};
    FakePeer peer(
        [&](const net::Message& m) -> std::optional<net::Message> {
          net::SyncDelta reply{peer_id, {}, {}, {}, std::nullopt};
          if (auto* d = std::get_if<net::SyncDigests>(&m)) {
            net::SyncDigests differ{peer_id, d->ranges};
            for (auto& r : differ.ranges) r.digest_a = ~r.digest_a;
            return differ;
          }
          auto* keys = std::get_if<net::SyncKeys>(&m);
          if (!keys || !keys->windows) return reply;
          std::vector<std::string> listed;
          for (const auto& [key, ids] : keys->keys) {
            if (key == busy) listed = ids;
          }
          for (const auto& w : *keys->windows) {
            if (w.key != busy) continue;
            ++naming_busy;
            reply.settled = c.settle(w, listed);
            if (reply.settled) reply.next = busy;
          }
          return reply;
        },
        peer_id);
    Warnings warnings;
    EXPECT_FALSE(runtime::run_sync(node.node->anti_entropy_with(peer.info())));
    EXPECT_LE(naming_busy.load(), 3);
    const auto seen = warnings.take();
    ASSERT_EQ(seen.size(), 1u) << (seen.empty() ? "" : seen.front());
    EXPECT_EQ(seen.front(), "Anti-entropy failed with " + peer_id.short_text() +
                                ": Storage error: the peer's replies stopped advancing");
  }
}

}  // namespace
}  // namespace vessik
