// Named roots and the distinction context.
#include "actions/roots.h"

#include <utility>

namespace vessik {

// The name's bytes are folded from `start`, and that fold is then synthesized with `start` itself,
// so the root depends on both the start and the name.
Distinction root_from_name(Engine& engine, const Distinction& start, std::string_view name) {
  return engine.synthesize(start, engine.fold_bytes(start, name));
}

RootDistinctions build_root_distinctions(Engine& engine) {
  RootDistinctions roots;
  // kRootNames[i] lands at position i + 1, which keeps position 0 free for unified; for example,
  // "STORAGE" (i = 0) goes to at[1], which is kStoragePosition.
  for (size_t i = 0; i < kRootNames.size(); ++i) {
    roots.at[i + 1] = root_from_name(engine, engine.one(), kRootNames[i]);
  }
  Distinction unified = engine.zero();
  // Unified starts from zero() and synthesizes positions 1..19 in order, so reordering kRootNames
  // changes both the named positions and unified.
  for (size_t i = 1; i < kRootCount; ++i) unified = engine.synthesize(unified, roots.at[i]);
  // Position 0 is filled last because its value depends on every named root.
  roots.at[kUnifiedPosition] = std::move(unified);
  return roots;
}

DistinctionContext distinction_context_new() {
  // Nothing reads a database's synthesized distinctions back; retaining them would cost memory
  // for every byte ever written.
  return distinction_context_for_engine(std::make_shared<Engine>(Engine::Mode::kNonRecording));
}

DistinctionContext distinction_context_for_engine(std::shared_ptr<Engine> engine) {
  // The roots are built on the same engine that the context then carries, so a context's roots and
  // engine always belong together.
  RootDistinctions roots = build_root_distinctions(*engine);
  return DistinctionContext{std::move(roots), std::move(engine)};
}

// RootKind and RootPosition number ORCHESTRATOR differently, so each kind is mapped by name;
// casting RootKind::kOrchestrator (1) to an index would return at[1], STORAGE, instead of at[12].
const Distinction& root_for_kind(const RootDistinctions& roots, RootKind kind) {
  switch (kind) {
    case RootKind::kUnified: return roots[kUnifiedPosition];
    case RootKind::kOrchestrator: return roots[kOrchestratorPosition];
    case RootKind::kStorage: return roots[kStoragePosition];
    case RootKind::kTemperature: return roots[kTemperaturePosition];
    case RootKind::kChronicle: return roots[kChroniclePosition];
    case RootKind::kArchive: return roots[kArchivePosition];
    case RootKind::kEssence: return roots[kEssencePosition];
    case RootKind::kSleep: return roots[kSleepPosition];
    case RootKind::kEvolution: return roots[kEvolutionPosition];
    case RootKind::kLineage: return roots[kLineagePosition];
    case RootKind::kPerspective: return roots[kPerspectivePosition];
    case RootKind::kIdentity: return roots[kIdentityPosition];
    case RootKind::kNetwork: return roots[kNetworkPosition];
    case RootKind::kWorkspace: return roots[kWorkspacePosition];
    case RootKind::kVector: return roots[kVectorPosition];
    case RootKind::kLifecycle: return roots[kLifecyclePosition];
    case RootKind::kSession: return roots[kSessionPosition];
    case RootKind::kSubscription: return roots[kSubscriptionPosition];
    case RootKind::kProcess: return roots[kProcessPosition];
    case RootKind::kReconciliation: return roots[kReconciliationPosition];
  }
  // A kind value outside the enumerators falls back to the unified root.
  return roots[kUnifiedPosition];  // unreachable for a valid kind
}

// A plain copy: the roots array is copied by value, while the engine's shared_ptr is shared, not
// duplicated.
DistinctionContext clone_root_distinctions(const DistinctionContext& context) { return context; }

}  // namespace vessik
