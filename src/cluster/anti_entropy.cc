// Anti-entropy with one healthy peer, in frames of at most about `sync_frame_bytes`, so that it
// works at any store size and a pass between two nodes in sync sends little. The requester
// compares the digests of 256 key ranges with the peer's, descends into the ranges that differ
// (16 parts at each step) until a range holds few keys, then lists those keys with the write ids
// of all their versions; the peer answers with the versions the requester lacks and the ids it
// lacks itself, which the requester then sends. Every version is taken through the replica store
// (logged like a replicated write, under the same rule), so both nodes end with every version the
// other held, losing ones included, and on the same current version. Tombstones travel with their
// keys: the peer's when it is not causally earlier than the requester's, and the requester's
// where the peer has none. Each frame's exchange has `anti_entropy_timeout`; the peer answers
// each frame from its own store (its table of digests is kept for the connection).
// Bounds, whatever the other side says: a pass spends at most what an honest pass between stores of
// the sizes both announce needs (PassBudget: ranges per level and in all, frames, time) and ends
// with one warning past it; each reply is checked to stay within the keys asked; an answer to one
// request collects only the keys one reply can carry, from the named ranges merged.
// A peer that asks with one SyncRequest (every key in one frame) is still answered.
#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "cluster/cluster_node.h"
#include "cluster/sync_table.h"
#include "network/framing.h"
#include "quorl/src/primitives/canonical_json.h"
#include "runtime/runtime.h"
#include "types/log.h"
#include "types/thread_annotations.h"

namespace vessik {

namespace {

void note(log::Level level, const std::string& text) { log::event(log::Target::kCluster, level, text); }

// What the tasks of one take_versions call report; they may run on several threads at once.
struct TakeReport {
  Mutex mu;
  Result<Unit> outcome GUARDED_BY(mu) = Unit{};
  size_t refused GUARDED_BY(mu) = 0;  // versions the store would not take from a peer
  std::string first_refusal GUARDED_BY(mu);

