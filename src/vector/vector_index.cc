// Vector records and the flat (exhaustive) cosine-similarity index.
#include "vector/vector_index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vessik {

Vector vector_new(std::vector<float> data, std::string model) {
  if (data.empty()) throw std::invalid_argument("Vector data cannot be empty");
  return Vector{std::move(model), std::nullopt, std::make_shared<const std::vector<float>>(std::move(data))};
}

Json vector_to_json(const Vector& vector, const std::optional<Json>& metadata) {
  Json components = Json::array();
  for (float f : *vector.data) {
    if (std::isfinite(f))
      components.push_back(static_cast<double>(f));
    else
      components.push_back(nullptr);
  }
  Json out = Json::object();
  out["dimensions"] = static_cast<uint64_t>(vector.data->size());
  if (metadata) out["metadata"] = *metadata;
  out["model"] = vector.model;
  out["vector"] = std::move(components);
  return out;
}

namespace {

// Sums start from negative zero so that a sum of negative zeros stays negative zero.
float norm_of(const Vector& v) {
  if (v.norm) return *v.norm;
  float sum = -0.0f;
  for (float x : *v.data) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace

float cosine_score(const Vector& query, const Vector& stored) {
  const auto& q = *query.data;
  const auto& s = *stored.data;
  float dot = -0.0f;
  for (size_t i = 0; i < q.size() && i < s.size(); ++i) dot += q[i] * s[i];
  const float qn = norm_of(query);
  const float sn = norm_of(stored);
  if (qn == 0.0f || sn == 0.0f) return 0.0f;
  return dot / (qn * sn);
}

void FlatVectorIndex::insert(const FullKey& key, Vector vector) {
  vectors_.with_shard_write(key.ns, [&](auto& shard) {
    auto& inner = shard[key.ns];
    if (!inner) inner = std::make_shared<Inner>();
    inner->insert_or_assign(key.key, std::move(vector));
  });
}

void FlatVectorIndex::remove(std::string_view ns, std::string_view key) {
  const std::string name(ns);
  vectors_.with_shard_write(name, [&](auto& shard) {
    auto it = shard.find(name);
    if (it == shard.end()) return;
    it->second->erase(std::string(key));
    if (it->second->empty()) shard.erase(it);
  });
}

std::vector<VectorSearchResult> FlatVectorIndex::search(const Vector& query, const SearchOptions& options) const {
  std::vector<VectorSearchResult> kept;
  vectors_.for_each([&](const std::string& ns, const std::shared_ptr<Inner>& inner) {
    inner->for_each([&](const std::string& key, const Vector& stored) {
      if (options.model_filter && *options.model_filter != stored.model) return;
      if (stored.data->size() != query.data->size()) return;
      const float score = cosine_score(query, stored);
      // Written as a comparison that a NaN score or threshold never passes.
      if (!(score >= options.threshold)) return;
      kept.push_back(VectorSearchResult{ns, key, stored, score});
    });
  });
  std::stable_sort(kept.begin(), kept.end(),
                   [](const VectorSearchResult& a, const VectorSearchResult& b) { return a.score > b.score; });
  if (kept.size() > options.top_k) kept.resize(options.top_k);
  return kept;
}

uint64_t FlatVectorIndex::len() const {
  uint64_t n = 0;
  vectors_.for_each([&](const std::string&, const std::shared_ptr<Inner>& inner) { n += inner->size(); });
  return n;
}

std::shared_ptr<VectorIndex> vector_index_new() { return std::make_shared<FlatVectorIndex>(); }

}  // namespace vessik
