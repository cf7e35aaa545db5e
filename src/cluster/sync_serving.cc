// The serving side of anti-entropy: the answers a node gives to a peer's digests, key lists and
// deltas, and to the one-frame SyncRequest of peers that ask for everything at once. Each answer is
// made from the store and the summary of it the node's connections share, fits one frame, and costs what it
// carries: its keys are found through the summary's key order, never by walking the whole store,
// and the work runs on the blocking pool so that the I/O threads keep serving the node's callers.
// A key whose versions do not fit one reply is sent over several (to a requester that lists in
// windows, in id order, each reply saying how far it settled the key); a version that alone passes
// any frame is passed over with one warning naming its key.
#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "cluster/cluster_node.h"
#include "cluster/sync_frames.h"
#include "cluster/sync_table.h"
#include "runtime/runtime.h"
#include "types/log.h"

namespace vessik {

namespace {

// What the requester lacks of a key it holds under `their_id`: the versions after it when it is in
// this node's history (the writes it missed), else the current version (the rule decides there).
VersionFeed missed_versions(NodeCore& core, const FullKey& key, std::string_view their_id) {
  auto current = core.storage->storage_current_unless(key, their_id);
  if (!current) return {};  // the same version, or none here
  auto records = core.storage->storage_records(key);
  std::string id;
  auto theirs = std::find_if(records.begin(), records.end(), [&](const StoredVersionPtr& r) {
    id.clear();
    r->write_id().append_text(id);
    return id == their_id;
  });
  if (theirs == records.end()) return VersionFeed(std::move(*current));
  records.erase(records.begin(), std::next(theirs));
  return VersionFeed(std::move(records), core.sync_versions_read);
}

size_t frame_budget(const NodeCore& core) { return std::max<size_t>(core.config.sync_frame_bytes, 1); }

// The peer's view of the requester's ranges: those whose count or digest differ here, each range
// answered once however often it is named (its first naming is the one compared).
net::SyncDigests answer_digests(const net::SyncDigests& request, const SyncTable& table, const net::NodeId& self) {
  std::vector<const net::SyncRange*> named;
  named.reserve(request.ranges.size());
  for (const auto& r : request.ranges) {
    // Ranges wider than the first comparison's would cost a walk of much of the table each.
    if (r.bits >= kTopBits && sync_range_valid(r.prefix, r.bits)) named.push_back(&r);
  }
  const auto place = [](const net::SyncRange* r) { return std::pair{r->prefix, r->bits}; };
  std::stable_sort(named.begin(), named.end(), [&](auto* x, auto* y) { return place(x) < place(y); });
  named.erase(std::unique(named.begin(), named.end(), [&](auto* x, auto* y) { return place(x) == place(y); }),
              named.end());
  net::SyncDigests reply{self, {}};
  for (const net::SyncRange* theirs : named) {
    const auto mine = table.summary(theirs->prefix, theirs->bits);
    if (!(mine == *theirs)) reply.ranges.push_back(mine);
  }
  return reply;
}

// The first keys after `after` (or from `from` on), in key order: at most `cap` kept as they are
// offered (pointers to keys that outlive the selection), and whether more were offered.
class FirstKeys {
 public:
  FirstKeys(const FullKey* from, const FullKey* after, size_t cap) : from_(from), after_(after), cap_(cap) {}

  void offer(const FullKey* key) {
    if ((from_ && *key < *from_) || (after_ && !(*after_ < *key))) return;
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
  const FullKey* from_;
  const FullKey* after_;
  size_t cap_;
  std::vector<const FullKey*> heap_;
};

// The first records of a key in the order of their ids, at most `most` kept as they are offered,
// and whether more were offered: what one reply can carry of a long history, without holding it.
class FirstRecords {
 public:
  explicit FirstRecords(size_t most) : most_(std::max<size_t>(most, 1)) {}