  void failed(const DatabaseError& error) {
    MutexLock lock(mu);
    if (error.kind() == DatabaseError::Kind::kInvalidData && refused++ == 0) first_refusal = error.display();
    if (outcome) outcome = fail(error);
  }
};

// One key's versions, in order; a failure is reported and the rest still taken.
asio::awaitable<void> take_key(NodeCore& core, const FullKey& key, std::vector<VersionedValue>& versions,
                               TakeReport& report) {
  if (core.storage->has_tombstone(key.ns, key.key)) {
    note(log::Level::kTrace, "Skipping update for deleted key " + fullkey_debug(key));
    co_return;
  }
  for (auto& version : versions) {
    auto taken = co_await core.replicas->take(key, std::move(version));
    if (taken) continue;
    note(log::Level::kDebug, "Failed to apply anti-entropy update: " + taken.error().display());
    report.failed(taken.error());
  }
}

// Keys side by side (each key's versions in order), so that their log appends share group commits
// instead of costing one sync each.
constexpr size_t kKeysTakenAtOnce = 64;

// A version a peer holds that a node would never write (stamped far ahead, a clock at the top of
// its range, an id this node holds for another version) is refused: one warning per frame.
void warn_refused(std::string_view peer, size_t refused, const std::string& first) {
  if (refused == 0) return;
  note(log::Level::kWarn,
       "Refused " + std::to_string(refused) + " version(s) from " + std::string(peer) + ": " + escape_peer_text(first));
}

}  // namespace

asio::awaitable<Result<Unit>> take_versions(NodeCore& core, std::vector<net::KeyedVersions>& updates,
                                            std::string_view peer, Refused* refused_out) {
  auto executor = co_await asio::this_coro::executor;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> finished(executor, kKeysTakenAtOnce);
  auto wait_one = [&]() -> asio::awaitable<void> {
    (void)co_await finished.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  };
  TakeReport report;
  size_t running = 0;
  for (auto& [key, versions] : updates) {
    if (running == kKeysTakenAtOnce) {
      co_await wait_one();
      --running;
    }
    ++running;
    asio::co_spawn(executor, take_key(core, key, versions, report),
                   [&finished](std::exception_ptr) { finished.try_send(asio::error_code{}, 0); });
  }
  for (; running > 0; --running) co_await wait_one();
  Result<Unit> outcome = Unit{};
  size_t refused = 0;
  std::string first_refusal;
  {
    MutexLock lock(report.mu);
    outcome = std::move(report.outcome);
    refused = report.refused;
    first_refusal = std::move(report.first_refusal);
  }
  // Logged with no lock held: a sink may take the interpreter's lock.
  if (!peer.empty()) warn_refused(peer, refused, first_refusal);
  if (refused_out) refused_out->add(refused, first_refusal);
  co_return outcome;
}

namespace {

// A peer's versions, then its tombstones: a tombstone is applied when no version is current here
// (unless one is already held) or when it is causally later than the current version. A tombstone
// whose clock no later write could pass is refused like such a version. What was refused is
// returned, so that the peer can be told.
asio::awaitable<Refused> apply_delta(NodeCore& core, std::vector<net::KeyedVersions>& updates,
                                     std::vector<Tombstone>& tombstones, std::string_view peer) {
  CausalStorage& storage = *core.storage;
  Refused out;
  (void)co_await take_versions(core, updates, peer, &out);  // each failure is logged; the next pass retries
  size_t refused = 0;
  std::string first_refusal;
  for (auto& tombstone : tombstones) {
    if (auto bad = peer_clock_refusal(tombstone.vector_clock)) {
      if (refused++ == 0) first_refusal = "Tombstone of " + fullkey_debug(tombstone.key) + " " + *bad;
      continue;
    }
    auto current = storage.storage_get(tombstone.key.ns, tombstone.key.key);
    if (!current) {
      if (!storage.has_tombstone(tombstone.key.ns, tombstone.key.key)) storage.insert_tombstone(std::move(tombstone));
      continue;
    }
    if (compare_clocks(tombstone.vector_clock, current->vector_clock) == ClockOrdering::kGreater) {
      storage.create_tombstone(tombstone.key.ns, tombstone.key.key, tombstone.vector_clock, tombstone.deleted_by);
      note(log::Level::kInfo, "Applied tombstone for " + fullkey_debug(tombstone.key) + " from peer");
    } else {
      note(log::Level::kTrace, "Skipping tombstone for " + fullkey_debug(tombstone.key) + " - local value is newer");
    }
  }
  warn_refused(peer, refused, first_refusal);
  out.add(refused, first_refusal);
  co_return out;
}

// About the bytes a key's versions take in a frame (an upper bound for all but odd values).
size_t versions_bytes(const FullKey& key, const std::vector<VersionedValue>& versions, std::string& scratch) {
  size_t bytes = key.ns.size() + key.key.size() + 64;
  for (const auto& v : versions) {
    scratch.clear();
    if (v.value) quorl::write_canonical_json(*v.value, scratch);
    bytes += scratch.size() + v.write_id.size() + v.distinction_id.size() + 256 + 48 * v.vector_clock.clocks.size();
    if (v.previous_version) bytes += v.previous_version->size();
  }
  return bytes;
}

size_t ids_bytes(const FullKey& key, const std::vector<std::string>& ids) {
  size_t bytes = key.ns.size() + key.key.size() + 48;
  for (const auto& id : ids) bytes += id.size() + 3;
  return bytes;
}

size_t tombstone_bytes(const Tombstone& t) {
  return t.key.ns.size() + t.key.key.size() + t.deleted_by.size() + 128 + 48 * t.vector_clock.clocks.size();
}

// The updates of one SyncResponse, kept within about half a frame so that the reply always fits.
class UpdateBudget {
 public:
  // False when the versions would pass the budget (a reply's first update is always taken).
  bool take(const FullKey& key, const std::vector<VersionedValue>& versions, bool first) {
    const size_t bytes = versions_bytes(key, versions, scratch_);
    if (!first && used_ + bytes > kBudget) return false;
    used_ += bytes;
    return true;
  }

