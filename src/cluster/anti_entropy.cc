// Anti-entropy with one healthy peer, in frames of at most about `sync_frame_bytes`, so that it
// works at any store size and a pass between two nodes in sync sends little. The requester
// compares the digests of 256 key ranges with the peer's, descends into the ranges that differ
// (16 parts at each step) until a range holds few keys, then lists those keys with the write ids
// of their versions (a key with more than a frame's share in windows of its ids, each compared on
// its own); the peer answers with the versions the requester lacks and the ids it lacks itself,
// which the requester then sends. Every version is taken through the replica store
// (logged like a replicated write, under the same rule), so both nodes end with every version the
// other held, losing ones included, and on the same current version. Tombstones travel with their
// keys: the peer's when it is not causally earlier than the requester's, and the requester's
// where the peer has none. Each frame's exchange has `anti_entropy_timeout`; the peer answers
// each frame from its own store (a summary of it shared by its connections, one per pass).
// Bounds, whatever the other side says: a pass spends at most what an honest pass between stores of
// the sizes both announce needs (PassBudget: ranges per level and in all, frames, time) and ends
// with one warning past it; each reply is checked to stay within the keys asked. The peer's side of
// the exchange is in sync_serving.cc.
#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "cluster/cluster_node.h"
#include "cluster/sync_frames.h"
#include "cluster/sync_table.h"
#include "network/framing.h"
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
  TakeCounts counts GUARDED_BY(mu);

  // `colon_id`: the version's write id holds a colon, which the store refuses alone.
  void failed(const DatabaseError& error, bool colon_id) {
    MutexLock lock(mu);
    if (colon_id && error.kind() == DatabaseError::Kind::kInvalidData) {
      counts.colon_ids.add(1, error.display());
      return;
    }
    (error.kind() == DatabaseError::Kind::kInvalidData ? counts.invalid : counts.failed).add(1, error.display());
    if (outcome) outcome = fail(error);
  }
  void took(const ReplicaOutcome& outcome, uint64_t tried) {
    if (outcome.kind != ReplicaOutcome::Kind::kApplied && outcome.kind != ReplicaOutcome::Kind::kKept) return;
    MutexLock lock(mu);
    ++counts.fresh;
    counts.last_fresh_tried = std::max(counts.last_fresh_tried, tried);
  }
};