  void offer(std::string_view id, const StoredVersionPtr& record) {
    if (heap_.size() == most_) {
      more_ = true;
      if (!(id < heap_.front().first)) return;
      std::pop_heap(heap_.begin(), heap_.end(), Less{});
      heap_.back() = {std::string(id), record};
    } else {
      heap_.emplace_back(std::string(id), record);
    }
    std::push_heap(heap_.begin(), heap_.end(), Less{});
  }
  bool more() const { return more_; }
  // The last id kept (some were).
  const std::string& last() const { return heap_.front().first; }
  // In id order.
  StoredRecords sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), Less{});
    StoredRecords records;
    records.reserve(heap_.size());
    for (auto& [_, record] : heap_) records.push_back(std::move(record));
    return records;
  }

 private:
  using Kept = std::pair<std::string, StoredVersionPtr>;
  struct Less {
    bool operator()(const Kept& a, const Kept& b) const { return a.first < b.first; }
  };
  size_t most_;
  std::vector<Kept> heap_;
  bool more_ = false;
};

// The table's keys in `spans`, from `from` on, in key order, each once, found by one of two walks:
// - walk_key_order: the table's key order from `from` on, keeping the keys in the spans; cheap
//   while the spans cover much of the table, so that most entries stepped over are kept;
// - gather_from_spans: every entry of the spans, keeping the first keys (at most `cap` less those
//   already given) after the last one given; cheap when the spans are narrow (an honest
//   request's leaves).
// A reply gathers at once when the spans hold no more keys than it may give (spans_fit_reply);
// else it walks the key order, and switches to gathering once the walk has stepped over as many
// entries as the spans hold (walk_outgrew_spans). Either way a reply costs about the lesser of the
// two walks, not the size of every span it names.
class SpanKeys {
 public:
  SpanKeys(const SyncTable& table, const PositionSpans& spans, const std::optional<FullKey>& from, size_t cap)
      : table_(table), spans_(spans), from_(from), cap_(cap), rank_(from ? table.rank_of(*from) : 0) {
    for (const auto& span : spans.spans()) in_spans_ += table.entries_between(span.lo, span.hi).size();
    if (spans_fit_reply()) gather_from_spans();
  }

  const FullKey* next() {
    if (!gathered_) {
      if (const FullKey* key = walk_key_order()) return key;
    }
    return at_ < gathered_keys_.size() ? gathered_keys_[at_++] : nullptr;
  }

 private:
  // The next key of the spans in the table's key order; none at the table's end, or once the walk
  // has switched to gathering.
  const FullKey* walk_key_order() {
    while (rank_ < table_.size()) {
      if (walk_outgrew_spans()) {
        gather_from_spans();
        return nullptr;
      }
      const auto& entry = table_.by_rank(rank_++);
      ++stepped_;
      if (spans_.contains(entry.position)) {
        ++given_;
        return last_ = &entry.key;
      }
    }
    return nullptr;
  }

  // Gathering the spans costs no more than the first keys of any walk.
  bool spans_fit_reply() const { return in_spans_ <= cap_; }
  // The walk has stepped over more entries than gathering all of the spans would.
  bool walk_outgrew_spans() const { return stepped_ > in_spans_; }

  // The keys after the last one given, as many as the reply may still take (and one more, to show
  // that more follow), from the spans, in key order.
  void gather_from_spans() {
    gathered_ = true;
    FirstKeys first(last_ ? nullptr : (from_ ? &*from_ : nullptr), last_, cap_ - std::min(cap_, given_));
    for (const auto& span : spans_.spans()) {
      for (const auto& entry : table_.entries_between(span.lo, span.hi)) first.offer(&entry.key);
    }
    gathered_keys_ = std::move(first).sorted();
  }

  const SyncTable& table_;
  const PositionSpans& spans_;
  const std::optional<FullKey>& from_;
  size_t cap_;
  size_t rank_;                    // the key-order walk's next rank
  size_t in_spans_ = 0;            // entries the spans hold
  size_t stepped_ = 0;             // entries the key-order walk stepped over
  size_t given_ = 0;               // keys the key-order walk gave
  const FullKey* last_ = nullptr;  // the last key it gave
  bool gathered_ = false;
  std::vector<const FullKey*> gathered_keys_;
  size_t at_ = 0;
};

