// The database's in-memory vector index: a sharded map from namespace to a sharded map from key to
// Vector. A namespace keeps an inner map exactly while it holds a vector; the emptiness test and
// the namespace's removal happen under one exclusive hold of its outer shard, and an insert holds
// that shard while it inserts, so a concurrent insert is never lost with the namespace.
// A search holds no lock across the index: it copies the list of namespaces, then reads each inner
// shard under that shard's read lock alone (a large search on several threads, each holding one
// such lock at a time). It sees the index as it changes; it builds results only for the best
// candidates and never reserves memory from top_k.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/src/primitives/sharded_map.h"
#include "types/records.h"
#include "vector/vector.h"

namespace vessik {

struct SearchOptions {
  std::optional<std::string> model_filter;
  uint64_t top_k = 10;
  float threshold = 0.0f;
};

struct VectorSearchResult {
  std::string ns;
  std::string key;
  Vector vector;
  float score = 0.0f;
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  virtual void insert(const FullKey& key, Vector vector) = 0;
  virtual void remove(std::string_view ns, std::string_view key) = 0;
  // Every namespace: best first, at most top_k, equal scores in scan order. Only stored vectors
  // of the query's length (and of model_filter's model, when given) are scored; a score is kept
  // when it is at least the threshold (a NaN never is).
  virtual std::vector<VectorSearchResult> search(const Vector& query, const SearchOptions& options) const = 0;
  // The same within one namespace: the namespace is chosen before the cut to top_k.
  virtual std::vector<VectorSearchResult> search_namespace(std::string_view ns, const Vector& query,
                                                           const SearchOptions& options) const = 0;
  // A copy (sharing the components) of the key's vector, if it has one.
  virtual std::optional<Vector> get(std::string_view ns, std::string_view key) const = 0;
  virtual uint64_t len() const = 0;
  virtual bool is_empty() const = 0;
  virtual void clear() = 0;
};

class FlatVectorIndex final : public VectorIndex {
 public:
  // Searches over at least this many stored rows split their scan over the blocking pool.
  static constexpr uint64_t kParallelRows = 16384;
  explicit FlatVectorIndex(uint64_t parallel_rows = kParallelRows) : parallel_rows_(parallel_rows) {}

  void insert(const FullKey& key, Vector vector) override;
  void remove(std::string_view ns, std::string_view key) override;
  std::vector<VectorSearchResult> search(const Vector& query, const SearchOptions& options) const override;
  std::vector<VectorSearchResult> search_namespace(std::string_view ns, const Vector& query,
                                                   const SearchOptions& options) const override;
  std::optional<Vector> get(std::string_view ns, std::string_view key) const override;
  uint64_t len() const override;
  bool is_empty() const override { return vectors_.empty(); }
  void clear() override { vectors_.clear(); }

  // One namespace's vectors, sharded by key; defined in the source file.
  class Inner;

 private:
  quorl::ShardedMap<std::string, std::shared_ptr<Inner>> vectors_;
  uint64_t parallel_rows_;
};

std::shared_ptr<VectorIndex> vector_index_new();

}  // namespace vessik
