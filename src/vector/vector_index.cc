// The flat (exhaustive) cosine-similarity index. A scan walks one inner shard at a time under its
// read lock, gathers the rows that match the query's length and model, scores them in groups with
// the ordered kernel, and offers each kept score to a bounded selection that copies a result
// (namespace, key, Vector) only when the candidate enters it.
#include "vector/vector_index.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <cmath>

#include "vector/cosine.h"

namespace vessik {

// Each shard keeps its components in blocks, one per vector length, whose rows are tiles of
// kTileRows rows with the components interleaved, so a scan streams through contiguous memory and
// the kernel needs no transposes. A key's entry names its block and row; a removal moves the last
// row of the block into the freed one and the last entry into the freed entry. The scan order is
// the row order and has no further meaning. Results and `get` copy a row's components into a new
// Vector: only the best top_k rows are ever copied.
class FlatVectorIndex::Inner {
 public:
  struct Entry {
    std::string key;
    std::string model;
    std::optional<float> norm;
    size_t block;
    size_t row;
  };
  struct Block {
    size_t n;                    // components per row
    size_t rows = 0;
    std::vector<float> tiles;    // (rows rounded up to kTileRows) * n floats
    std::vector<size_t> entry;   // entry index of each row

    float* at(size_t row, size_t c) { return &tiles[((row / kTileRows) * n + c) * kTileRows + row % kTileRows]; }
    float value(size_t row, size_t c) const {
      return tiles[((row / kTileRows) * n + c) * kTileRows + row % kTileRows];
    }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::vector<Entry> entries;
    std::vector<Block> blocks;
    std::unordered_map<std::string, size_t, quorl::StringHash, quorl::StringEq> where;
  };

  static constexpr size_t kShards = 64;

  void insert_or_assign(const std::string& key, const Vector& vector) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.where.find(key);
    if (it != s.where.end()) {
      const size_t e = it->second;
      Entry& entry = s.entries[e];
      if (s.blocks[entry.block].n == vector.data->size()) {
        write_row(s.blocks[entry.block], entry.row, *vector.data);
        entry.model = vector.model;
        entry.norm = vector.norm;
        return;
      }
      drop_entry(s, e);
    }
    const size_t b = block_for(s, vector.data->size());
    Block& block = s.blocks[b];
    const size_t row = block.rows++;
    if (block.tiles.size() < ((row / kTileRows) + 1) * block.n * kTileRows)
      block.tiles.resize(((row / kTileRows) + 1) * block.n * kTileRows, 0.0f);
    write_row(block, row, *vector.data);
    block.entry.push_back(s.entries.size());
    s.where.emplace(key, s.entries.size());
    s.entries.push_back(Entry{key, vector.model, vector.norm, b, row});
  }

  void erase(std::string_view key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.where.find(key);
    if (it == s.where.end()) return;
    drop_entry(s, it->second);
  }

  std::optional<Vector> get(std::string_view key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.where.find(key);
    if (it == s.where.end()) return std::nullopt;
    return vector_of(s, s.entries[it->second]);
  }

  static Vector vector_of(const Shard& s, const Entry& entry) {
    const Block& block = s.blocks[entry.block];
    std::vector<float> data(block.n);
    for (size_t c = 0; c < block.n; ++c) data[c] = block.value(entry.row, c);
    Vector v = vector_new(std::move(data), entry.model);
    v.norm = entry.norm;
    return v;
  }

  uint64_t size() const {
    uint64_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.entries.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

  // fn(const Shard&) for each shard in turn, under that shard's read lock alone.
  template <class F>
  void for_each_shard(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      fn(s);
    }
  }

 private:
  static void write_row(Block& block, size_t row, const std::vector<float>& data) {
    for (size_t c = 0; c < block.n; ++c) *block.at(row, c) = data[c];
  }

  static size_t block_for(Shard& s, size_t n) {
    for (size_t b = 0; b < s.blocks.size(); ++b)
      if (s.blocks[b].n == n) return b;
    s.blocks.push_back(Block{.n = n, .rows = 0, .tiles = {}, .entry = {}});
    return s.blocks.size() - 1;
  }

  // Removes entry e: its row is refilled from the block's last row, and the slot of e from the
  // last entry, each moved item's back reference updated.
  static void drop_entry(Shard& s, size_t e) {
    Entry& gone = s.entries[e];
    Block& block = s.blocks[gone.block];
    const size_t last_row = block.rows - 1;
    if (gone.row != last_row) {
      for (size_t c = 0; c < block.n; ++c) *block.at(gone.row, c) = block.value(last_row, c);
      const size_t moved = block.entry[last_row];
      block.entry[gone.row] = moved;
      s.entries[moved].row = gone.row;
    }
    block.entry.pop_back();
    block.rows = last_row;
    block.tiles.resize(((block.rows + kTileRows - 1) / kTileRows) * block.n * kTileRows);
    s.where.erase(gone.key);
    const size_t last = s.entries.size() - 1;
    if (e != last) {
      s.entries[e] = std::move(s.entries[last]);
      const Entry& moved = s.entries[e];
      s.blocks[moved.block].entry[moved.row] = e;
      s.where[moved.key] = e;
    }
    s.entries.pop_back();
  }

  Shard& shard(std::string_view key) { return shards_[quorl::StringHash{}(key) % kShards]; }
  const Shard& shard(std::string_view key) const { return shards_[quorl::StringHash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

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
    const size_t n = query_.data->size();
    inner.for_each_shard([&](const FlatVectorIndex::Inner::Shard& shard) {
      for (const auto& block : shard.blocks) {
        if (block.n != n) continue;
        // Tiles in chunks, so the sums stay in a small buffer on the stack.
        for (size_t first = 0; first < block.rows; first += kChunkRows) {
          const size_t rows = std::min(kChunkRows, block.rows - first);
          const size_t tiles = (rows + kTileRows - 1) / kTileRows;
          tile_sums(query_.data->data(), n, block.tiles.data() + first * n, tiles, dot_, squares_);
          for (size_t r = 0; r < rows; ++r) offer(ns, shard, block.entry[first + r], dot_[r], squares_[r]);
        }
      }
    });
  }

  std::vector<VectorSearchResult> results() { return top_.take_sorted(); }

 private:
  static constexpr size_t kChunkRows = 32 * kTileRows;

  // Runs under the shard's read lock: a result copies what it needs before the lock is released.
  void offer(const std::string& ns, const FlatVectorIndex::Inner::Shard& shard, size_t e, float dot, float squares) {
    const auto& entry = shard.entries[e];
    if (options_.model_filter && *options_.model_filter != entry.model) return;
    const float sn = entry.norm ? *entry.norm : std::sqrt(squares);
    const float score = cosine_from_parts(dot, qn_, sn);
    const uint64_t seq = seq_++;
    // Written as a comparison that a NaN score or threshold never passes.
    if (!(score >= options_.threshold) || !top_.wants(score)) return;
    top_.offer(Candidate{score, seq,
                         VectorSearchResult{ns, entry.key, FlatVectorIndex::Inner::vector_of(shard, entry), score}});
  }

  const Vector& query_;
  const SearchOptions& options_;
  const float qn_;
  TopK top_;
  uint64_t seq_ = 0;
  float dot_[kChunkRows];
  float squares_[kChunkRows];
};

}  // namespace

void FlatVectorIndex::insert(const FullKey& key, Vector vector) {
  vectors_.with_shard_write(key.ns, [&](auto& shard) {
    auto& inner = shard[key.ns];
    if (!inner) inner = std::make_shared<Inner>();
    inner->insert_or_assign(key.key, vector);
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