// This node's tombstone of the key, unless the requester's is as late (or no frame can carry it);
// none when it holds none. `stop`: it would take the reply, holding `used` bytes, past the frame
// limit; the next reply starts at the key.
std::optional<size_t> answer_tombstone(CausalStorage& storage, const FullKey& key, const VectorClock* their_tombstone,
                                       net::SyncDelta& reply, size_t used, bool& stop) {
  auto own = storage.get_tombstone(key.ns, key.key);
  if (!own) return std::nullopt;
  const auto order = their_tombstone ? compare_clocks(own->vector_clock, *their_tombstone) : ClockOrdering::kGreater;
  if (order == ClockOrdering::kLess || order == ClockOrdering::kEqual || !tombstone_travels(*own)) return 0;
  const size_t bytes = tombstone_bytes(*own);
  if (used + bytes + next_field_bytes(net::key_text_bytes(key)) > size_t{net::kMaxMessageSize}) {
    stop = true;
    return 0;
  }
  reply.tombstones.push_back(std::move(*own));
  return bytes;
}

// Adds to `reply`, holding `used` bytes, what one key calls for: this node's tombstone unless the
// requester's is as late, else the versions the requester lacks (as many as the frame takes) and,
// once they are all in, the ids this node lacks. Returns the bytes it added and whether the key is
// done (false: the next reply starts at it, the requester listing what it got by then).
std::pair<size_t, bool> answer_key(NodeCore& core, const FullKey& key, const std::vector<std::string>& theirs,
                                   const VectorClock* their_tombstone, net::SyncDelta& reply, size_t used,
                                   std::string& scratch) {
  CausalStorage& storage = *core.storage;
  size_t bytes = 0;
  // One walk over the key's records finds what each side lacks; only the versions this reply takes
  // are read, so a requester far behind on a long history costs a frame's worth per reply.
  std::unordered_map<std::string_view, bool> listed;  // the requester's ids: whether this node holds it
  listed.reserve(theirs.size());
  for (const auto& id : theirs) listed.emplace(id, false);
  auto lacking_there = versions_with_ids(
      storage, key,
      [&](std::string_view id) {
        auto it = listed.find(id);
        if (it == listed.end()) return true;
        it->second = true;
        return false;
      },
      core.oversized, core.sync_versions_read);
  if (!lacking_there.empty()) {
    auto cut =
        cut_versions(key, lacking_there, used, frame_budget(core), !reply.updates.empty(), core.oversized, scratch);
    if (!cut.taken.empty()) {
      bytes += cut.bytes;
      reply.updates.emplace_back(key, std::move(cut.taken));
    }
    if (!cut.complete) return {bytes, false};
  }
  std::vector<std::string> lacking_here;
  for (const auto& [id, held] : listed) {
    if (!held) lacking_here.emplace_back(id);
  }
  if (!lacking_here.empty() || their_tombstone) {
    // Beside versions that filled the frame (one may be as large as a frame may be) the ids wait for
    // the next reply, which starts at this key.
    if (!reply.updates.empty() && reply.updates.back().first == key && used + bytes > frame_budget(core)) {
      return {bytes, false};
    }
    bytes += ids_bytes(key, lacking_here);
    reply.wanted.emplace_back(key, std::move(lacking_here));
  }
  return {bytes, true};
}

// What a key adds to a reply in a windowed exchange: its bytes, whether its window is done, and,
// when not, the id the window is settled up to (none: nothing of it went in).
struct WindowAnswer {
  size_t bytes = 0;
  bool done = true;
  std::optional<std::string> settled;
};

size_t settled_field_bytes(std::string_view id) {
  return std::string_view(R"(,"settled":)").size() + net::string_text_bytes(id);
}

