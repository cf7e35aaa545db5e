// The serving side of anti-entropy: the answers a node gives to a peer's digests, key lists and
// deltas, and to the one-frame SyncRequest of peers that ask for everything at once. Each answer is
// made from the store (and the summary of it the node's connections share) and fits one frame.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cluster/cluster_node.h"
#include "cluster/sync_frames.h"
#include "cluster/sync_table.h"
#include "types/log.h"

namespace vessik {

namespace {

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

// Adds to `reply` what one key calls for: this node's tombstone unless the requester's is as late,
// else the versions the requester lacks and the ids this node lacks. Returns the bytes it added.
size_t answer_key(CausalStorage& storage, const FullKey& key, const std::vector<std::string>& theirs,
                  const VectorClock* their_tombstone, net::SyncDelta& reply, std::string& scratch) {
  size_t bytes = 0;
  if (auto own = storage.get_tombstone(key.ns, key.key)) {
    const auto order = their_tombstone ? compare_clocks(own->vector_clock, *their_tombstone) : ClockOrdering::kGreater;
    if (order != ClockOrdering::kLess && order != ClockOrdering::kEqual) {
      bytes += tombstone_bytes(*own);
      reply.tombstones.push_back(std::move(*own));
    }
    return bytes;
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
  return bytes;
}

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
    bytes += answer_key(storage, key, theirs, their_tombstone, reply, scratch);
  }
  return reply;
}

}  // namespace

asio::awaitable<std::optional<net::Message>> serve_sync(net::Message& message, NodeCore& core, SyncServing& serving) {
  const bool needs_table =
      std::holds_alternative<net::SyncDigests>(message) || std::holds_alternative<net::SyncKeys>(message);
  // A connection keeps one snapshot for its pass (digests and listings agree), but not for longer
  // than an honest pass takes: an old summary held keeps its memory, and newer ones from being built.
  const auto now = std::chrono::steady_clock::now();
  if (serving.table && now - serving.taken >= core.config.sync_summary_hold) serving.table.reset();
  if (needs_table && !serving.table) {
    serving.table = co_await core.summaries.for_peer(core.storage);
    serving.taken = std::chrono::steady_clock::now();
  }
  if (auto* digests = std::get_if<net::SyncDigests>(&message))
    co_return answer_digests(*digests, *serving.table, core.node_id);
  if (auto* keys = std::get_if<net::SyncKeys>(&message)) co_return answer_keys(*keys, *serving.table, core);
  if (auto* delta = std::get_if<net::SyncDelta>(&message)) {
    const std::string peer = delta->node_id.short_text();
    co_await apply_delta(core, delta->updates, delta->tombstones, peer);
    co_return net::SyncDelta{core.node_id, {}, {}, {}, std::nullopt};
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
