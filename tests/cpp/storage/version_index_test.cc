// The time-ordered index must answer exactly as the walk of the causal graph does, whatever shape a
// key's history takes: random local writes, deletes, batches, peers' writes and merges, peers'
// versions arriving late, tombstones, rollbacks and odd replayed versions, then the same store
// replayed and copied. A peer that takes a long history in any order keeps it indexed without
// walking it; the chunked chain behind the index keeps time order as a sorted map does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/causal_storage.h"

namespace vessik {

// The walk itself, as the reads ran it before the index, and what the index holds.
class CausalStorageTestPeer {
 public:
  static std::optional<std::vector<std::string>> walked_history(CausalStorage& s, const FullKey& key) {
    std::vector<StoredVersionPtr> found;
    if (!s.walk_key(key, [&](const StoredVersionPtr& v) { found.push_back(v); })) return std::nullopt;
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a->timestamp() < b->timestamp(); });
    std::vector<std::string> ids;
    for (const auto& v : found) ids.push_back(v->write_id().text());
    return ids;
  }
  static std::optional<std::string> walked_version_at(CausalStorage& s, const FullKey& key, const Timestamp& at) {
    StoredVersionPtr candidate;
    auto walked = s.walk_key(key, [&](const StoredVersionPtr& v) {
      if (v->timestamp() > at) return;
      if (!candidate || v->timestamp() > candidate->timestamp()) candidate = v;
    });
    if (!walked || !candidate) return std::nullopt;
    return candidate->write_id().text();
  }
  // The number of versions the index holds for the key as a chain; 0 when the key walks.
  static size_t chained(const CausalStorage& s, const FullKey& key) {
    auto current = s.current_record(key);
    if (!current) return 0;
    auto view = s.index_.find<true>(key, current);
    return view.shape == VersionIndex::Shape::kChain ? view.size() : 0;
  }
};