// The windowed form of answer_key, for a requester that lists a key in windows of its ids: within
// the key's window, the versions the requester lacks and the listed ids this node lacks, merged in
// id order and taken while the frame has room. A reply that stops inside the window says up to which
// id it settled it, so the next request lists only what follows: neither side's listing grows with
// the other's history.
WindowAnswer answer_key_in_window(NodeCore& core, const FullKey& key, const std::vector<std::string>& theirs,
                                  const net::KeyWindow& window, bool their_tombstone, net::SyncDelta& reply,
                                  size_t used, std::string& scratch) {
  // One walk over the key's records finds what each side lacks in the window. Of the versions the
  // requester lacks, only the first ones (in id order) a reply can carry are held, as records, and
  // only those this reply takes are read: a reply to a requester far behind on a long history holds
  // a frame's worth of versions, whatever the history.
  std::unordered_map<std::string_view, bool> listed;  // the requester's ids: whether this node holds it
  for (const auto& id : theirs) {
    if (window.covers(id)) listed.emplace(id, false);
  }
  FirstRecords lacking_there(frame_budget(core) / kVersionBytesAtLeast + 2);
  std::string id;
  for (auto& record : core.storage->storage_records(key)) {
    id.clear();
    record->write_id().append_text(id);
    if (!window.covers(id)) continue;
    if (auto it = listed.find(id); it != listed.end()) {
      it->second = true;
    } else if (!core.oversized.told(key, id)) {
      lacking_there.offer(id, record);
    }
  }
  // Past the versions held, the window is settled up to the last of them (and no further: the ids
  // that follow wait for the next reply).
  const auto held_upto = lacking_there.more() ? std::optional<std::string>(lacking_there.last()) : std::nullopt;
  VersionFeed versions(std::move(lacking_there).sorted(), core.sync_versions_read);
  std::vector<std::string> lacking_here;
  for (const auto& [listed_id, held] : listed) {
    if (!held) lacking_here.emplace_back(listed_id);
  }
  std::sort(lacking_here.begin(), lacking_here.end());

  const size_t budget = frame_budget(core);
  const size_t key_text = net::key_text_bytes(key);
  WindowAnswer out;
  std::vector<VersionedValue> taken;
  std::vector<std::string> wanted;
  auto w = lacking_here.begin();
  const auto fresh = [&] { return used + out.bytes <= kFrameOverhead; };
  for (;;) {
    VersionedValue* v = versions.peek();
    if (!v && held_upto) {
      out.settled = held_upto;
      break;
    }
    if (!v && w == lacking_here.end()) break;
    const bool version_next = w == lacking_here.end() || (v && v->write_id < *w);
    if (version_next) {
      const VersionSize size = version_size(*v, scratch);
      const size_t lone = net::lone_version_bytes(key_text, size.text);
      if (!version_travels(lone)) {
        core.oversized.passed_over(key, v->write_id, lone);
        versions.skip();
        continue;
      }
      const size_t adds = size.packed + (taken.empty() ? key_part_bytes(key, key_text) : 0);
      const bool first = reply.updates.empty() && taken.empty();
      const bool fits =
          first ? fresh() || used + out.bytes + adds + next_field_bytes(key_text) <= size_t{net::kMaxMessageSize}
                : used + out.bytes + adds <= budget;
      if (!fits) break;
      out.bytes += adds;
      out.settled = v->write_id;
      taken.push_back(versions.take());
      // A version as large as a frame goes alone: the requester reads the window as settled up to
      // it when the reply has no room to say so.
      if (used + out.bytes > budget) break;
      continue;
    }
    const size_t adds = id_bytes(*w) + (wanted.empty() ? ids_bytes(key, {}) : 0);
    if (!fresh() && used + out.bytes + adds > budget) break;
    out.bytes += adds;
    out.settled = *w;
    wanted.push_back(std::move(*w++));
  }
  out.done = !held_upto && versions.empty() && w == lacking_here.end();
  if (out.done) out.settled.reset();
  if (!taken.empty()) {
    // Taken in the order they were written, as the other roads send them.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const VersionedValue& a, const VersionedValue& b) { return a.timestamp < b.timestamp; });
    reply.updates.emplace_back(key, std::move(taken));
  }
  // A requester's tombstone is sent to the peer that asks for the key.
  if (out.done && wanted.empty() && their_tombstone) out.bytes += ids_bytes(key, {});
  if (!wanted.empty() || (out.done && their_tombstone)) reply.wanted.emplace_back(key, std::move(wanted));
  return out;
}

