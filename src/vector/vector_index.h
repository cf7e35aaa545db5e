// Embeddings and the database's in-memory vector index. A Vector's components are shared and never
// written after construction, so copies are cheap and readable without locks. The index is a
// sharded map from namespace to a sharded map from key to Vector; a namespace keeps an inner map
// exactly while it holds a vector, and the emptiness test and removal happen under one exclusive
// hold of the namespace's outer shard, so a concurrent insert is never lost with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/src/primitives/sharded_map.h"
#include "types/records.h"

namespace vessik {

struct Vector {
  std::string model;
  std::optional<float> norm;                      // a cache no constructor fills
  std::shared_ptr<const std::vector<float>> data;  // never empty
};

// Throws std::invalid_argument("Vector data cannot be empty") for an empty list: callers check
// their input before building one, so an empty list is a broken invariant, not bad input.
Vector vector_new(std::vector<float> data, std::string model);

// {"dimensions", "metadata" (only when given), "model", "vector"}; non-finite components are null.
Json vector_to_json(const Vector& vector, const std::optional<Json>& metadata);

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
  // Best first, at most top_k; stable among equal scores.
  virtual std::vector<VectorSearchResult> search(const Vector& query, const SearchOptions& options) const = 0;
  virtual uint64_t len() const = 0;
  virtual bool is_empty() const = 0;
  virtual void clear() = 0;
};

class FlatVectorIndex final : public VectorIndex {
 public:
  void insert(const FullKey& key, Vector vector) override;
  void remove(std::string_view ns, std::string_view key) override;
  std::vector<VectorSearchResult> search(const Vector& query, const SearchOptions& options) const override;
  uint64_t len() const override;
  bool is_empty() const override { return vectors_.empty(); }
  void clear() override { vectors_.clear(); }

 private:
  using Inner = quorl::ShardedMap<std::string, Vector>;
  quorl::ShardedMap<std::string, std::shared_ptr<Inner>> vectors_;
};

std::shared_ptr<VectorIndex> vector_index_new();

// Cosine similarity in 32-bit arithmetic; 0 when either norm is 0.
float cosine_score(const Vector& query, const Vector& stored);

}  // namespace vessik
