// What both sides of anti-entropy share: the shape of the walk (ranges compared first, the step of
// each descent, when a range is listed), what an item costs in a frame, and the store's summary.
// The byte counts are upper bounds for all but odd values: a frame filled by them stays within the
// frame size with room for the message's own fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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

// About the bytes a key's versions take in a frame: the key's own part and each version's.
size_t versions_bytes(const FullKey& key, const std::vector<VersionedValue>& versions, std::string& scratch);
size_t key_part_bytes(const FullKey& key);
size_t version_bytes(const VersionedValue& version, std::string& scratch);

// The versions a frame can never carry, each told once in a warning naming its key: kept in a
// bounded table, so that one the node warned about is not told again at every pass.
class OversizedVersions {
 public:
  // False once the version was told about (or when the table is full).
  bool first_time(const FullKey& key, const std::string& write_id);

 private:
  static constexpr size_t kMost = 4096;
  Mutex mu_;
  std::unordered_set<std::string> told_ GUARDED_BY(mu_);
};

// A key's versions (oldest first) cut to what a frame holding `used` bytes takes: those that
// alone pass any frame are left out (a warning names each, once, through `oversized`); of the
// rest, the first ones while the frame stays within `budget`, and, when the frame holds no version
// yet, the first one alone whatever its size.
struct VersionsCut {
  std::vector<VersionedValue> taken;
  size_t bytes = 0;                  // what `taken` adds to the frame
  std::vector<VersionedValue> rest;  // the versions left for the next frame, in order
  bool complete() const { return rest.empty(); }
};
VersionsCut cut_versions(const FullKey& key, std::vector<VersionedValue> versions, size_t used, size_t budget,
                         bool frame_has_versions, OversizedVersions& oversized, std::string& scratch);
size_t ids_bytes(const FullKey& key, const std::vector<std::string>& ids);
size_t tombstone_bytes(const Tombstone& t);

// The key's versions whose write ids are in `ids`, oldest first.
std::vector<VersionedValue> versions_with_ids(CausalStorage& storage, const FullKey& key,
                                              const std::unordered_set<std::string>& ids);

// On the blocking pool: a big store takes seconds to summarise.
asio::awaitable<std::shared_ptr<const SyncTable>> build_table(const std::shared_ptr<CausalStorage>& storage);

}  // namespace vessik