 private:
  static constexpr size_t kBudget = net::kMaxMessageSize / 2;
  size_t used_ = 0;
  std::string scratch_;
};

// What the requester lacks of a key it holds under `their_id`: the versions after it when it is in
// this node's history (the writes it missed), else the current version (the rule decides there).
std::vector<VersionedValue> missed_versions(CausalStorage& storage, const FullKey& key, std::string_view their_id) {
  auto current = storage.storage_current_unless(key, their_id);
  if (!current) return {};  // the same version, or none here
  auto history = storage.storage_versions(key.ns, key.key);
  if (history) {
    auto theirs =
        std::find_if(history->begin(), history->end(), [&](const VersionedValue& v) { return v.write_id == their_id; });
    if (theirs != history->end()) return {std::next(theirs), history->end()};
  }
  return {std::move(*current)};
}

void add_update(net::SyncResponse& response, UpdateBudget& budget, const FullKey& key,
                std::vector<VersionedValue> versions) {
  if (versions.empty() || !budget.take(key, versions, response.updates.empty())) return;
  response.updates.emplace_back(key, std::move(versions));
}

constexpr uint32_t kTopBits = 8;     // the first comparison: 256 ranges
constexpr uint32_t kStepBits = 4;    // a range that differs is compared again in 16 parts
constexpr uint64_t kLeafKeys = 32;   // a range with at most this many keys on both nodes is listed
constexpr size_t kRangeBytes = 110;  // the most a range takes in a frame
constexpr size_t kFrameOverhead = 128;

std::vector<VersionedValue> versions_with_ids(CausalStorage& storage, const FullKey& key,
                                              const std::unordered_set<std::string>& ids) {
  std::vector<VersionedValue> out;
  auto history = storage.storage_versions(key.ns, key.key);
  if (!history) return out;
  for (auto& v : *history) {
    if (ids.contains(v.write_id)) out.push_back(std::move(v));
  }
  return out;
}

// On the blocking pool: a big store takes seconds to summarise.
asio::awaitable<std::shared_ptr<const SyncTable>> build_table(const std::shared_ptr<CausalStorage>& storage) {
  return runtime::run_blocking([storage] { return std::make_shared<const SyncTable>(SyncTable::build(*storage)); });
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// What one pass may spend, whatever the peer answers. Until the peer's first digests are in it
// follows this node's store alone; then the sizes of both: the keys this node holds and the keys
// the peer announces, the latter counted up to kClaimFactor times the larger of this node's and the
// floor (a peer's count is only its word). An honest pass between stores of those sizes stays far
// inside every bound: it splits only ranges of more than kLeafKeys keys, lists each key about once,
// and fills its frames.
class PassBudget {
 public:
  PassBudget(const ClusterConfig& config, uint64_t own_keys)
      : config_(config), start_(std::chrono::steady_clock::now()) {
    size_for(own_keys, 0);
  }

  void size_for(uint64_t own_keys, uint64_t their_keys) {
    const uint64_t floor = std::clamp<uint64_t>(config_.sync_pass_keys_floor, 1, kMostKeys);
    const uint64_t claimed = std::min(their_keys, kClaimFactor * std::min(std::max(own_keys, floor), kMostKeys));
    keys_ = std::clamp(saturating_add(own_keys, claimed), floor, kMostKeys);
    ranges_per_level_ = (uint64_t{1} << kStepBits) * ((keys_ + kLeafKeys - 1) / kLeafKeys) + (1u << kTopBits);
    ranges_ = 2 * ranges_per_level_;
    const uint64_t frame = std::max<uint64_t>(config_.sync_frame_bytes, 1);
    frames_ = kFramesFloor + keys_ / 4 + keys_ * kKeyBytes / frame;
    deadline_ = start_ + config_.sync_pass_time_floor + kTimePerKey * keys_;
  }

  // Room for `n` more ranges on a level that holds `level_size` so far (taken when there is); else
  // the cause.
  std::optional<std::string> take_ranges(uint64_t level_size, uint64_t n) {
    if (level_size + n > ranges_per_level_) {
      return "the peer's digests called for more than " + std::to_string(ranges_per_level_) + " ranges at one level";
    }
    if (asked_ + n > ranges_) return "the peer's digests called for more than " + std::to_string(ranges_) + " ranges";
    asked_ += n;
    return std::nullopt;
  }
  std::optional<std::string> next_frame() {
    if (++frames_used_ > frames_) return "the pass reached its budget of " + std::to_string(frames_) + " frames";
    if (std::chrono::steady_clock::now() >= deadline_) return out_of_time();
    return std::nullopt;
  }
  net::Duration left() const { return deadline_ - std::chrono::steady_clock::now(); }
  std::string out_of_time() const {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - start_);
    return "the pass reached its budget of " + std::to_string(limit.count()) + " s";
  }

 private:
  static constexpr uint64_t kClaimFactor = 4;
  static constexpr uint64_t kMostKeys = uint64_t{1} << 40;  // keeps every product below in range
  static constexpr uint64_t kFramesFloor = 1024;
  static constexpr uint64_t kKeyBytes = 256;  // a key listed with its ids, generously
  static constexpr std::chrono::microseconds kTimePerKey{200};

  const ClusterConfig& config_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t keys_ = 0;
  uint64_t ranges_per_level_ = 0;
  uint64_t ranges_ = 0;
  uint64_t frames_ = 0;
  uint64_t asked_ = 0;
  uint64_t frames_used_ = 0;
};

// A range this node lists in full, and the count of keys the peer announced there.
struct Leaf {
  net::SyncRange mine;
  uint64_t their_count;
};

// The requester's side of one pass. Its frames go over one connection, opened again once when the
// peer has closed it (it gives up a connection that stays idle while this node takes a reply).
class SyncPass {
 public:
  SyncPass(std::shared_ptr<NodeCore> core, net::PeerInfo peer)
      : core_(std::move(core)), peer_(std::move(peer)), budget_(std::max<size_t>(core_->config.sync_frame_bytes, 1)) {}

