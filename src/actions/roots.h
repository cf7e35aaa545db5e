// Named roots: nineteen distinctions folded from fixed names (from "1", so they never meet data,
// which folds from "0") plus a unified root over all of them, carried with the engine they were
// built on in a DistinctionContext. Every component records its actions under its own root.
// Roots are immutable values once built; building them again on an engine adds nothing to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quorl/src/engine/engine.h"

namespace vessik {

using quorl::Distinction;
using quorl::Engine;

inline constexpr size_t kRootCount = 20;

// Positions in RootDistinctions; the named roots are built, and folded into unified, in this order.
enum RootPosition : size_t {
  kUnifiedPosition = 0,
  kStoragePosition = 1,
  kTemperaturePosition = 2,
  kChroniclePosition = 3,
  kArchivePosition = 4,
  kEssencePosition = 5,
  kSleepPosition = 6,
  kEvolutionPosition = 7,
  kLineagePosition = 8,
  kPerspectivePosition = 9,
  kIdentityPosition = 10,
  kNetworkPosition = 11,
  kOrchestratorPosition = 12,
  kWorkspacePosition = 13,
  kVectorPosition = 14,
  kLifecyclePosition = 15,
  kSessionPosition = 16,
  kSubscriptionPosition = 17,
  kProcessPosition = 18,
  kReconciliationPosition = 19,
};

// The names at positions 1..19.
inline constexpr std::array<std::string_view, kRootCount - 1> kRootNames = {
    "STORAGE",   "TEMPERATURE", "CHRONICLE",    "ARCHIVE", "ESSENCE",       "SLEEP",     "EVOLUTION",
    "LINEAGE",   "PERSPECTIVE", "IDENTITY",     "NETWORK", "ORCHESTRATOR",  "WORKSPACE", "VECTOR",
    "LIFECYCLE", "SESSION",     "SUBSCRIPTION", "PROCESS", "RECONCILIATION"};

// The selector components use. Its numbering differs from the positions above only in where
// ORCHESTRATOR stands.
enum class RootKind : uint8_t {
  kUnified = 0,
  kOrchestrator = 1,
  kStorage = 2,
  kTemperature = 3,
  kChronicle = 4,
  kArchive = 5,
  kEssence = 6,
  kSleep = 7,
  kEvolution = 8,
  kLineage = 9,
  kPerspective = 10,
  kIdentity = 11,
  kNetwork = 12,
  kWorkspace = 13,
  kVector = 14,
  kLifecycle = 15,
  kSession = 16,
  kSubscription = 17,
  kProcess = 18,
  kReconciliation = 19,
};

struct RootDistinctions {
  std::array<Distinction, kRootCount> at;  // indexed by RootPosition
  const Distinction& operator[](size_t position) const { return at[position]; }
  bool operator==(const RootDistinctions&) const = default;
};

struct DistinctionContext {
  RootDistinctions roots;
  std::shared_ptr<Engine> engine;
};

// synthesize(start, fold of the name's bytes from start); start is always the engine's one().
Distinction root_from_name(Engine& engine, const Distinction& start, std::string_view name);
RootDistinctions build_root_distinctions(Engine& engine);
// A database's context: a new engine that does not retain what it synthesizes, with its roots.
DistinctionContext distinction_context_new();
DistinctionContext distinction_context_for_engine(std::shared_ptr<Engine> engine);
const Distinction& root_for_kind(const RootDistinctions& roots, RootKind kind);
DistinctionContext clone_root_distinctions(const DistinctionContext& context);

}  // namespace vessik
