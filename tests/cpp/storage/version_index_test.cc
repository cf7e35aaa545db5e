// The time-ordered index must answer exactly as the walk of the causal graph does, whatever shape a
// key's history takes: random local writes, deletes, batches, peers' writes and merges, tombstones,
// rollbacks and odd replayed versions, then the same store replayed and copied.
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
    return view.shape == VersionIndex::Shape::kChain ? view.versions.size() : 0;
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
// version that became current, in store order.
struct History {
  CausalStorage& s;
  std::mt19937& rng;
  std::vector<FullKey> keys;
  std::vector<std::pair<FullKey, VersionedValue>> log;
  std::map<std::string, uint64_t> peer_counters;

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
    switch (pick(9)) {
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
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    CausalStorage s(new_engine());
    History h{s, rng, {{"ns", "a"}, {"ns", "b"}, {"ns", "c"}, {"other", "a"}}, {}, {}};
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

    CausalStorage replayed(new_engine());
    for (const auto& [key, version] : h.log) replayed.insert_version(key.ns, key.key, version);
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

}  // namespace
}  // namespace vessik