namespace {

using Peer = CausalStorageTestPeer;
using Kind = RemoteWriteOutcome::Kind;

std::shared_ptr<quorl::Engine> new_engine() {
  return std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
}

Timestamp shifted(const Timestamp& t, int64_t nanos) { return Timestamp::from_unix_nanos(*t.unix_nanos() + nanos); }

std::vector<std::string> ids_of(const std::vector<VersionedValue>& versions) {
  std::vector<std::string> ids;
  for (const auto& v : versions) ids.push_back(v.write_id);
  return ids;
}

// Every read of every key, from the index and from the walk, at every version's time, one
// nanosecond either side, and before and after all of them. Counts in `chains` the keys that were
// chains of more than one version, so a caller can tell the index was in play.
void expect_index_matches_walk(CausalStorage& s, const std::vector<FullKey>& keys, const std::string& stage,
                               size_t& chains) {
  for (const auto& key : keys) {
    SCOPED_TRACE(stage + " " + key.key);
    auto walked = Peer::walked_history(s, key);
    auto versions = s.storage_versions(key.ns, key.key);
    ASSERT_EQ(versions.ok(), walked.has_value());
    EXPECT_EQ(s.storage_history(key.ns, key.key).ok(), walked.has_value());
    if (!walked) continue;
    ASSERT_EQ(ids_of(*versions), *walked);
    auto history = s.storage_history(key.ns, key.key).value();
    ASSERT_EQ(history.size(), versions->size());
    for (size_t i = 0; i < history.size(); ++i) {
      EXPECT_EQ(history[i].version_id, (*versions)[i].distinction_id);
      EXPECT_EQ(history[i].value, *(*versions)[i].value);
      EXPECT_EQ(history[i].timestamp, (*versions)[i].timestamp);
    }
    if (auto now = s.try_storage_history(key.ns, key.key)) {
      EXPECT_EQ(now->value().size(), history.size());
    }

    std::vector<Timestamp> times = {Timestamp{0, 0}, Timestamp{9'000'000'000LL, 0}};
    for (const auto& v : *versions) {
      times.push_back(v.timestamp);
      times.push_back(shifted(v.timestamp, -1));
      times.push_back(shifted(v.timestamp, 1));
    }
    for (const auto& at : times) {
      auto expected = Peer::walked_version_at(s, key, at);
      auto got = s.storage_version_at(key.ns, key.key, at);
      ASSERT_EQ(got.ok(), expected.has_value()) << at.to_rfc3339_z();
      if (expected) {
        EXPECT_EQ(got->write_id, *expected) << at.to_rfc3339_z();
      }
      if (auto now = s.try_storage_version_at(key.ns, key.key, at)) {
        EXPECT_EQ(now->ok(), got.ok());
        if (got.ok()) {
          EXPECT_EQ((*now)->write_id, got->write_id);
        }
      }
    }
    if (Peer::chained(s, key) > 1) ++chains;
  }
}

// A random history over a few keys. `log` gathers what a write-ahead log would replay: every
// version that became current or was kept in history (`superseded` maps the place of a kept one in
// `log` to the version it lost to), in store order.
struct History {
  CausalStorage& s;
  std::mt19937& rng;
  std::vector<FullKey> keys;
  std::vector<std::pair<FullKey, VersionedValue>> log;
  std::map<size_t, std::string> superseded;
  std::map<std::string, uint64_t> peer_counters;
  size_t peer_versions = 0;

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  const FullKey& any_key() { return keys[pick(keys.size())]; }
  Json any_value() { return pick(4) == 0 ? Json(nullptr) : Json(static_cast<int>(pick(5))); }

  VectorClock any_clock() {
    VectorClock c;
    for (const char* node : {"a", "b"}) {
      if (pick(2)) peer_counters[node] += pick(3);
      if (peer_counters[node]) c.clocks[node] = peer_counters[node];
    }
    return c;
  }

  void step() {
    const FullKey& key = any_key();
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:  // a put, a delete (a null put) among them
        log.emplace_back(key, s.storage_put(key.ns, key.key, any_value()).value());
        break;
      case 3: {  // a batch that may write one key twice
        std::vector<std::pair<FullKey, Json>> items = {
            {key, any_value()}, {any_key(), any_value()}, {key, any_value()}};
        std::vector<FullKey> written;
        for (const auto& item : items) written.push_back(item.first);
        auto stored = s.storage_put_batch(std::move(items)).value();
        for (size_t i = 0; i < stored.size(); ++i) log.emplace_back(written[i], stored[i]);
        break;
      }
      case 4:
      case 5: {  // a peer's write, merged when concurrent
        auto incoming = any_clock();
        auto out = s.apply_remote_write(key.ns, key.key, any_value(), incoming).value();
        if (out.kind == Kind::kApplied) log.emplace_back(key, out.version);
        if (out.kind == Kind::kConflict) {
          auto merged = s.merge_concurrent_write(key.ns, key.key, out.version, any_value(), out.incoming_clock).value();
          if (merged.distinction_id != "tombstone") log.emplace_back(key, merged);
        }
        break;
      }
      case 6:
        if (pick(3) == 0) {
          EXPECT_TRUE(s.create_tombstone(key.ns, key.key, any_clock(), "peer"));
        }
        break;
      case 7: {  // a write whose log append failed
        auto failed = s.storage_put(key.ns, key.key, any_value()).value();
        s.storage_rollback(key, failed);
        break;
      }
      case 8: odd_replay(key); break;
      case 9: peer_version(key); break;
    }
  }

  // A peer's version as the cluster takes it, stamped near the key's current version: current when
  // it wins, else kept in history (a late arrival), sometimes at the very time of another version.
  void peer_version(const FullKey& key) {
    auto current = s.storage_get(key.ns, key.key);
    const int64_t offsets[] = {-40, -3, -1, 0, 2};
    Timestamp at = shifted(current ? current->timestamp : Timestamp::now(), offsets[pick(5)]);
    if (current && pick(4) == 0) {
      auto versions = s.storage_versions(key.ns, key.key).value();
      at = versions[pick(versions.size())].timestamp;
    }
    VersionedValue v{std::make_shared<const Json>(any_value()),
                     at,
                     "peer" + std::to_string(peer_versions++) + "_" + std::to_string(write_id_nanos(at)),
                     "peer's id",
                     std::nullopt,
                     any_clock()};
    auto out = s.apply_replica_version(key, std::move(v)).value();
    if (out.kind == ReplicaOutcome::Kind::kKept) superseded[log.size()] = *out.superseded_by;
    if (out.kind == ReplicaOutcome::Kind::kApplied || out.kind == ReplicaOutcome::Kind::kKept) {
      log.emplace_back(key, out.version);
    }
  }

  // Versions only a replayed log can bring: an equal or earlier time, an unknown previous version.
  void odd_replay(const FullKey& key) {
    auto current = s.storage_get(key.ns, key.key);
    const Timestamp base = current ? current->timestamp : Timestamp::now();
    const int shape = static_cast<int>(pick(3));
    const Timestamp at = shape == 0 ? base : shifted(base, shape == 1 ? -5 : 7);
    std::optional<std::string> previous;
    if (shape == 2)
      previous = "never-written";
    else if (current)
      previous = current->write_id;
    VersionedValue v{std::make_shared<const Json>(Json("odd")),
                     at,
                     "odd" + std::to_string(log.size()) + "_" + std::to_string(write_id_nanos(at)),
                     "odd",
                     previous,
                     VectorClock{}};
    s.insert_version(key.ns, key.key, v);
    log.emplace_back(key, std::move(v));
  }
};

TEST(VersionIndex, AnswersAsTheWalkOverRandomHistoriesReplaysAndCopies) {
  size_t chains = 0;
  size_t kept = 0;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    CausalStorage s(new_engine());
    History h{s, rng, {{"ns", "a"}, {"ns", "b"}, {"ns", "c"}, {"other", "a"}}, {}, {}, {}, 0};
    // Early seeds favour plain writes, so long chains form beside the odd shapes.
    const int steps = seed % 4 == 0 ? 240 : 100;
    for (int i = 0; i < steps; ++i) {
      if (seed % 2 == 0 && i % 3) {
        const FullKey& key = h.any_key();
        h.log.emplace_back(key, s.storage_put(key.ns, key.key, h.any_value()).value());
      } else {
        h.step();
      }
    }
    expect_index_matches_walk(s, h.keys, "live", chains);
    kept += h.superseded.size();

    CausalStorage replayed(new_engine());
    for (size_t i = 0; i < h.log.size(); ++i) {
      const auto& [key, version] = h.log[i];
      if (auto later = h.superseded.find(i); later != h.superseded.end()) {
        replayed.insert_superseded_version(key.ns, key.key, version, later->second);
      } else {
        replayed.insert_version(key.ns, key.key, version);
      }
    }
    expect_index_matches_walk(replayed, h.keys, "replayed", chains);
    // Written on after the replay, as an opened database is.
    for (const auto& key : h.keys) replayed.storage_put(key.ns, key.key, Json("after")).value();
    expect_index_matches_walk(replayed, h.keys, "written after replay", chains);

    auto snapshot = s.export_snapshot();
    auto copied =
        CausalStorage::storage_from_snapshot(new_engine(), std::move(snapshot.current), std::move(snapshot.history));
    expect_index_matches_walk(*copied, h.keys, "copied", chains);
  }
  EXPECT_GT(chains, 16u);
  EXPECT_GT(kept, 16u);
}

// A write id filed a second time joins whatever reaches it: every key walks from then on, and
// still answers as the walk does.
TEST(VersionIndex, AnIdFiledTwiceSendsEveryKeyToTheWalk) {
  CausalStorage s(new_engine());
  for (int i = 0; i < 3; ++i) s.storage_put("ns", "a", Json(i)).value();
  auto b = s.storage_put("ns", "b", Json("b")).value();
  ASSERT_EQ(Peer::chained(s, {"ns", "a"}), 3u);
  s.insert_version("ns", "c", b);  // b's id again, under another key
  EXPECT_EQ(Peer::chained(s, {"ns", "a"}), 0u);
  size_t chains = 0;
  expect_index_matches_walk(s, {{"ns", "a"}, {"ns", "b"}, {"ns", "c"}}, "shared id", chains);
  EXPECT_EQ(chains, 0u);
}

// A long chain is read at a time on the caller's thread at any length; its history only up to
// the bound, past which the pool copies it.
TEST(VersionIndex, ReadsAtOnceFromALongChain) {
  CausalStorage s(new_engine());
  const size_t bound = CausalStorage::kHistoryAtOnce;
  std::vector<VersionedValue> written;
  for (size_t i = 0; i <= bound; ++i) written.push_back(s.storage_put("ns", "k", Json(i)).value());
  ASSERT_EQ(Peer::chained(s, {"ns", "k"}), bound + 1);
  auto at = s.try_storage_version_at("ns", "k", written[bound / 2].timestamp);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->value().write_id, written[bound / 2].write_id);
  EXPECT_FALSE(s.try_storage_history("ns", "k"));
  EXPECT_EQ(s.storage_history("ns", "k").value().size(), bound + 1);
}