  // The whole pass; the error names what stopped it. Past its budget of ranges the pass descends
  // no further but still settles what it reached (a node far behind its peer catches up over a few
  // passes, each budgeted from the store it holds by then); past its frames or time it stops.
  asio::awaitable<Result<Unit>> run() {
    table_ = co_await build_table(core_->storage);
    limits_.emplace(core_->config, table_->size());
    std::vector<net::SyncRange> level;
    for (uint64_t prefix = 0; prefix < (uint64_t{1} << kTopBits); ++prefix) {
      level.push_back(table_->summary(prefix, kTopBits));
    }
    bool top = true;
    std::optional<std::string> cut;  // why the descent stopped short
    while (!level.empty()) {
      auto theirs = co_await differing(level);
      if (!theirs) co_return fail(theirs.error());
      if (top) size_budget(*theirs);
      top = false;
      std::vector<net::SyncRange> next;
      std::vector<Leaf> leaves;
      for (const auto& range : *theirs) {
        const auto mine = table_->summary(range.prefix, range.bits);
        if (std::max(mine.count, range.count) <= kLeafKeys || range.bits + kStepBits > 64) {
          leaves.push_back({mine, range.count});
          continue;
        }
        if (cut) continue;
        if ((cut = limits_->take_ranges(next.size(), uint64_t{1} << kStepBits))) continue;
        for (uint64_t part = 0; part < (uint64_t{1} << kStepBits); ++part) {
          next.push_back(table_->summary(range.prefix << kStepBits | part, range.bits + kStepBits));
        }
      }
      auto settled = co_await settle(leaves);
      if (!settled) co_return settled;
      level = std::move(next);
    }
    if (cut) co_return fail(DatabaseError::storage(*cut));
    co_return Unit{};
  }

  // The pass never reached the peer.
  bool never_connected() const { return !connected_; }
  // What the peer refused of the versions this pass sent it.
  const Refused& refused() const { return refused_; }

 private:
  // The sizes both sides announce: this node's table, and the peer's count of each top range (its
  // count where it differs, this node's where it does not).
  void size_budget(const std::vector<net::SyncRange>& differing) {
    uint64_t theirs = table_->size();
    for (const auto& r : differing) {
      theirs -= std::min(theirs, table_->summary(r.prefix, r.bits).count);
      theirs = saturating_add(theirs, r.count);
    }
    limits_->size_for(table_->size(), theirs);
  }

  asio::awaitable<Result<net::Message>> ask(const net::Message& request) {
    auto body = net::encode_message(request);
    if (!body) co_return fail(body.error());
    if (body->size() > net::kMaxMessageSize) co_return fail(net::message_too_large(body->size()));
    for (int attempt = 0;; ++attempt) {
      if (auto cause = limits_->next_frame()) co_return fail(DatabaseError::storage(*cause));
      // Each exchange within its own time-out and what is left of the pass's.
      const bool pass_time = limits_->left() < core_->config.anti_entropy_timeout;
      const auto limit = pass_time ? limits_->left() : core_->config.anti_entropy_timeout;
      const auto late = [&] {
        return pass_time ? DatabaseError::storage(limits_->out_of_time()) : net::timed_out(limit);
      };
      if (!socket_) {
        auto opened = co_await net::within(limit, net::connect_to_peer(peer_.address));
        if (!opened) co_return fail(late());
        if (!*opened) co_return fail(opened->error());
        socket_.emplace(std::move(**opened));
        connected_ = true;
      }
      auto exchange = [](net::Tcp::socket& socket, std::string_view frame) -> asio::awaitable<Result<net::Message>> {
        auto sent = co_await net::send_frame(socket, frame);
        if (!sent) co_return fail(sent.error());
        co_return co_await net::receive_message(socket);
      };
      core_->sync_bytes_sent += body->size() + 4;
      auto reply = co_await net::within(limit, exchange(*socket_, *body));
      if (reply && *reply) co_return std::move(**reply);
      socket_.reset();
      if (attempt == 0 && reply) continue;
      if (!reply) co_return fail(late());
      co_return fail(reply->error());
    }
  }

