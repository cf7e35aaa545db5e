/*
 * Creates the deep tier under the essence root and stores genomes by name, recording a StoreGenome
 * action before each insert.
 */
#include "memory/deep_memory.h"

namespace vessik {

Genome genome_new() {
  // Each field reads the clock separately, so the three timestamps may differ slightly.
  Genome g;
  g.created_at = Timestamp::now();
  g.updated_at = Timestamp::now();
  g.observed_at = Timestamp::now();
  return g;
}

DeepMemory::DeepMemory(DeepConfig config, const DistinctionContext& context)
    : root_(context.roots[kEssencePosition]), config_(config), engine_(context.engine) {}

std::shared_ptr<DeepTier> deep_memory_with_config(DeepConfig config, const DistinctionContext& context) {
  return std::make_shared<DeepTier>(config, context);
}

std::shared_ptr<DeepTier> deep_memory_new(const DistinctionContext& context) {
  return deep_memory_with_config(DeepConfig{}, context);
}

void record_deep_action(const DeepMemory& tier, const DeepMemoryAction& action) {
  (void)record_action(*tier.engine_, tier.root_, action);
}

void deep_store_genome(DeepMemory& tier, const std::string& name, Genome genome) {
  // The name fills both fields of the action.
  record_deep_action(tier, deep_action::StoreGenome{name, name});
  tier.genomes_.insert_or_assign(name, std::move(genome));
}

}  // namespace vessik
