/*
 * Measures what versions, ids, tombstones and windows cost in a frame, and cuts a key's versions
 * to fit one. cut_versions pulls from a VersionFeed, which converts the store's records one at a
 * time as they are looked at. It measures each version with version_size, passes over those the
 * lone-frame rule rejects (OversizedVersions warns at most once per key and write id, in a table
 * capped at kMost entries), and takes the rest while the frame allows. versions_with_ids builds
 * such a feed, dropping unwanted and already-told versions before any are converted.
 */
#include "cluster/sync_frames.h"

#include <algorithm>

#include "cluster/cluster_node.h"
#include "quorl/src/primitives/canonical_json.h"
#include "types/log.h"

namespace vessik {

size_t key_part_bytes(const FullKey& key, size_t key_text) {
  // [key, [versions]] and the comma before it.
  return std::max(key.ns.size() + key.key.size() + 64, key_text + 6);
}

size_t next_field_bytes(size_t key_text) { return std::string_view(R"(,"next":)").size() + key_text; }

VersionSize version_size(const VersionedValue& v, std::string& scratch) {
  // One scratch buffer serves every call; it is emptied again after measuring so that it never
  // keeps a value's text between calls.
  scratch.clear();
  if (v.value) quorl::write_canonical_json(*v.value, scratch);
  const size_t value_text = v.value ? scratch.size() : std::string_view("null").size();
  scratch.clear();
  // The count frames were always filled by, unless the record (and the comma before it) is more.
  size_t estimate = value_text + v.write_id.size() + v.distinction_id.size() + kVersionBytesAtLeast +
                    48 * v.vector_clock.clocks.size();
  if (v.previous_version) estimate += v.previous_version->size();
  const size_t text = net::version_text_bytes(v, value_text);
  // packed never falls below the exact record plus its comma: text 300 with an estimate of 260
  // gives 301.
  return {text, std::max(estimate, text + 1)};
}

std::string OversizedVersions::entry(const FullKey& key, const std::string& write_id) {
  // The parts are joined with NUL bytes so that a namespace, key and write id cannot run into one
  // another.
  std::string id = key.ns;
  id += '\0';
  id += key.key;
  id += '\0';
  id += write_id;
  return id;
}

bool OversizedVersions::first_time(const FullKey& key, const std::string& write_id) {
  std::string id = entry(key, write_id);
  MutexLock lock(mu_);
  // Once the table is full, no new version is recorded or warned about.
  if (told_.size() >= kMost) return false;
  // Set before the insert, so told() takes its locked path from the first entry on.
  any_.store(true, std::memory_order_relaxed);
  return told_.insert(std::move(id)).second;
}

bool OversizedVersions::told(const FullKey& key, const std::string& write_id) {
  // While nothing was ever told, a walk asks without building the id or taking the lock.
  if (!any_.load(std::memory_order_relaxed)) return false;
  const std::string id = entry(key, write_id);
  MutexLock lock(mu_);
  return told_.contains(id);
}

void OversizedVersions::passed_over(const FullKey& key, const std::string& write_id, size_t lone_bytes) {
  if (!first_time(key, write_id)) return;
  log::event(log::Target::kCluster, log::Level::kWarn,
             "Value of " + fullkey_debug(key) + " (write " + escape_peer_text(write_id) +
                 ") is too large to replicate: " + std::to_string(lone_bytes) + " bytes (max: " +
                 std::to_string(net::kMaxMessageSize) + "); anti-entropy passes it over and it stays on this node");
}

VersionedValue* VersionFeed::peek() {
  // A version already shown stays pending: peek converts each record once, however often it is
  // called.
  if (!next_ && at_ < records_.size()) {
    next_.emplace(to_versioned(*records_[at_]));
    // The record stays alive in the store; the feed no longer needs its hold.
    records_[at_++] = nullptr;
    read_->fetch_add(1, std::memory_order_relaxed);
  }
  return next_ ? &*next_ : nullptr;
}

VersionedValue VersionFeed::take() {
  peek();
  VersionedValue v = std::move(*next_);
  next_.reset();
  return v;
}

VersionsCut cut_versions(const FullKey& key, VersionFeed& feed, size_t used, size_t budget, bool frame_has_versions,
                         OversizedVersions& oversized, std::string& scratch) {
  VersionsCut cut;
  const size_t key_text = net::key_text_bytes(key);
  const size_t key_bytes = key_part_bytes(key, key_text);
  while (VersionedValue* v = feed.peek()) {
    const VersionSize size = version_size(*v, scratch);
    const size_t lone = net::lone_version_bytes(key_text, size.text);
    if (!version_travels(lone)) {
      oversized.passed_over(key, v->write_id, lone);
      feed.skip();
      continue;
    }
    const size_t adds = size.packed + (cut.taken.empty() ? key_bytes : 0);
    // Only the frame's very first version goes by the frame limit; every later one goes by the
    // budget.
    const bool first = !frame_has_versions && cut.taken.empty();
    // Alone in a frame that holds nothing else, a version that travels always fits: the rule
    // measured that very frame.
    const bool fits =
        first ? used <= kFrameOverhead || used + adds + next_field_bytes(key_text) <= size_t{net::kMaxMessageSize}
              : used + cut.bytes + adds <= budget;
    // The refused version stays shown in the feed, so the next frame starts with it and complete
    // stays false.
    if (!fits) return cut;
    cut.bytes += adds;
    cut.taken.push_back(feed.take());
  }
  cut.complete = true;
  return cut;
}

namespace {

template <class Id>
size_t listed_ids_bytes(const FullKey& key, std::span<const Id> ids) {
  // [key,[]] and the comma before it, then each id and the comma before it.
  size_t bytes = net::key_text_bytes(key) + 6;
  for (const auto& id : ids) bytes += id_bytes(id);
  return bytes;
}

}  // namespace

size_t ids_bytes(const FullKey& key, const std::vector<std::string>& ids) {
  return listed_ids_bytes(key, std::span<const std::string>(ids));
}

size_t id_views_bytes(const FullKey& key, std::span<const std::string_view> ids) { return listed_ids_bytes(key, ids); }

size_t id_bytes(std::string_view id) { return net::string_text_bytes(id) + 1; }

size_t tombstone_bytes(const Tombstone& t) { return net::tombstone_text_bytes(t) + 1; }

size_t key_clock_bytes(const net::KeyClock& entry) { return net::key_clock_text_bytes(entry) + 1; }

bool tombstone_travels(const Tombstone& t) {
  return kFrameOverhead + tombstone_bytes(t) + next_field_bytes(net::key_text_bytes(t.key)) <= net::kMaxMessageSize;
}

size_t window_bytes(const net::KeyWindow& window) { return net::key_window_text_bytes(window) + 1; }

// Half the budget, kept between 1 and a quarter of the message limit: a budget of 1000 gives 500,
// a budget of 0 gives 1.
size_t listing_share(size_t budget) { return std::clamp<size_t>(budget / 2, 1, net::kMaxMessageSize / 4); }

VersionFeed versions_with_ids(CausalStorage& storage, const FullKey& key, WantedId wanted, OversizedVersions& oversized,
                              std::atomic<uint64_t>& read) {
  auto records = storage.storage_records(key);
  std::string id;
  // Filtering the shared records before any conversion leaves unwanted and told versions unread.
  std::erase_if(records, [&](const StoredVersionPtr& r) {
    id.clear();
    r->write_id().append_text(id);
    return !wanted(id) || oversized.told(key, id);
  });
  return VersionFeed(std::move(records), read);
}

// On the blocking pool: a big store takes seconds to summarise.
asio::awaitable<std::shared_ptr<const SyncTable>> build_table(const std::shared_ptr<CausalStorage>& storage) {
  // The lambda holds its own copy of the storage pointer, so the store lives until the summary is
  // built.
  return runtime::run_blocking([storage] { return std::make_shared<const SyncTable>(SyncTable::build(*storage)); });
}

}  // namespace vessik