// The orders a peer can take one key's versions in: in order; shuffled in small windows (several
// senders at once); the newest part first, then the rest oldest first (live writes ahead of an
// anti-entropy pass); newest first; at random.
std::vector<std::pair<std::string, std::vector<size_t>>> arrival_orders(size_t n) {
  std::vector<size_t> in_order(n);
  for (size_t i = 0; i < n; ++i) in_order[i] = i;
  std::mt19937 rng(11);
  auto windows = in_order;
  for (size_t i = 0; i < n; i += 16) std::shuffle(windows.begin() + i, windows.begin() + std::min(n, i + 16), rng);
  auto newest_part_first = in_order;
  std::rotate(newest_part_first.begin(), newest_part_first.begin() + n * 2 / 3, newest_part_first.end());
  auto newest_first = in_order;
  std::reverse(newest_first.begin(), newest_first.end());
  auto random = in_order;
  std::shuffle(random.begin(), random.end(), rng);
  return {{"in order", in_order},
          {"shuffled in windows", windows},
          {"newest part first", newest_part_first},
          {"newest first", newest_first},
          {"random", random}};
}

// Every read of the key on `peer` gives the writer's answer: the history (ids, values, times) and
// the version at each version's time and a nanosecond either side.
void expect_reads_as_writer(CausalStorage& peer, CausalStorage& writer, const std::vector<VersionedValue>& written) {
  auto theirs = writer.storage_history("ns", "k").value();
  auto mine = peer.storage_history("ns", "k").value();
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].version_id, theirs[i].version_id);
    EXPECT_EQ(mine[i].value, theirs[i].value);
    EXPECT_EQ(mine[i].timestamp, theirs[i].timestamp);
  }
  EXPECT_EQ(ids_of(peer.storage_versions("ns", "k").value()), ids_of(written));
  EXPECT_EQ(peer.storage_get("ns", "k").value().write_id, written.back().write_id);
  for (const auto& v : written) {
    for (int64_t d : {-1, 0, 1}) {
      const Timestamp at = shifted(v.timestamp, d);
      auto expected = writer.storage_version_at("ns", "k", at);
      auto got = peer.storage_version_at("ns", "k", at);
      ASSERT_EQ(got.ok(), expected.ok());
      if (got.ok()) {
        ASSERT_EQ(got->write_id, expected->write_id);
      }
    }
  }
}