  template <class T>
  asio::awaitable<Result<T>> ask_for(const net::Message& request) {
    auto reply = co_await ask(request);
    if (!reply) co_return fail(reply.error());
    if (auto* wanted = std::get_if<T>(&*reply)) co_return std::move(*wanted);
    if (auto* error = std::get_if<net::ErrorMessage>(&*reply)) {
      co_return fail(DatabaseError::storage("the peer refused: " + error->message));
    }
    co_return fail(DatabaseError::storage("unexpected reply " + std::string(net::message_name(*reply))));
  }

  // The peer's count and digest of each range of `ranges` where they differ from this node's.
  asio::awaitable<Result<std::vector<net::SyncRange>>> differing(const std::vector<net::SyncRange>& ranges) {
    std::vector<net::SyncRange> out;
    const size_t per_frame = std::max<size_t>(1, budget_ / kRangeBytes);
    for (size_t first = 0; first < ranges.size(); first += per_frame) {
      net::SyncDigests request{core_->node_id, {}};
      const size_t last = std::min(ranges.size(), first + per_frame);
      request.ranges.assign(ranges.begin() + static_cast<ptrdiff_t>(first),
                            ranges.begin() + static_cast<ptrdiff_t>(last));
      std::set<std::pair<uint64_t, uint32_t>> asked;
      for (const auto& r : request.ranges) asked.emplace(r.prefix, r.bits);
      auto reply = co_await ask_for<net::SyncDigests>(request);
      if (!reply) co_return fail(reply.error());
      // Only ranges that were asked about, each once: a peer cannot widen the walk.
      for (const auto& r : reply->ranges) {
        if (asked.erase({r.prefix, r.bits}) > 0) out.push_back(r);
      }
    }
    co_return out;
  }

  // Lists the keys of the ranges, in frames within the budget (a range is never split).
  asio::awaitable<Result<Unit>> settle(const std::vector<Leaf>& leaves) {
    CausalStorage& storage = *core_->storage;
    net::SyncKeys request{core_->node_id, {}, {}, {}, std::nullopt};
    size_t bytes = kFrameOverhead;
    uint64_t covered = 0;
    for (const auto& leaf : leaves) {
      std::vector<net::KeyIds> keys;
      std::vector<net::KeyClock> tombstones;
      size_t leaf_bytes = kRangeBytes;
      for (const auto& entry : table_->entries_in(leaf.mine.prefix, leaf.mine.bits)) {
        if (auto tombstone = storage.get_tombstone(entry.key.ns, entry.key.key)) {
          leaf_bytes += tombstone_bytes(*tombstone);
          tombstones.emplace_back(entry.key, std::move(tombstone->vector_clock));
        }
        auto ids = storage.storage_version_ids(entry.key);
        if (ids.empty()) continue;
        leaf_bytes += ids_bytes(entry.key, ids);
        keys.emplace_back(entry.key, std::move(ids));
      }
      if (!request.ranges.empty() && bytes + leaf_bytes > budget_) {
        auto settled = co_await settle_keys(std::move(request), covered);
        if (!settled) co_return settled;
        request = net::SyncKeys{core_->node_id, {}, {}, {}, std::nullopt};
        bytes = kFrameOverhead;
        covered = 0;
      }
      bytes += leaf_bytes;
      // The keys the peer's replies may walk through: this node's and, as announced, its own (a
      // leaf holds few on an honest peer).
      covered = saturating_add(covered, leaf.mine.count + std::min(leaf.their_count, 2 * kLeafKeys));
      request.ranges.push_back(leaf.mine);
      std::move(keys.begin(), keys.end(), std::back_inserter(request.keys));
      std::move(tombstones.begin(), tombstones.end(), std::back_inserter(request.tombstones));
    }
    if (request.ranges.empty()) co_return Unit{};
    co_return co_await settle_keys(std::move(request), covered);
  }

