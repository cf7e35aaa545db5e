// DeepMemory: long-term snapshots, a map from a name to a Genome. The snapshot task stores each
// new genome under "latest" and under a dated name; nothing reads a stored genome back.
// Lock rules: the database holds the tier behind an AsyncRwLock; deep_store_genome runs under the
// exclusive hold. `genomes` is a concurrent map; nothing is held while an action is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/roots.h"
#include "quorl/src/primitives/sharded_map.h"
#include "runtime/async_rw_lock.h"

namespace vessik {

struct DeepConfig {
  std::chrono::seconds first_window{100};  // the three are kept as given; nothing reads them
  std::chrono::seconds second_window{1000};
  std::chrono::seconds third_window{86400};
};

struct GenomeRecord {
  std::string first;
  std::string second;
  std::string third;
  uint64_t number = 0;
  bool operator==(const GenomeRecord&) const = default;
};

// A plain record that owns all its parts, so copying it is a deep copy.
struct Genome {
  std::vector<std::string> traits;
  std::vector<std::vector<std::string>> lineages;
  std::vector<std::string> markers;
  std::vector<std::string> expressions;
  std::vector<GenomeRecord> records;
  uint64_t generation = 0;
  uint64_t mutations = 0;
  Timestamp created_at;
  Timestamp updated_at;
  Timestamp observed_at;
  uint32_t version = 1;
  bool operator==(const Genome&) const = default;
};

// Empty lists, zero counts, the current time read three times, version 1.
Genome genome_new();

class DeepMemory {
 public:
  DeepMemory(DeepConfig config, const DistinctionContext& context);
  DeepMemory(const DeepMemory&) = delete;
  DeepMemory& operator=(const DeepMemory&) = delete;

  const DeepConfig& config() const { return config_; }
  uint64_t genome_count() const { return genomes_.size(); }
  std::optional<Genome> genome(const std::string& name) const { return genomes_.get(name); }
  std::vector<std::string> genome_names() const { return genomes_.keys(); }

  // Under the exclusive tier hold. Replaces any genome stored under the name.
  friend void deep_store_genome(DeepMemory& tier, const std::string& name, Genome genome);
  friend void record_deep_action(const DeepMemory& tier, const DeepMemoryAction& action);

 private:
  Distinction root_;
  DeepConfig config_;
  std::shared_ptr<Engine> engine_;
  quorl::ShardedMap<std::string, Genome> genomes_;
};

using DeepTier = runtime::RwLocked<DeepMemory>;
std::shared_ptr<DeepTier> deep_memory_with_config(DeepConfig config, const DistinctionContext& context);
std::shared_ptr<DeepTier> deep_memory_new(const DistinctionContext& context);

}  // namespace vessik