// One key's versions, in order, as one durable step: a frame of a key's long history costs one log
// sync, not one per version. A version refused is reported and the rest still taken.
asio::awaitable<void> take_key(NodeCore& core, const FullKey& key, std::vector<VersionedValue>& versions,
                               TakeReport& report) {
  if (core.storage->has_tombstone(key.ns, key.key)) {
    note(log::Level::kTrace, "Skipping update for deleted key " + fullkey_debug(key));
    co_return;
  }
  const uint64_t tried = core.try_stamp();
  std::vector<bool> colon_ids;
  colon_ids.reserve(versions.size());
  for (const auto& v : versions) colon_ids.push_back(may_name_key_node(v.write_id));
  auto taking = core.replicas->take_all(key, std::move(versions));
  auto outcomes = co_await std::move(taking);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const auto& taken = outcomes[i];
    if (taken) {
      report.took(*taken, tried);
      continue;
    }
    note(log::Level::kDebug, "Failed to apply anti-entropy update: " + escape_peer_text(taken.error().display()));
    report.failed(taken.error(), i < colon_ids.size() && colon_ids[i]);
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

void tell_refused_ids(NodeCore& core, const net::NodeId& peer, const Refused& refused) {
  if (refused.count == 0) return;
  const std::string who = peer.short_text();
  const std::string line =
      "Refused " + std::to_string(refused.count) + " version(s) from " + who + ": " + escape_peer_text(refused.first);
  if (!core.refused_ids.refused(peer, refused.count)) {
    note(log::Level::kDebug, line);
    return;
  }
  note(log::Level::kWarn, line + " (further versions from " + who +
                              " under such ids are logged at DEBUG until a pass with it refuses none)");
}

asio::awaitable<Result<Unit>> take_versions(NodeCore& core, std::vector<net::KeyedVersions>& updates,
                                            TakeCounts* counts_out) {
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
  {
    MutexLock lock(report.mu);
    outcome = std::move(report.outcome);
    if (counts_out) *counts_out = std::move(report.counts);
  }
  co_return outcome;
}

// A peer's versions, then its tombstones: a tombstone is applied when no version is current here
// (unless one is already held) or when it is causally later than the current version. A tombstone
// whose clock no later write could pass is refused like such a version. What was refused is
// returned, so that the peer can be told: a version the peer holds that no node would write is
// warned of per frame; one this node could not take for a cause of its own (its disk filled) is told
// once per spell of the peer's, which a frame this node takes whole ends when it stores a version
// it tried after the last refusal (one made durable before the refusal shows nothing).
asio::awaitable<TakeCounts> apply_delta(NodeCore& core, std::vector<net::KeyedVersions>& updates,
                                        std::vector<Tombstone>& tombstones, const net::NodeId& peer) {
  CausalStorage& storage = *core.storage;
  const std::string who = peer.short_text();
  TakeCounts out;
  (void)co_await take_versions(core, updates, &out);  // each failure is logged; the next pass retries
  warn_refused(who, out.invalid.count, out.invalid.first);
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
      auto created =
          storage.create_tombstone(tombstone.key.ns, tombstone.key.key, tombstone.vector_clock, tombstone.deleted_by);
      if (created) {
        note(log::Level::kInfo, "Applied tombstone for " + fullkey_debug(tombstone.key) + " from peer");
      } else {
        note(log::Level::kDebug, "Failed to apply tombstone: " + created.error().display());
      }
    } else {
      note(log::Level::kTrace, "Skipping tombstone for " + fullkey_debug(tombstone.key) + " - local value is newer");
    }
  }
  warn_refused(who, refused, first_refusal);
  out.invalid.add(refused, first_refusal);
  tell_refused_ids(core, peer, out.colon_ids);
  if (out.failed.count > 0) {
    // A stopped node refuses nobody's writes: what it did not take, the next run on it takes.
    if (!core.stopping) tell_refusing(core, peer, out.failed.first, out.failed.count);
  } else if (out.fresh > 0 && out.invalid.count == 0) {
    tell_taking(core, peer, out.last_fresh_tried);
  }
  co_return out;
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A range that differs is a leaf, listed key by key, when it holds few keys on both nodes or has no
// bits left to split it by; else it is compared again in parts.
bool is_leaf(const net::SyncRange& mine, const net::SyncRange& theirs) {
  return std::max(mine.count, theirs.count) <= kLeafKeys || theirs.bits + kStepBits > 64;
}

// The ids of the versions a reply brings of the key it stopped at: listed in the next request,
// taken or not, so that the peer sends the rest.
std::vector<std::string> brought_of_stop_key(const net::SyncDelta& reply) {
  std::vector<std::string> brought;
  if (!reply.next) return brought;
  for (const auto& [key, versions] : reply.updates) {
    if (key != *reply.next) continue;
    for (const auto& v : versions) brought.push_back(v.write_id);
  }
  return brought;
}

// The entry of `keys` that lists `key`'s ids; end() when there is none.
template <class Keys>
auto listed_ids(Keys& keys, const FullKey& key) {
  return std::find_if(keys.begin(), keys.end(), [&](const net::KeyIds& k) { return k.first == key; });
}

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