  // One frame of keys, asked again from where the peer's reply stopped until it covers them all.
  // Each reply covers at least one key, so replies past the keys of the ranges mean a peer that
  // only pretends to advance.
  asio::awaitable<Result<Unit>> settle_keys(net::SyncKeys request, uint64_t covered) {
    const PositionSpans spans(request.ranges, 0);
    for (uint64_t replies = 0;; ++replies) {
      if (replies > covered) {
        co_return fail(DatabaseError::storage("the peer's replies ran past the " + std::to_string(covered) +
                                              " keys of the ranges asked"));
      }
      auto reply = co_await ask_for<net::SyncDelta>(request);
      if (!reply) co_return fail(reply.error());
      (void)co_await apply_delta(*core_, reply->updates, reply->tombstones, peer_.node_id.short_text());
      // Only keys of the ranges asked, each once (a reply covers the keys from where it was asked up
      // to its resume key): a peer cannot make this node send the rest of its store, or send a key
      // again at every reply.
      std::erase_if(reply->wanted, [&](const net::KeyIds& w) {
        return !spans.contains(sync_position(w.first)) || (request.from && w.first < *request.from) ||
               (reply->next && !(w.first < *reply->next));
      });
      auto sent = co_await send_wanted(reply->wanted);
      if (!sent) co_return sent;
      if (!reply->next) co_return Unit{};
      if (request.from && !(*request.from < *reply->next)) {
        co_return fail(DatabaseError::storage("the peer's replies stopped advancing"));
      }
      request.from = std::move(reply->next);
      // The keys the peer has passed need not travel again.
      const FullKey& from = *request.from;
      std::erase_if(request.keys, [&](const net::KeyIds& k) { return k.first < from; });
      std::erase_if(request.tombstones, [&](const net::KeyClock& k) { return k.first < from; });
    }
  }

  // The versions (and tombstones) the peer asked for, in frames within the budget.
  asio::awaitable<Result<Unit>> send_wanted(std::vector<net::KeyIds>& wanted) {
    CausalStorage& storage = *core_->storage;
    net::SyncDelta delta{core_->node_id, {}, {}, {}, std::nullopt};
    size_t bytes = kFrameOverhead;
    std::string scratch;
    for (auto& [key, ids] : wanted) {
      std::vector<VersionedValue> versions;
      if (!ids.empty()) versions = versions_with_ids(storage, key, {ids.begin(), ids.end()});
      auto tombstone = storage.get_tombstone(key.ns, key.key);
      const size_t item = (versions.empty() ? 0 : versions_bytes(key, versions, scratch)) +
                          (tombstone ? tombstone_bytes(*tombstone) : 0);
      if (item == 0) continue;
      if (bytes > kFrameOverhead && bytes + item > budget_) {
        auto pushed = co_await ask_for<net::SyncDelta>(delta);
        if (!pushed) co_return fail(pushed.error());
        refused_.add(pushed->refused, pushed->refusal);
        delta.updates.clear();
        delta.tombstones.clear();
        bytes = kFrameOverhead;
      }
      bytes += item;
      if (!versions.empty()) delta.updates.emplace_back(key, std::move(versions));
      if (tombstone) delta.tombstones.push_back(std::move(*tombstone));
    }
    if (bytes == kFrameOverhead) co_return Unit{};
    auto pushed = co_await ask_for<net::SyncDelta>(delta);
    if (!pushed) co_return fail(pushed.error());
    refused_.add(pushed->refused, pushed->refusal);
    co_return Unit{};
  }