// For each key of the requester's ranges (or listed by it), from `from` on, in key order until the
// budget is spent: the versions it lacks, the ids this node lacks, and tombstones either way. The
// ranges are merged and only the keys one reply can take are looked at, so what a request costs
// follows its own size and the frame, not how often it names a range or a key, nor how many keys
// the ranges hold.
net::SyncDelta answer_keys(const net::SyncKeys& request, const SyncTable& table, NodeCore& core) {
  const size_t budget = frame_budget(core);
  std::unordered_map<FullKey, const std::vector<std::string>*, FullKeyHash> their_ids;
  std::unordered_map<FullKey, const VectorClock*, FullKeyHash> their_tombstones;
  for (const auto& [key, ids] : request.keys) their_ids.emplace(key, &ids);
  for (const auto& [key, clock] : request.tombstones) their_tombstones.emplace(key, &clock);
  std::unordered_map<FullKey, const net::KeyWindow*, FullKeyHash> windows;
  if (request.windows) {
    for (const auto& window : *request.windows) windows.emplace(window.key, &window);
  }

  const PositionSpans spans(request.ranges, kTopBits);
  // A key answered costs at least a few bytes of the reply only when it differs; keys in sync cost
  // none, so a reply also stops after this many keys.
  const size_t cap = std::max<size_t>(64, budget / 16);
  // Keys the requester lists that the table does not offer from the ranges: in key order beside it.
  std::vector<const FullKey*> listed;
  auto offer_listed = [&](const FullKey& key) {
    if (request.from && key < *request.from) return;
    if (spans.contains(sync_position(key)) && table.holds(key)) return;  // offered from the table
    listed.push_back(&key);
  };
  for (const auto& [key, ids] : their_ids) offer_listed(key);
  for (const auto& [key, clock] : their_tombstones) {
    if (!their_ids.contains(key)) offer_listed(key);
  }
  std::sort(listed.begin(), listed.end(), [](const FullKey* a, const FullKey* b) { return *a < *b; });
  SpanKeys held(table, spans, request.from, cap);

  net::SyncDelta reply{core.node_id, {}, {}, {}, std::nullopt};
  size_t bytes = kFrameOverhead;
  std::string scratch;
  const std::vector<std::string> none;
  const FullKey* last = nullptr;
  const FullKey* from_table = held.next();
  auto from_list = listed.begin();
  for (size_t i = 0;; ++i) {
    const FullKey* key = nullptr;
    if (from_table && (from_list == listed.end() || **from_list > *from_table)) {
      key = from_table;
      from_table = held.next();
    } else if (from_list != listed.end()) {
      key = *from_list++;
    } else {
      break;
    }
    if (bytes > budget || i == cap) {
      // Where the next reply starts: the key answered last, when naming this one would take the
      // reply past the frame limit (beside a version as large as a frame may be).
      const bool room = bytes + next_field_bytes(net::key_text_bytes(*key)) <= size_t{net::kMaxMessageSize};
      reply.next = room || !last ? *key : *last;
      break;
    }
    auto ids_it = their_ids.find(*key);
    const auto& theirs = ids_it == their_ids.end() ? none : *ids_it->second;
    auto tomb_it = their_tombstones.find(*key);
    const VectorClock* their_tombstone = tomb_it == their_tombstones.end() ? nullptr : tomb_it->second;
    bool stop = false;
    if (auto added = answer_tombstone(*core.storage, *key, their_tombstone, reply, bytes, stop)) {
      if (stop) {
        reply.next = *key;
        break;
      }
      bytes += *added;
      last = key;
      continue;
    }
    if (request.windows) {
      auto window = windows.find(*key);
      const net::KeyWindow whole{*key, std::nullopt, std::nullopt};
      auto answer = answer_key_in_window(core, *key, theirs, window == windows.end() ? whole : *window->second,
                                         their_tombstone != nullptr, reply, bytes, scratch);
      bytes += answer.bytes;
      if (!answer.done) {
        reply.next = *key;
        if (answer.settled && bytes + settled_field_bytes(*answer.settled) <= size_t{net::kMaxMessageSize}) {
          reply.settled = std::move(answer.settled);
        }
        break;
      }
      last = key;
      continue;
    }
    const auto [added, done] = answer_key(core, *key, theirs, their_tombstone, reply, bytes, scratch);
    bytes += added;
    if (!done) {
      reply.next = *key;
      break;
    }
    last = key;
  }
  return reply;
}

