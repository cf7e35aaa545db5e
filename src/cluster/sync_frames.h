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
#include "network/message.h"
#include "runtime/runtime.h"
#include "storage/causal_storage.h"

namespace vessik {

constexpr uint32_t kTopBits = 8;     // the first comparison: 256 ranges
constexpr uint32_t kStepBits = 4;    // a range that differs is compared again in 16 parts
constexpr uint64_t kLeafKeys = 32;   // a range with at most this many keys on both nodes is listed
constexpr size_t kRangeBytes = 110;  // the most a range takes in a frame
constexpr size_t kFrameOverhead = 128;

// About the bytes a key's versions take in a frame.
size_t versions_bytes(const FullKey& key, const std::vector<VersionedValue>& versions, std::string& scratch);
size_t ids_bytes(const FullKey& key, const std::vector<std::string>& ids);
size_t tombstone_bytes(const Tombstone& t);

// The key's versions whose write ids are in `ids`, oldest first.
std::vector<VersionedValue> versions_with_ids(CausalStorage& storage, const FullKey& key,
                                              const std::unordered_set<std::string>& ids);

// On the blocking pool: a big store takes seconds to summarise.
asio::awaitable<std::shared_ptr<const SyncTable>> build_table(const std::shared_ptr<CausalStorage>& storage);

}  // namespace vessik