  std::shared_ptr<NodeCore> core_;
  net::PeerInfo peer_;
  size_t budget_;
  std::shared_ptr<const SyncTable> table_;
  std::optional<PassBudget> limits_;
  std::optional<net::Tcp::socket> socket_;
  bool connected_ = false;
  Refused refused_;
};

asio::awaitable<bool> one_pass(const std::shared_ptr<NodeCore>& core, const net::PeerInfo& peer) {
  const std::string who = peer.node_id.short_text();
  SyncPass pass(core, peer);
  auto done = co_await pass.run();
  if (!done) {
    const std::string error = escape_peer_text(done.error().display());
    if (pass.never_connected()) {
      note(log::Level::kDebug, "Failed to connect to " + who + " for anti-entropy: " + error);
    } else {
      note(log::Level::kWarn, "Anti-entropy failed with " + who + ": " + error);
    }
    co_return false;
  }
  note(log::Level::kTrace, "Anti-entropy completed with " + who);
  // Versions the peer refused were not brought: the writes owed to it stay owed.
  if (pass.refused().count > 0) {
    const auto& refused = pass.refused();
    tell_refused(*core, peer.node_id,
                 "anti-entropy: " + std::to_string(refused.count) +
                     " version(s) refused: " + escape_peer_text(clip_text(refused.first)));
    co_return false;
  }
  co_return true;
}

// The peer's view of the requester's ranges: those whose count or digest differ here, each range
// answered once however often it is named.
net::SyncDigests answer_digests(const net::SyncDigests& request, const SyncTable& table, const net::NodeId& self) {
  net::SyncDigests reply{self, {}};
  std::vector<std::pair<uint64_t, uint32_t>> named;
  named.reserve(request.ranges.size());
  for (const auto& r : request.ranges) {
    // Ranges wider than the first comparison's would cost a walk of much of the table each.
    if (r.bits >= kTopBits && sync_range_valid(r.prefix, r.bits)) named.emplace_back(r.prefix, r.bits);
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::unordered_map<uint64_t, const net::SyncRange*> theirs;  // by position in `named`
  for (const auto& r : request.ranges) {
    auto at = std::lower_bound(named.begin(), named.end(), std::pair{r.prefix, r.bits});
    if (at != named.end() && *at == std::pair{r.prefix, r.bits}) {
      theirs.emplace(static_cast<uint64_t>(at - named.begin()), &r);
    }
  }
  for (size_t i = 0; i < named.size(); ++i) {
    const auto mine = table.summary(named[i].first, named[i].second);
    if (!(mine == *theirs.at(i))) reply.ranges.push_back(mine);
  }
  return reply;
}

// The first keys from `from` on, in key order: at most `cap` kept as they are offered (pointers to
// keys that outlive the selection), and whether more were offered.
class FirstKeys {
 public:
  FirstKeys(const std::optional<FullKey>& from, size_t cap) : from_(from), cap_(cap) {}

  void offer(const FullKey* key) {
    if (from_ && *key < *from_) return;
    if (heap_.size() < cap_ + 1) {
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end(), Less{});
      return;
    }
    if (!(*key < *heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), Less{});
    heap_.back() = key;
    std::push_heap(heap_.begin(), heap_.end(), Less{});
  }
  // In key order; one more than `cap` when more were offered.
  std::vector<const FullKey*> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), Less{});
    return std::move(heap_);
  }

 private:
  struct Less {
    bool operator()(const FullKey* a, const FullKey* b) const { return *a < *b; }
  };
  const std::optional<FullKey>& from_;
  size_t cap_;
  std::vector<const FullKey*> heap_;
};

// For each key of the requester's ranges (or listed by it), from `from` on, in key order until the
// budget is spent: the versions it lacks, the ids this node lacks, and tombstones either way. The
// ranges are merged and only the keys one reply can take are collected, so what a request costs
// follows the store and the frame, not how often it names a range or a key.
net::SyncDelta answer_keys(const net::SyncKeys& request, const SyncTable& table, NodeCore& core) {
  CausalStorage& storage = *core.storage;
  const size_t budget = std::max<size_t>(core.config.sync_frame_bytes, 1);
  std::unordered_map<FullKey, const std::vector<std::string>*, FullKeyHash> their_ids;
  std::unordered_map<FullKey, const VectorClock*, FullKeyHash> their_tombstones;
  for (const auto& [key, ids] : request.keys) their_ids.emplace(key, &ids);
  for (const auto& [key, clock] : request.tombstones) their_tombstones.emplace(key, &clock);

  const PositionSpans spans(request.ranges, kTopBits);
  // A key answered costs at least a few bytes of the reply only when it differs; keys in sync cost
  // none, so a reply also stops after this many keys.
  FirstKeys first(request.from, std::max<size_t>(64, budget / 16));
  for (const auto& span : spans.spans()) {
    for (const auto& entry : table.entries_between(span.lo, span.hi)) first.offer(&entry.key);
  }
  auto offer_listed = [&](const FullKey& key) {
    if (spans.contains(sync_position(key)) && table.holds(key)) return;  // offered from the table
    first.offer(&key);
  };
  for (const auto& [key, ids] : their_ids) offer_listed(key);
  for (const auto& [key, clock] : their_tombstones) {
    if (!their_ids.contains(key)) offer_listed(key);
  }
  const auto keys = std::move(first).sorted();
  const size_t cap = std::max<size_t>(64, budget / 16);

  net::SyncDelta reply{core.node_id, {}, {}, {}, std::nullopt};
  size_t bytes = kFrameOverhead;
  std::string scratch;
  const std::vector<std::string> none;
  for (size_t i = 0; i < keys.size(); ++i) {
    const FullKey& key = *keys[i];
    if (bytes > budget || i == cap) {
      reply.next = key;
      break;
    }
    auto ids_it = their_ids.find(key);
    const auto& theirs = ids_it == their_ids.end() ? none : *ids_it->second;
    auto tomb_it = their_tombstones.find(key);
    const VectorClock* their_tombstone = tomb_it == their_tombstones.end() ? nullptr : tomb_it->second;
    if (auto own = storage.get_tombstone(key.ns, key.key)) {
      const auto order =
          their_tombstone ? compare_clocks(own->vector_clock, *their_tombstone) : ClockOrdering::kGreater;
      if (order != ClockOrdering::kLess && order != ClockOrdering::kEqual) {
        bytes += tombstone_bytes(*own);
        reply.tombstones.push_back(std::move(*own));
      }
      continue;
    }
    const auto mine = storage.storage_version_ids(key);
    const std::unordered_set<std::string_view> theirs_set(theirs.begin(), theirs.end());
    const std::unordered_set<std::string_view> mine_set(mine.begin(), mine.end());
    std::unordered_set<std::string> lacking_there;
    for (const auto& id : mine) {
      if (!theirs_set.contains(id)) lacking_there.insert(id);
    }
    std::vector<std::string> lacking_here;
    for (const auto& id : theirs_set) {
      if (!mine_set.contains(id)) lacking_here.emplace_back(id);
    }
    if (!lacking_there.empty()) {
      auto versions = versions_with_ids(storage, key, lacking_there);
      if (!versions.empty()) {
        bytes += versions_bytes(key, versions, scratch);
        reply.updates.emplace_back(key, std::move(versions));
      }
    }
    if (!lacking_here.empty() || their_tombstone) {
      bytes += ids_bytes(key, lacking_here);
      reply.wanted.emplace_back(key, std::move(lacking_here));
    }
  }
  return reply;
}

}  // namespace