// A peer taking a key's long history, in any order, places each version that arrives behind the
// current one without walking the key: taking N versions walks fewer than N in all (a walk per
// late version would read about N * N / 2), the key stays indexed as on its writer, so reading it
// walks nothing either, and every read answers as the writer's. The same holds for the peer's log
// replayed into a new store, as when the peer opens its directory again.
TEST(VersionIndex, APeerTakesALongHistoryInAnyOrderWithoutWalkingIt) {
  constexpr size_t kVersions = 3000;
  CausalStorage writer(new_engine());
  const std::string node = "A";
  std::vector<VersionedValue> written;
  for (size_t i = 0; i < kVersions; ++i) written.push_back(writer.storage_put("ns", "k", Json(i % 7), &node).value());
  const FullKey key{"ns", "k"};
  ASSERT_EQ(Peer::chained(writer, key), kVersions);

  for (const auto& [name, order] : arrival_orders(kVersions)) {
    SCOPED_TRACE(name);
    CausalStorage peer(new_engine());
    std::vector<std::pair<VersionedValue, std::optional<std::string>>> log;
    for (size_t i : order) {
      auto out = peer.apply_replica_version(key, written[i]).value();
      ASSERT_TRUE(out.kind == ReplicaOutcome::Kind::kApplied || out.kind == ReplicaOutcome::Kind::kKept);
      log.emplace_back(out.version, out.superseded_by);
    }
    // Asserted, so that a store that walks stops here rather than walk at every read below.
    ASSERT_LT(peer.causal_graph().nodes_walked(), kVersions);
    ASSERT_EQ(Peer::chained(peer, key), kVersions);
    const uint64_t walked = peer.causal_graph().nodes_walked();
    expect_reads_as_writer(peer, writer, written);
    EXPECT_EQ(peer.causal_graph().nodes_walked(), walked);

    CausalStorage replayed(new_engine());
    for (const auto& [version, later] : log) {
      if (later) {
        replayed.insert_superseded_version("ns", "k", version, *later);
      } else {
        replayed.insert_version("ns", "k", version);
      }
    }
    ASSERT_LT(replayed.causal_graph().nodes_walked(), kVersions);
    ASSERT_EQ(Peer::chained(replayed, key), kVersions);
    expect_reads_as_writer(replayed, writer, written);
  }
}

