// Peer entries, event distinctions and leader choice. All of it is a pure function of its
// inputs (plus what the engine records), so every peer computes the same leader and states.
#include "quorl/src/subsystems/network/peers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "quorl/src/subsystems/commitment/sha256.h"

namespace quorl {

ValidatorEntry peer_distinction(Engine& engine, std::string peer_id) {
  Distinction d = engine.fold_bytes(engine.zero(), std::string_view(peer_id));
  return ValidatorEntry{std::move(peer_id), std::move(d)};
}

Distinction event_distinction(Engine& engine, const AgentEvent& event) {
  if (const auto* joined = std::get_if<PeerJoined>(&event)) {
    return engine.synthesize(engine.one(), joined->entry.distinction);
  }
  if (const auto* finalized = std::get_if<BatchFinalized>(&event)) {
    // Only the first eight bytes of the root text enter; the transactions do not.
    const std::string& root = finalized->batch.previous_root;
    std::string_view prefix(root.data(), std::min<size_t>(8, root.size()));
    return engine.synthesize(engine.zero(), engine.fold_bytes(engine.zero(), prefix));
  }
  uint64_t epoch = std::get<EpochAdvanced>(event).epoch;
  std::array<uint8_t, 8> le{};
  for (auto& b : le) {
    b = static_cast<uint8_t>(epoch);
    epoch >>= 8;
  }
  return engine.fold_bytes(engine.one(), std::span<const uint8_t>(le));
}

std::optional<size_t> leader_index(uint64_t epoch, const std::vector<ValidatorEntry>& validators) {
  if (validators.empty()) return std::nullopt;
  Sha256 h;
  h.update_u64_le(epoch);
  for (const ValidatorEntry& entry : validators) h.update(entry.distinction.id);
  const Digest32 digest = h.finish();
  uint64_t pick = 0;
  for (int i = 7; i >= 0; --i) pick = (pick << 8) | digest[i];
  return static_cast<size_t>(pick % validators.size());
}

}  // namespace quorl
