// The flat (exhaustive) cosine-similarity index. A scan walks one inner shard at a time under its
// read lock, gathers the rows that match the query's length and model, scores them in groups with
// the ordered kernel, and offers each kept score to a bounded selection that copies a result
// (namespace, key, Vector) only when the candidate enters it.
#include "vector/vector_index.h"

#include <algorithm>
#include <cmath>

#include "vector/cosine.h"

namespace vessik {
namespace {

struct Candidate {
  float score;
  uint64_t seq;  // scan order, which breaks ties
  VectorSearchResult result;
};

// True when a ranks before b: higher score, then earlier in the scan.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.seq < b.seq;
}

// The best `k` candidates met so far, as a heap whose top is the worst of them. Grows with the
// candidates it keeps, never with k itself.
class TopK {
 public:
  explicit TopK(uint64_t k) : k_(k) {}

  // Candidates arrive in scan order (rising seq), so a score equal to the worst kept one ranks
  // after it and is not wanted.
  bool wants(float score) const { return heap_.size() < k_ || score > heap_.front().score; }

  void offer(Candidate c) {
    if (heap_.size() < k_) {
      heap_.push_back(std::move(c));
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
      return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
    heap_.back() = std::move(c);
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  }

  std::vector<VectorSearchResult> take_sorted() {
    std::sort(heap_.begin(), heap_.end(), ranks_before);
    std::vector<VectorSearchResult> out;
    out.reserve(heap_.size());
    for (auto& c : heap_) out.push_back(std::move(c.result));
    return out;
  }

 private:
  uint64_t k_;
  std::vector<Candidate> heap_;
};

class Scan {
 public:
  Scan(const Vector& query, const SearchOptions& options)
      : query_(query), options_(options), qn_(vector_norm(query)), top_(options.top_k) {}

  void namespace_map(const std::string& ns, const FlatVectorIndex::Inner& inner) {
    for (size_t shard = 0; shard < inner.shard_count(); ++shard) {
      inner.with_shard_at_read(shard, [&](const auto& items) {
        for (const auto& entry : items) {
          const Vector& stored = entry.second;
          if (options_.model_filter && *options_.model_filter != stored.model) continue;
          if (stored.data->size() != query_.data->size()) continue;
          batch_[count_++] = &entry;
          if (count_ == kScoreLanes) flush(ns);
        }
        // The batch points into this shard: score it before its lock is released.
        flush(ns);
      });
    }
  }

  std::vector<VectorSearchResult> results() { return top_.take_sorted(); }

 private:
  using Entry = std::pair<const std::string, Vector>;

  void flush(const std::string& ns) {
    if (count_ == 0) return;
    const float* rows[kScoreLanes];
    for (size_t l = 0; l < count_; ++l) rows[l] = batch_[l]->second.data->data();
    float dot[kScoreLanes], squares[kScoreLanes];
    dot_and_squares(query_.data->data(), rows, count_, query_.data->size(), dot, squares);
    for (size_t l = 0; l < count_; ++l) {
      const Vector& stored = batch_[l]->second;
      const float sn = stored.norm ? *stored.norm : std::sqrt(squares[l]);
      const float score = cosine_from_parts(dot[l], qn_, sn);
      const uint64_t seq = seq_++;
      // Written as a comparison that a NaN score or threshold never passes.
      if (!(score >= options_.threshold) || !top_.wants(score)) continue;
      top_.offer(Candidate{score, seq, VectorSearchResult{ns, batch_[l]->first, stored, score}});
    }
    count_ = 0;
  }

  const Vector& query_;
  const SearchOptions& options_;
  const float qn_;
  TopK top_;
  uint64_t seq_ = 0;
  const Entry* batch_[kScoreLanes];
  size_t count_ = 0;
};

}  // namespace

void FlatVectorIndex::insert(const FullKey& key, Vector vector) {
  vectors_.with_shard_write(key.ns, [&](auto& shard) {
    auto& inner = shard[key.ns];
    if (!inner) inner = std::make_shared<Inner>();
    inner->insert_or_assign(key.key, std::move(vector));
  });
}

void FlatVectorIndex::remove(std::string_view ns, std::string_view key) {
  vectors_.with_shard_write(ns, [&](auto& shard) {
    auto it = shard.find(ns);
    if (it == shard.end()) return;
    it->second->erase(key);
    if (it->second->empty()) shard.erase(it);
  });
}

std::vector<VectorSearchResult> FlatVectorIndex::search(const Vector& query, const SearchOptions& options) const {
  if (options.top_k == 0) return {};
  // The namespace list is copied first, so no outer lock is held while a namespace is scanned.
  Scan scan(query, options);
  for (const auto& [ns, inner] : vectors_.snapshot()) scan.namespace_map(ns, *inner);
  return scan.results();
}

std::vector<VectorSearchResult> FlatVectorIndex::search_namespace(std::string_view ns, const Vector& query,
                                                                  const SearchOptions& options) const {
  if (options.top_k == 0) return {};
  auto inner = vectors_.get(ns);
  if (!inner) return {};
  Scan scan(query, options);
  scan.namespace_map(std::string(ns), **inner);
  return scan.results();
}

std::optional<Vector> FlatVectorIndex::get(std::string_view ns, std::string_view key) const {
  auto inner = vectors_.get(ns);
  if (!inner) return std::nullopt;
  return (*inner)->get(key);
}

uint64_t FlatVectorIndex::len() const {
  uint64_t n = 0;
  vectors_.for_each([&](const std::string&, const std::shared_ptr<Inner>& inner) { n += inner->size(); });
  return n;
}

std::shared_ptr<VectorIndex> vector_index_new() { return std::make_shared<FlatVectorIndex>(); }

}  // namespace vessik