// The most a listing of one key may grow to, in answer to a peer that compares whole keys.
constexpr size_t kMostListed = net::kMaxMessageSize / 2;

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
    // Shared with the node's other passes and its peers, but begun after this pass: a pass asked
    // for by a write sees it.
    table_ = co_await core_->summaries.since(core_->storage, std::chrono::steady_clock::now());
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
        if (is_leaf(mine, range)) {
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
  // The versions this pass sent the peer that it took.
  uint64_t brought() const { return brought_; }
  // The peer's versions this pass refused for a colon in their write ids.
  uint64_t ids_refused() const { return ids_refused_; }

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
      // A stopped node sends nothing more; a stopping one goes on only with a peer it owes writes,
      // as its flush waits for that.
      if (core_->stopped || (core_->stopping && owed_writes(*core_, peer_.node_id) == 0)) {
        co_return fail(DatabaseError::storage(kNodeStoppedText));
      }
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
      core_->sync_frame_sent(body->size());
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
      co_return fail(DatabaseError::storage("the peer refused: " + escape_peer_text(error->message)));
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

  // A key's ids as read for a listing: as many as its history holds, in one block.
  struct KeyListing {
    FullKey key;
    IdBlock block;
  };

  // A key listed apart from its range: its ids in byte order, those from `at` on past the window its
  // range's request listed, compared in windows of a frame's share each.
  struct ApartKey {
    FullKey key;
    IdBlock block;
    size_t at = 0;
    std::string after;
  };

  // Lists the keys of the ranges, in frames within the budget (a range is never split). A key whose
  // ids take more than its share of a frame lists the first of them in its range's request, and the
  // rest apart, window after window.
  asio::awaitable<Result<Unit>> settle(const std::vector<Leaf>& leaves) {
    CausalStorage& storage = *core_->storage;
    net::SyncKeys request = keys_request();
    size_t bytes = kFrameOverhead;
    uint64_t covered = 0;
    std::vector<ApartKey> apart;
    std::vector<net::KeyClock> apart_tombstones;
    for (const auto& leaf : leaves) {
      std::vector<KeyListing> listings;
      std::vector<net::KeyClock> tombstones;
      for (const auto& entry : table_->entries_in(leaf.mine.prefix, leaf.mine.bits)) {
        if (auto tombstone = storage.get_tombstone(entry.key.ns, entry.key.key)) {
          tombstones.emplace_back(entry.key, std::move(tombstone->vector_clock));
        }
        auto block = id_block(storage.storage_records(entry.key));
        if (block.ids.empty()) continue;
        listings.push_back({entry.key, std::move(block)});
      }
      std::vector<net::KeyIds> keys;
      std::vector<net::KeyWindow> windows;
      size_t leaf_bytes = kRangeBytes + list_in_share(listings, keys, windows, apart);
      leaf_bytes += tombstones_in_share(tombstones, leaf_bytes, apart_tombstones);
      if (!request.ranges.empty() && bytes + leaf_bytes > budget_) {
        auto settled = co_await settle_keys(std::move(request), covered);
        if (!settled) co_return settled;
        request = keys_request();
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
      std::move(windows.begin(), windows.end(), std::back_inserter(*request.windows));
    }
    if (!request.ranges.empty()) {
      auto settled = co_await settle_keys(std::move(request), covered);
      if (!settled) co_return settled;
    }
    for (auto& key : apart) {
      auto settled = co_await settle_apart(std::move(key));
      if (!settled) co_return settled;
    }
    co_return co_await settle_tombstones(std::move(apart_tombstones));
  }

  // Keeps in a range's listing the tombstones that fit its share of a frame beside `used` bytes;
  // the rest go to `apart`. Returns the bytes of those kept.
  size_t tombstones_in_share(std::vector<net::KeyClock>& tombstones, size_t used,
                             std::vector<net::KeyClock>& apart) const {
    const size_t share = listing_share(budget_);
    size_t bytes = 0;
    size_t kept = 0;
    for (; kept < tombstones.size(); ++kept) {
      const size_t item = key_clock_bytes(tombstones[kept]);
      if (used + bytes + item > share) break;
      bytes += item;
    }
    std::move(tombstones.begin() + static_cast<ptrdiff_t>(kept), tombstones.end(), std::back_inserter(apart));
    tombstones.resize(kept);
    return bytes;
  }

  // Tombstones that did not fit their range's listing, in requests that name their keys alone, each
  // within a frame (a tombstone larger than one frame's share alone in its own).
  asio::awaitable<Result<Unit>> settle_tombstones(std::vector<net::KeyClock> tombstones) {
    std::sort(tombstones.begin(), tombstones.end(),
              [](const net::KeyClock& a, const net::KeyClock& b) { return a.first < b.first; });
    const size_t share = listing_share(budget_);
    for (size_t at = 0; at < tombstones.size();) {
      net::SyncKeys request = keys_request();
      size_t bytes = kFrameOverhead;
      for (; at < tombstones.size(); ++at) {
        const size_t item = key_clock_bytes(tombstones[at]);
        if (!request.tombstones.empty() && bytes + item > share) break;
        if (kFrameOverhead + item > net::kMaxMessageSize) continue;  // no frame could carry it
        bytes += item;
        request.tombstones.push_back(std::move(tombstones[at]));
      }
      if (request.tombstones.empty()) continue;
      request.from = request.tombstones.front().first;
      const uint64_t covered = request.tombstones.size();
      auto settled = co_await settle_keys(std::move(request), covered);
      if (!settled) co_return settled;
    }
    co_return Unit{};
  }

  net::SyncKeys keys_request() const {
    net::SyncKeys request{core_->node_id, {}, {}, {}, std::nullopt};
    request.windows.emplace();
    return request;
  }

  // Cuts the listing of a range's keys to its share of a frame, into `keys`: each key whose ids take
  // more than an even part of the share lists only its first ids (in byte order) under a window, and
  // the rest goes to `apart`. Returns the bytes the listing and its windows take.
  size_t list_in_share(std::vector<KeyListing>& listings, std::vector<net::KeyIds>& keys,
                       std::vector<net::KeyWindow>& windows, std::vector<ApartKey>& apart) const {
    const auto list = [&](const KeyListing& l, size_t n) {
      const auto& ids = l.block.ids;
      keys.emplace_back(l.key, std::vector<std::string>(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(n)));
    };
    std::vector<size_t> sizes;
    size_t total = 0;
    for (const auto& l : listings) total += sizes.emplace_back(id_views_bytes(l.key, l.block.ids));
    const size_t share = listing_share(budget_);
    if (total <= share) {
      for (const auto& l : listings) list(l, l.block.ids.size());
      return total;
    }
    const size_t each = std::max<size_t>(share / listings.size(), 1);
    total = 0;
    for (size_t i = 0; i < listings.size(); ++i) {
      auto& l = listings[i];
      auto& ids = l.block.ids;
      if (sizes[i] <= each) {
        total += sizes[i];
        list(l, ids.size());
        continue;
      }
      std::sort(ids.begin(), ids.end());
      const size_t first = ids_in(l.key, ids, 0, each);
      list(l, first);
      if (first == ids.size()) {  // one id alone, listed whole
        total += sizes[i];
        continue;
      }
      std::string after(ids[first - 1]);
      windows.push_back({l.key, std::nullopt, after});
      total += ids_bytes(l.key, keys.back().second) + window_bytes(windows.back());
      apart.push_back({std::move(l.key), std::move(l.block), first, std::move(after)});
    }
    return total;
  }

  // How many of `ids` from `at` on a listing of `key` within `bytes` takes: at least one.
  static size_t ids_in(const FullKey& key, std::span<const std::string_view> ids, size_t at, size_t bytes) {
    size_t used = ids_bytes(key, {});
    size_t end = at;
    while (end < ids.size() && (end == at || used + id_bytes(ids[end]) <= bytes)) used += id_bytes(ids[end++]);
    return end - at;
  }

  // The rest of a key's ids, a window at a time, each in a request of its own that names the key
  // alone; the last window reaches past this node's last id, to the peer's newer versions.
  asio::awaitable<Result<Unit>> settle_apart(ApartKey apart) {
    const size_t share = listing_share(budget_);
    const auto& ids = apart.block.ids;
    for (size_t at = apart.at; at < ids.size() && peer_reads_windows_;) {
      const size_t end = at + ids_in(apart.key, ids, at, share);
      net::SyncKeys request = keys_request();
      const bool last = end == ids.size();
      request.windows->push_back(
          {apart.key, apart.after, last ? std::nullopt : std::optional<std::string>(ids[end - 1])});
      apart.after = ids[end - 1];
      request.keys.emplace_back(apart.key, std::vector<std::string>(ids.begin() + static_cast<ptrdiff_t>(at),
                                                                    ids.begin() + static_cast<ptrdiff_t>(end)));
      request.from = apart.key;
      auto settled = co_await settle_keys(std::move(request), 1);
      if (!settled) co_return settled;
      at = end;
    }
    co_return Unit{};
  }

  // One frame of keys, asked again from where the peer's reply stopped until it covers them all.
  // Each reply covers at least one key, or settles more of the window of the key it stopped at, or
  // (from a peer that compares whole keys) brings versions of that key this node had not listed:
  // replies past the keys of the ranges, or that bring nothing new, mean a peer that only pretends
  // to advance.
  asio::awaitable<Result<Unit>> settle_keys(net::SyncKeys request, uint64_t covered) {
    const PositionSpans spans(request.ranges, 0);
    for (uint64_t replies = 0;;) {
      if (replies > covered) {
        co_return fail(DatabaseError::storage("the peer's replies ran past the " + std::to_string(covered) +
                                              " keys of the ranges asked"));
      }
      auto reply = co_await ask_for<net::SyncDelta>(request);
      if (!reply) co_return fail(reply.error());
      // Read before the versions are taken from the reply.
      std::vector<std::string> brought = brought_of_stop_key(*reply);
      const auto settled_at = window_settled(request, *reply);
      const TakeCounts taken = co_await apply_delta(*core_, reply->updates, reply->tombstones, peer_.node_id);
      ids_refused_ += taken.colon_ids.count;
      const bool settled = settled_at.has_value();
      // Only keys asked, each once (a reply covers the keys from where it was asked up to its resume
      // key, and that key's window up to where it settled it): a peer cannot make this node send
      // the rest of its store, or send a key again at every reply.
      std::erase_if(reply->wanted, [&](const net::KeyIds& w) {
        const bool asked = spans.contains(sync_position(w.first)) ||
                           listed_ids(request.keys, w.first) != request.keys.end() ||
                           std::any_of(request.tombstones.begin(), request.tombstones.end(),
                                       [&](const net::KeyClock& t) { return t.first == w.first; });
        return !asked || (request.from && w.first < *request.from) ||
               (reply->next && (*reply->next < w.first || (w.first == *reply->next && !settled)));
      });
      auto sent = co_await send_wanted(reply->wanted);
      if (!sent) co_return sent;
      if (!reply->next) co_return Unit{};
      const bool same_key = request.from && *request.from == *reply->next;
      if (request.from && *reply->next < *request.from) {
        co_return fail(DatabaseError::storage("the peer's replies stopped advancing"));
      }
      if (settled) {
        if (!settle_window(request, *reply->next, *settled_at, brought, same_key)) {
          co_return fail(DatabaseError::storage("the peer's replies stopped advancing"));
        }
        if (!same_key) ++replies;
        continue;
      }
      if (same_key && !lists_more(request, *reply->next, brought)) {
        co_return fail(DatabaseError::storage("the peer's replies stopped advancing"));
      }
      if (!same_key) ++replies;
      resume_from(request, std::move(*reply->next));
      if (brought.empty()) continue;
      // A peer that stops inside a key without saying how far it settled it compares whole keys: it
      // is told what it brought, and the windows this pass has yet to list would only bring again
      // what the first did.
      if (request.windows) peer_reads_windows_ = false;
      const FullKey& from = *request.from;
      auto listed = listed_ids(request.keys, from);
      if (listed == request.keys.end())
        listed = request.keys.emplace(request.keys.end(), from, std::vector<std::string>{});
      std::move(brought.begin(), brought.end(), std::back_inserter(listed->second));
      if (ids_bytes(from, listed->second) > kMostListed) {
        // Its listing would outgrow a frame: the key waits for the peer's own passes, which list it
        // whole from its side.
        note(log::Level::kDebug, "Anti-entropy with " + peer_.node_id.short_text() + " leaves " + fullkey_debug(from) +
                                     " for later: too many versions to list at once");
        resume_from(request, FullKey{from.ns, from.key + '\0'});
      }
    }
  }

  // Where the reply settled the window of the key it stopped inside, in answer to a request in
  // windows: as it says, or, when it brings nothing of the key but one version (as large as a frame,
  // which left no room to say it), up to that version.
  static std::optional<std::string> window_settled(const net::SyncKeys& request, const net::SyncDelta& reply) {
    if (!request.windows || !reply.next) return std::nullopt;
    if (reply.settled) return reply.settled;
    const FullKey& key = *reply.next;
    const net::KeyedVersions* versions = nullptr;
    for (const auto& entry : reply.updates) {
      if (entry.first == key) versions = &entry;
    }
    const bool wants =
        std::any_of(reply.wanted.begin(), reply.wanted.end(), [&](const net::KeyIds& w) { return w.first == key; });
    if (!versions || versions->second.size() != 1 || wants) return std::nullopt;
    return versions->second.front().write_id;
  }

  // Drops the keys the peer has passed: they need not travel again.
  static void resume_from(net::SyncKeys& request, FullKey from) {
    request.from = std::move(from);
    const FullKey& at = *request.from;
    std::erase_if(request.keys, [&](const net::KeyIds& k) { return k.first < at; });
    std::erase_if(request.tombstones, [&](const net::KeyClock& k) { return k.first < at; });
  }

  // Asks again from `key`, listing only its ids after `settled`; false when the reply did not
  // advance the key's window. It advances it only by settling ids listed there or by bringing
  // versions of the key from there: a `settled` that merely creeps through the window between
  // listed ids settles nothing, and one at or past its end cannot come from a reply that stopped
  // inside it. A reply to a request that began at the key, bringing nothing of it, must settle at
  // least half of the ids still listed: the peer stops inside a window only when its frame is full,
  // and ids alone (the window's share of a frame) cannot fill one, so a peer that settles a few at
  // a time is found within a few frames of each window (`began_at_key`).
  static bool settle_window(net::SyncKeys& request, const FullKey& key, const std::string& settled,
                            const std::vector<std::string>& brought, bool began_at_key) {
    auto window = std::find_if(request.windows->begin(), request.windows->end(),
                               [&](const net::KeyWindow& w) { return w.key == key; });
    if (window == request.windows->end()) {
      window = request.windows->insert(request.windows->end(), {key, std::nullopt, std::nullopt});
    }
    if (!window->covers(settled) || (window->upto && settled == *window->upto)) return false;
    const auto within = [&](const std::string& id) { return window->covers(id) && id <= settled; };
    auto listed = listed_ids(request.keys, key);
    const size_t open = listed == request.keys.end() ? 0 : listed->second.size();
    const size_t done =
        listed == request.keys.end() ? 0 : std::count_if(listed->second.begin(), listed->second.end(), within);
    if (std::none_of(brought.begin(), brought.end(), within) && (done == 0 || (began_at_key && 2 * done < open))) {
      return false;
    }
    window->after = settled;
    resume_from(request, key);
    listed = listed_ids(request.keys, key);
    if (listed != request.keys.end())
      std::erase_if(listed->second, [&](const std::string& id) { return id <= settled; });
    return true;
  }

  // Whether `brought` holds an id the request does not list for `key`.
  static bool lists_more(const net::SyncKeys& request, const FullKey& key, const std::vector<std::string>& brought) {
    auto listed = listed_ids(request.keys, key);
    if (listed == request.keys.end()) return !brought.empty();
    const std::unordered_set<std::string_view> ids(listed->second.begin(), listed->second.end());
    return std::any_of(brought.begin(), brought.end(), [&](const std::string& id) { return !ids.contains(id); });
  }

  // The versions (and tombstones) the peer asked for, in frames within the budget: a key's versions
  // over several frames when they do not fit one, and a version no frame can carry passed over.
  asio::awaitable<Result<Unit>> send_wanted(std::vector<net::KeyIds>& wanted) {
    CausalStorage& storage = *core_->storage;
    net::SyncDelta delta{core_->node_id, {}, {}, {}, std::nullopt};
    size_t bytes = kFrameOverhead;
    std::string scratch;
    auto push = [&]() -> asio::awaitable<Result<Unit>> {
      uint64_t versions = 0;
      for (const auto& [key, sent] : delta.updates) versions += sent.size();
      auto pushed = co_await ask_for<net::SyncDelta>(delta);
      if (!pushed) co_return fail(pushed.error());
      refused_.add(pushed->refused, escape_peer_text(pushed->refusal));
      // The versions new to the peer: those it took from this pass and not already from another
      // road (another node's pass, a replicated write). An older peer says nothing of them: what it
      // did not refuse counts.
      brought_ +=
          pushed->taken ? std::min(*pushed->taken, versions) : versions - std::min<uint64_t>(versions, pushed->refused);
      delta.updates.clear();
      delta.tombstones.clear();
      bytes = kFrameOverhead;
      co_return Unit{};
    };
    for (auto& [key, ids] : wanted) {
      VersionFeed versions;
      if (!ids.empty()) {
        const std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
        versions = versions_with_ids(
            storage, key, [&](std::string_view id) { return asked.contains(id); }, core_->oversized,
            core_->sync_versions_read);
      }
      while (!versions.empty()) {
        auto cut = cut_versions(key, versions, bytes, budget_, !delta.updates.empty(), core_->oversized, scratch);
        if (!cut.taken.empty()) {
          bytes += cut.bytes;
          delta.updates.emplace_back(key, std::move(cut.taken));
        }
        if (cut.complete) break;
        auto pushed = co_await push();
        if (!pushed) co_return pushed;
      }
      if (auto tombstone = storage.get_tombstone(key.ns, key.key); tombstone && tombstone_travels(*tombstone)) {
        const size_t item = tombstone_bytes(*tombstone);
        if (bytes > kFrameOverhead && bytes + item > budget_) {
          auto pushed = co_await push();
          if (!pushed) co_return pushed;
        }
        bytes += item;
        delta.tombstones.push_back(std::move(*tombstone));
      }
      if (bytes > budget_) {
        auto pushed = co_await push();
        if (!pushed) co_return pushed;
      }
    }
    if (bytes == kFrameOverhead) co_return Unit{};
    co_return co_await push();
  }

  std::shared_ptr<NodeCore> core_;
  net::PeerInfo peer_;
  size_t budget_;
  std::shared_ptr<const SyncTable> table_;
  std::optional<PassBudget> limits_;
  std::optional<net::Tcp::socket> socket_;
  bool connected_ = false;
  bool peer_reads_windows_ = true;
  Refused refused_;
  uint64_t brought_ = 0;
  uint64_t ids_refused_ = 0;
};

// The versions the pass brought the peer, or none when it failed or the peer refused some (what it
// brought then still counts towards the peer's next level).
asio::awaitable<std::optional<uint64_t>> one_pass(const std::shared_ptr<NodeCore>& core, const net::PeerInfo& peer) {
  const std::string who = peer.node_id.short_text();
  // What a pass brings this node would be refused until its database is reopened, after costing
  // both nodes the transfer: it asks for none. The peer's own passes still bring the peer what this
  // node holds, and what it owes the peer stays owed meanwhile.
  if (core->replicas->refuses_all()) {
    note(log::Level::kDebug,
         "Anti-entropy with " + who + " waits: this node refuses writes until its database is reopened");
    co_return std::nullopt;
  }
  const auto began = PeerRefusals::Clock::now();
  SyncPass pass(core, peer);
  auto done = co_await pass.run();
  // A whole pass that met no version under an id with a colon shows the peer offers none now.
  if (done && pass.ids_refused() == 0) (void)core->refused_ids.ended(peer.node_id, began);
  if (!done || pass.refused().count > 0) brought_some(*core, peer.node_id, pass.brought());
  if (!done) {
    const std::string error = escape_peer_text(done.error().display(), kPeerLineBytes);
    if (core->stopping) {
      note(log::Level::kDebug, "Anti-entropy with " + who + " ended: " + error);
    } else if (pass.never_connected()) {
      note(log::Level::kDebug, "Failed to connect to " + who + " for anti-entropy: " + error);
    } else {
      note(log::Level::kWarn, "Anti-entropy failed with " + who + ": " + error);
    }
    co_return std::nullopt;
  }
  note(log::Level::kTrace, "Anti-entropy completed with " + who);
  // Versions the peer refused were not brought: the writes owed to it stay owed.
  if (pass.refused().count > 0) {
    const auto& refused = pass.refused();
    tell_refused(*core, peer.node_id,
                 "anti-entropy: " + std::to_string(refused.count) + " version(s) refused: " + refused.first);
    co_return std::nullopt;
  }
  co_return pass.brought();
}

}  // namespace

asio::awaitable<bool> anti_entropy_with_peer(std::shared_ptr<NodeCore> core, net::PeerInfo peer) {
  if (!core->begin_sync(peer.node_id)) co_return true;
  co_return co_await sync_passes(std::move(core), std::move(peer));
}

asio::awaitable<bool> sync_passes(std::shared_ptr<NodeCore> core, net::PeerInfo peer) {
  bool ok = false;
  do {
    const uint64_t owed = owed_writes(*core, peer.node_id);  // a pass that completes brings them
    const auto began = PeerRefusals::Clock::now();
    std::optional<uint64_t> brought;
    try {
      brought = co_await one_pass(core, peer);
    } catch (const std::exception& e) {
      note(log::Level::kWarn, "Anti-entropy failed with " + peer.node_id.short_text() + ": " + e.what());
    }
    ok = brought.has_value();
    if (ok) brought_level(*core, peer.node_id, owed, *brought, began);
  } while (core->end_sync(peer.node_id));
  co_return ok;
}

}  // namespace vessik
