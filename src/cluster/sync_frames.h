// What both sides of anti-entropy share: the shape of the walk (ranges compared first, the step of
// each descent, when a range is listed), what an item costs in a frame, which versions travel at
// all, and the store's summary. Every count is the item's text as messages write it (a key's and a
// version's, upper bounds of it), so a frame filled by them stays within the frame size with room
// for the message's own fields, whatever the clocks' names or the ids hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cluster/sync_table.h"
#include "network/framing.h"
#include "network/message.h"
#include "runtime/runtime.h"
#include "storage/causal_storage.h"
#include "types/thread_annotations.h"

namespace vessik {

constexpr uint32_t kTopBits = 8;     // the first comparison: 256 ranges
constexpr uint32_t kStepBits = 4;    // a range that differs is compared again in 16 parts
constexpr uint64_t kLeafKeys = 32;   // a range with at most this many keys on both nodes is listed
constexpr size_t kRangeBytes = 110;  // the most a range takes in a frame
constexpr size_t kFrameOverhead = 128;

// The least a version takes in a frame: a reply or a push carries at most a frame's budget of them.
constexpr size_t kVersionBytesAtLeast = 256;

// What a version takes in a frame: `text`, its record exactly as messages write it; `packed`, what
// frames are filled by, about the record and never below it (a clock may name nodes at any length).
struct VersionSize {
  size_t text = 0;
  size_t packed = 0;
};
VersionSize version_size(const VersionedValue& version, std::string& scratch);
// About the bytes a key's entry (besides its versions) takes in a frame, never below them.
size_t key_part_bytes(const FullKey& key, size_t key_text);
// What a reply's "next" naming a key (of that text) adds to it.
size_t next_field_bytes(size_t key_text);

// The one rule of every path (live replication, anti-entropy both ways, the join): a version travels
// exactly when the largest frame that carries it alone (net::lone_version_bytes) is within the limit.
inline bool version_travels(size_t lone_bytes) { return lone_bytes <= net::kMaxMessageSize; }

// The versions no frame can carry, each told once in a warning naming its key and the figure the
// rule compared: kept in a bounded table, so that one the node warned about is not told again at
// every pass, nor again by anti-entropy after live replication told it.
class OversizedVersions {
 public:
  void passed_over(const FullKey& key, const std::string& write_id, size_t lone_bytes);
  // Whether the version was told about: a pass need not read it again to pass it over.
  bool told(const FullKey& key, const std::string& write_id);

 private:
  static std::string entry(const FullKey& key, const std::string& write_id);
  // False once the version was told about (or when the table is full).
  bool first_time(const FullKey& key, const std::string& write_id);

  static constexpr size_t kMost = 4096;
  Mutex mu_;
  std::unordered_set<std::string> told_ GUARDED_BY(mu_);
  // Whether told_ holds any: a walk over a long history asks about every version, mostly of a node
  // that never met one.
  std::atomic<bool> any_{false};
};

// A key's versions on their way to a peer, oldest first. They are held as the store's shared
// records (a pointer each) and converted one at a time as frames take them, so what a reply or a
// push holds follows its frame, not the key's history: a peer far behind on a key of a million
// versions costs a frame's worth of versions at a time. `read` counts the conversions.
class VersionFeed {
 public:
  VersionFeed() = default;
  VersionFeed(StoredRecords records, std::atomic<uint64_t>& read) : records_(std::move(records)), read_(&read) {}
  // One version already read.
  explicit VersionFeed(VersionedValue only) : next_(std::move(only)) {}

  bool empty() const { return !next_ && at_ == records_.size(); }
  // The next version, converted when first looked at; null at the end.
  VersionedValue* peek();
  // The next version, which peek() has shown; the feed moves past it.
  VersionedValue take();
  void skip() { (void)take(); }

 private:
  StoredRecords records_;
  size_t at_ = 0;
  std::optional<VersionedValue> next_;
  std::atomic<uint64_t>* read_ = nullptr;
};

// What a frame holding `used` bytes takes from the front of `feed`: the versions that do not travel
// are passed over (a warning names each, once, through `oversized`); of the rest, the first ones
// while the frame stays within `budget`, and, when the frame holds no version yet, the first one
// alone whatever its size: at once when the frame holds nothing else (`used` is kFrameOverhead),
// else when it fits beside what is there with room for a "next" naming the key. What is left stays
// in the feed, in order, for the next frame.
struct VersionsCut {
  std::vector<VersionedValue> taken;
  size_t bytes = 0;       // what `taken` adds to the frame
  bool complete = false;  // the feed is empty
};
VersionsCut cut_versions(const FullKey& key, VersionFeed& feed, size_t used, size_t budget, bool frame_has_versions,
                         OversizedVersions& oversized, std::string& scratch);
// The texts (and the comma before each) of a [key, [ids]] entry, of one id in it, of a tombstone,
// of a [key, clock] entry and of a [key, after, upto] window.
size_t ids_bytes(const FullKey& key, const std::vector<std::string>& ids);
// The same of ids read into a block.
size_t id_views_bytes(const FullKey& key, std::span<const std::string_view> ids);
size_t id_bytes(std::string_view id);
size_t tombstone_bytes(const Tombstone& t);
size_t key_clock_bytes(const net::KeyClock& entry);
size_t window_bytes(const net::KeyWindow& window);
// Whether a frame that holds nothing else can carry the tombstone (its clock may name nodes at any
// length): one that cannot is left out of every frame.
bool tombstone_travels(const Tombstone& t);

// The most a requester lists of one key in a frame: past it the key is listed in windows of its ids
// (each compared on its own), so that no listing outgrows a frame whatever the key's history.
size_t listing_share(size_t budget);

// The key's versions whose write ids `wanted` accepts, oldest first, but for those `oversized`
// told about: each pass would read (and measure) them again only to pass them over.
using WantedId = quorl::FunctionRef<bool(std::string_view)>;
VersionFeed versions_with_ids(CausalStorage& storage, const FullKey& key, WantedId wanted, OversizedVersions& oversized,
                              std::atomic<uint64_t>& read);

// On the blocking pool: a big store takes seconds to summarise.
asio::awaitable<std::shared_ptr<const SyncTable>> build_table(const std::shared_ptr<CausalStorage>& storage);

}  // namespace vessik