// The reply to a SyncRequest: for each key of this node's summary, each once and until the frame is
// full, the versions the requester lacks (those after the current one it lists, or the whole
// history, oldest first) and this node's tombstones it lacks or holds as current. A key cut short
// at the frame's end gets the rest at the requester's next request, which lists the last version
// it took. Keys in sync cost a look-up that the request's own entry paid for.
net::SyncResponse answer_request(const net::SyncRequest& request, const SyncTable& table, NodeCore& core) {
  CausalStorage& storage = *core.storage;
  const size_t budget = frame_budget(core);
  net::SyncResponse response{core.node_id, {}, {}};
  size_t bytes = kFrameOverhead;
  std::string scratch;
  for (const auto& entry : table.entries_between(0, UINT64_MAX)) {
    if (bytes > budget) break;
    const FullKey& key = entry.key;
    const auto listed = request.keys.find(key);
    const auto theirs = request.tombstones.find(key);
    if (auto own = storage.get_tombstone(key.ns, key.key)) {
      if (!tombstone_travels(*own)) continue;
      const bool later_there = theirs != request.tombstones.end() &&
                               compare_clocks(own->vector_clock, theirs->second) == ClockOrdering::kLess;
      if ((listed != request.keys.end() && !later_there) || theirs == request.tombstones.end()) {
        bytes += tombstone_bytes(*own);
        response.tombstones.push_back(std::move(*own));
      }
      continue;
    }
    VersionFeed versions = listed != request.keys.end()
                               ? missed_versions(core, key, listed->second.value_or(""))
                               : VersionFeed(storage.storage_records(key), core.sync_versions_read);
    if (versions.empty()) continue;
    auto cut = cut_versions(key, versions, bytes, budget, !response.updates.empty(), core.oversized, scratch);
    if (!cut.taken.empty()) {
      bytes += cut.bytes;
      response.updates.emplace_back(key, std::move(cut.taken));
    }
    if (!cut.complete) break;
  }
  return response;
}

}  // namespace

asio::awaitable<std::optional<net::Message>> serve_sync(net::Message& message, NodeCore& core, SummaryHold& serving) {
  if (auto* delta = std::get_if<net::SyncDelta>(&message)) {
    auto taken = co_await apply_delta(core, delta->updates, delta->tombstones, delta->node_id);
    const Refused refused = taken.told_pusher();
    co_return net::SyncDelta{
        core.node_id, {}, {}, {}, std::nullopt, refused.count, std::string(clip_text(refused.first)), taken.fresh};
  }
  const bool needs_table = std::holds_alternative<net::SyncDigests>(message) ||
                           std::holds_alternative<net::SyncKeys>(message) ||
                           std::holds_alternative<net::SyncRequest>(message);
  if (!needs_table) co_return std::nullopt;
  // A connection keeps one snapshot for its pass (digests and listings agree), but not for longer
  // than an honest pass takes: an old summary held keeps its memory, and newer ones from being built.
  auto held = serving.held();
  if (!held) {
    held = co_await core.summaries.for_peer(core.storage);
    serving.take(held, core.config.sync_summary_hold);
  }
  const SyncTable& table = *held;
  // Reading versions and walking the summary is CPU work: the blocking pool does it, within the
  // share the node gives its peers.
  co_return co_await runtime::run_on(core.answer_strand(), [&]() -> net::Message {
    if (auto* digests = std::get_if<net::SyncDigests>(&message)) return answer_digests(*digests, table, core.node_id);
    if (auto* keys = std::get_if<net::SyncKeys>(&message)) return answer_keys(*keys, table, core);
    return answer_request(std::get<net::SyncRequest>(message), table, core);
  });
}

}  // namespace vessik