asio::awaitable<bool> anti_entropy_with_peer(std::shared_ptr<NodeCore> core, net::PeerInfo peer) {
  if (!core->begin_sync(peer.node_id)) co_return true;
  bool ok = false;
  do {
    const uint64_t owed = owed_writes(*core, peer.node_id);  // a pass that completes brings them
    const auto began = PeerRefusals::Clock::now();
    try {
      ok = co_await one_pass(core, peer);
    } catch (const std::exception& e) {
      note(log::Level::kWarn, "Anti-entropy failed with " + peer.node_id.short_text() + ": " + e.what());
      ok = false;
    }
    if (ok) brought_level(*core, peer.node_id, owed, began);
  } while (core->end_sync(peer.node_id));
  co_return ok;
}

asio::awaitable<std::optional<net::Message>> serve_sync(net::Message& message, NodeCore& core, SyncServing& serving) {
  const bool needs_table =
      std::holds_alternative<net::SyncDigests>(message) || std::holds_alternative<net::SyncKeys>(message);
  if (needs_table && !serving.table) serving.table = co_await build_table(core.storage);
  if (auto* digests = std::get_if<net::SyncDigests>(&message))
    co_return answer_digests(*digests, *serving.table, core.node_id);
  if (auto* keys = std::get_if<net::SyncKeys>(&message)) co_return answer_keys(*keys, *serving.table, core);
  if (auto* delta = std::get_if<net::SyncDelta>(&message)) {
    const std::string peer = delta->node_id.short_text();
    auto refused = co_await apply_delta(core, delta->updates, delta->tombstones, peer);
    co_return net::SyncDelta{
        core.node_id, {}, {}, {}, std::nullopt, refused.count, std::string(clip_text(refused.first))};
  }
  co_return std::nullopt;
}

net::SyncResponse sync_response(const net::SyncRequest& request, NodeCore& core) {
  CausalStorage& storage = *core.storage;
  net::SyncResponse response{core.node_id, {}, {}};
  UpdateBudget budget;
  for (const auto& [key, their_write_id] : request.keys) {
    if (auto own = storage.get_tombstone(key.ns, key.key)) {
      auto theirs = request.tombstones.find(key);
      if (!(theirs != request.tombstones.end() &&
            compare_clocks(own->vector_clock, theirs->second) == ClockOrdering::kLess)) {
        response.tombstones.push_back(std::move(*own));
      }
      continue;
    }
    add_update(response, budget, key, missed_versions(storage, key, their_write_id.value_or("")));
  }
  // Keys the requester does not hold at all: their whole history, oldest first.
  for (const auto& ns : storage.storage_list_namespaces()) {
    for (auto& name : storage.storage_list_keys(ns)) {
      FullKey key{ns, std::move(name)};
      if (request.keys.contains(key) || storage.has_tombstone(key.ns, key.key)) continue;
      auto history = storage.storage_versions(key.ns, key.key);
      if (history) add_update(response, budget, key, std::move(*history));
    }
  }
  for (auto& tombstone : storage.list_tombstones()) {
    if (!request.tombstones.contains(tombstone.key)) response.tombstones.push_back(std::move(tombstone));
  }
  return response;
}

}  // namespace vessik