// The chunked chain against a sorted map, through appends, placements anywhere (which split the
// oldest, middle and newest chunks) and refused equal times, then built at once from the result.
TEST(VersionChain, KeepsTimeOrderAcrossChunksAsASortedMapDoes) {
  const auto value = StoredValue::make(VersionId("v"), std::make_shared<const Json>(1));
  auto version_at = [&](int64_t nanos) {
    return make_stored_version(value, Timestamp::from_unix_nanos(nanos), VersionId("v_" + std::to_string(nanos)),
                               VersionId::absent(), VectorClock{});
  };
  constexpr int64_t kSpan = 4 * VersionChain::kChunk;
  struct Case {
    const char* name;
    double appends;  // the share of steps that append after the newest version
  };
  const Case cases[] = {{"mostly appends", 0.9}, {"half and half", 0.5}, {"placements only", 0.0}};
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionChain chain;
    std::map<int64_t, StoredVersionPtr> model;
    int64_t newest = 1'000'000;
    for (int step = 0; step < 6 * static_cast<int>(VersionChain::kChunk); ++step) {
      if (!model.empty() && std::bernoulli_distribution(c.appends)(rng)) {
        newest += std::uniform_int_distribution<int64_t>(1, 3)(rng);
        chain.push_back(version_at(newest));
        model.emplace(newest, version_at(newest));
        continue;
      }
      // Anywhere from well before the oldest to the newest: equal times are refused, nothing changed.
      const int64_t t = std::uniform_int_distribution<int64_t>(1'000'000 - kSpan, newest)(rng);
      const bool fresh = !model.contains(t);
      ASSERT_EQ(chain.insert(version_at(t)), fresh) << t;
      if (fresh) model.emplace(t, version_at(t));
      newest = std::max(newest, t);
    }
    std::vector<int64_t> expected;
    for (const auto& [t, v] : model) expected.push_back(t);
    auto times_of = [](const VersionChain& ch) {
      StoredRecords out;
      ch.append_to(out);
      std::vector<int64_t> times;
      for (const auto& v : out) times.push_back(*v->timestamp().unix_nanos());
      return times;
    };
    ASSERT_EQ(times_of(chain), expected);
    ASSERT_EQ(chain.size(), model.size());
    EXPECT_EQ(*chain.back()->timestamp().unix_nanos(), expected.back());
    StoredRecords sorted;
    chain.append_to(sorted);
    const VersionChain built(std::vector<StoredVersionPtr>(sorted.begin(), sorted.end()));
    EXPECT_EQ(times_of(built), expected);
    for (const VersionChain* ch : {static_cast<const VersionChain*>(&chain), &built}) {
      for (int64_t t = expected.front() - 2; t <= expected.back() + 2; ++t) {
        auto it = model.upper_bound(t);
        auto got = ch->at_or_before(Timestamp::from_unix_nanos(t));
        if (it == model.begin()) {
          ASSERT_FALSE(got) << t;
        } else {
          ASSERT_TRUE(got) << t;
          ASSERT_EQ(*got->timestamp().unix_nanos(), std::prev(it)->first) << t;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vessik
