// The flat (exhaustive) cosine-similarity index. A scan walks one inner shard at a time under its
// read lock, gathers the rows that match the query's length and model, scores them in groups with
// the ordered kernel, and offers each kept score to a bounded selection that copies a result
// (namespace, key, Vector) only when the candidate enters it. A large scan is split into runs of
// shards on several threads; each thread still holds one shard's read lock at a time.
#include "vector/vector_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "runtime/parallel_for.h"
#include "types/thread_annotations.h"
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
    size_t n;  // components per row
    size_t rows = 0;
    std::vector<float> tiles;   // (rows rounded up to kTileRows) * n floats
    std::vector<size_t> entry;  // entry index of each row

    float* at(size_t row, size_t c) { return &tiles[((row / kTileRows) * n + c) * kTileRows + row % kTileRows]; }
    float value(size_t row, size_t c) const { return tiles[((row / kTileRows) * n + c) * kTileRows + row % kTileRows]; }
  };
  struct Shard {
    mutable SharedMutex mu;
    std::vector<Entry> entries GUARDED_BY(mu);
    std::vector<Block> blocks GUARDED_BY(mu);
    std::unordered_map<std::string, size_t, quorl::StringHash, quorl::StringEq> where GUARDED_BY(mu);
    // Entries with a cached norm: while there are none, a scan without a model filter scores
    // rows from the sums alone and reads an entry only for a row it keeps.
    size_t cached_norms GUARDED_BY(mu) = 0;
  };

  static constexpr size_t kShards = 64;

  void insert_or_assign(const std::string& key, const Vector& vector) {
    Shard& s = shard(key);
    WriterLock lock(s.mu);
    auto it = s.where.find(key);
    if (it != s.where.end()) {
      const size_t e = it->second;
      Entry& entry = s.entries[e];
      if (s.blocks[entry.block].n == vector.data->size()) {
        write_row(s.blocks[entry.block], entry.row, *vector.data);
        entry.model = vector.model;
        s.cached_norms += vector.norm.has_value();
        s.cached_norms -= entry.norm.has_value();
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
    s.cached_norms += vector.norm.has_value();
    rows_.fetch_add(1, std::memory_order_relaxed);
  }

  void erase(std::string_view key) {
    Shard& s = shard(key);
    WriterLock lock(s.mu);
    auto it = s.where.find(key);
    if (it == s.where.end()) return;
    drop_entry(s, it->second);
  }

  std::optional<Vector> get(std::string_view key) const {
    const Shard& s = shard(key);
    ReaderLock lock(s.mu);
    auto it = s.where.find(key);
    if (it == s.where.end()) return std::nullopt;
    return vector_of(s, s.entries[it->second]);
  }

  static Vector vector_of(const Shard& s, const Entry& entry) REQUIRES_SHARED(s.mu) {
    const Block& block = s.blocks[entry.block];
    std::vector<float> data(block.n);
    for (size_t c = 0; c < block.n; ++c) data[c] = block.value(entry.row, c);
    Vector v = vector_new(std::move(data), entry.model);
    v.norm = entry.norm;
    return v;
  }

  // Kept beside the shards so that a search can size its work without taking their locks.
  uint64_t size() const { return rows_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }

  // fn(const Shard&) under shard i's read lock alone.
  template <class F>
  void visit_shard(size_t i, F&& fn) const {
    const Shard& s = shards_[i];
    ReaderLock lock(s.mu);
    fn(s);
  }

 private:
  static void write_row(Block& block, size_t row, const std::vector<float>& data) {
    for (size_t c = 0; c < block.n; ++c) *block.at(row, c) = data[c];
  }

  static size_t block_for(Shard& s, size_t n) REQUIRES(s.mu) {
    for (size_t b = 0; b < s.blocks.size(); ++b)
      if (s.blocks[b].n == n) return b;
    s.blocks.push_back(Block{.n = n, .rows = 0, .tiles = {}, .entry = {}});
    return s.blocks.size() - 1;
  }

  // Removes entry e: its row is refilled from the block's last row, and the slot of e from the
  // last entry, each moved item's back reference updated.
  void drop_entry(Shard& s, size_t e) REQUIRES(s.mu) {
    rows_.fetch_sub(1, std::memory_order_relaxed);
    Entry& gone = s.entries[e];
    s.cached_norms -= gone.norm.has_value();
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
  std::atomic<uint64_t> rows_{0};
};

namespace {

using Inner = FlatVectorIndex::Inner;

struct Candidate {
  float score;
  uint32_t piece;  // which piece of a split scan met it; pieces run in scan order
  uint64_t seq;    // scan order within the piece, which breaks ties
  VectorSearchResult result;
};

// True when a ranks before b: higher score, then earlier in the scan.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.piece != b.piece) return a.piece < b.piece;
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

  std::vector<Candidate> take() { return std::move(heap_); }

 private:
  uint64_t k_;
  std::vector<Candidate> heap_;
};

std::vector<VectorSearchResult> best_first(std::vector<Candidate> found, uint64_t top_k) {
  std::sort(found.begin(), found.end(), ranks_before);
  if (found.size() > top_k) found.resize(static_cast<size_t>(top_k));
  std::vector<VectorSearchResult> out;
  out.reserve(found.size());
  for (auto& c : found) out.push_back(std::move(c.result));
  return out;
}

// One scan, or one piece of a split scan: shards taken one at a time, in the order given.
class Scan {
 public:
  Scan(const Vector& query, const SearchOptions& options, uint32_t piece)
      : query_(query), options_(options), qn_(vector_norm(query)), piece_(piece), top_(options.top_k) {}

  void shard(const std::string& ns, const Inner& inner, size_t index) {
    const size_t n = query_.data->size();
    // Runs inside visit_shard, under shard.mu; the analysis cannot follow a lock into a lambda that
    // is passed on, so this one is left unchecked.
    inner.visit_shard(index, [&](const Inner::Shard& shard) NO_THREAD_SAFETY_ANALYSIS {
      for (const auto& block : shard.blocks) {
        if (block.n != n) continue;
        // Tiles in chunks, so the sums stay in a small buffer on the stack.
        for (size_t first = 0; first < block.rows; first += kChunkRows) {
          const size_t rows = std::min(kChunkRows, block.rows - first);
          const size_t tiles = (rows + kTileRows - 1) / kTileRows;
          tile_sums(query_.data->data(), n, block.tiles.data() + first * n, tiles, dot_, squares_);
          if (options_.model_filter || shard.cached_norms != 0) {
            for (size_t r = 0; r < rows; ++r) offer(ns, shard, block.entry[first + r], dot_[r], squares_[r]);
          } else {
            cosine_scores(dot_, squares_, rows, qn_, scores_);
            for (size_t r = 0; r < rows; ++r) offer_row(ns, shard, block.entry, first + r, scores_[r]);
          }
        }
      }
    });
  }

  std::vector<Candidate> take() { return top_.take(); }

 private:
  static constexpr size_t kChunkRows = 32 * kTileRows;

  // Runs under the shard's read lock: a result copies what it needs before the lock is released.
  void offer(const std::string& ns, const Inner::Shard& shard, size_t e, float dot, float squares)
      REQUIRES_SHARED(shard.mu) {
    const auto& entry = shard.entries[e];
    if (options_.model_filter && *options_.model_filter != entry.model) return;
    const float sn = entry.norm ? *entry.norm : std::sqrt(squares);
    const float score = cosine_from_parts(dot, qn_, sn);
    const uint64_t seq = seq_++;
    // Written as a comparison that a NaN score or threshold never passes.
    if (!(score >= options_.threshold) || !top_.wants(score)) return;
    top_.offer(Candidate{score, piece_, seq, VectorSearchResult{ns, entry.key, Inner::vector_of(shard, entry), score}});
  }

  // offer() for a row whose entry has no cached norm and no model to check: the entry is read only
  // when the row is kept.
  void offer_row(const std::string& ns, const Inner::Shard& shard, const std::vector<size_t>& entry_of, size_t row,
                 float score) REQUIRES_SHARED(shard.mu) {
    const uint64_t seq = seq_++;
    if (!(score >= options_.threshold) || !top_.wants(score)) return;
    const auto& entry = shard.entries[entry_of[row]];
    top_.offer(Candidate{score, piece_, seq, VectorSearchResult{ns, entry.key, Inner::vector_of(shard, entry), score}});
  }

  const Vector& query_;
  const SearchOptions& options_;
  const float qn_;
  const uint32_t piece_;
  TopK top_;
  uint64_t seq_ = 0;
  float dot_[kChunkRows];
  float squares_[kChunkRows];
  float scores_[kChunkRows];
};

using NamespaceMaps = std::vector<std::pair<std::string, std::shared_ptr<Inner>>>;

// Every shard of every map, in order. Past `parallel_rows` stored rows the shards are cut into
// runs, scanned at once on the calling thread and the blocking pool: each run keeps its own best
// top_k, and the runs' candidates are ranked together with a run's place in the scan breaking
// ties before its own order, which is the order of the single scan. Every score comes from the
// same kernel over the same row, so it is the same to the bit.
std::vector<VectorSearchResult> scan(const NamespaceMaps& maps, const Vector& query, const SearchOptions& options,
                                     uint64_t parallel_rows) {
  uint64_t rows = 0;
  for (const auto& [ns, inner] : maps) rows += inner->size();
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const size_t slots = maps.size() * Inner::kShards;
  const size_t pieces = rows < parallel_rows ? 1 : std::min(slots, 4 * threads);
  std::vector<std::vector<Candidate>> found(pieces);
  std::vector<std::exception_ptr> failed(pieces);
  auto run = [&](size_t piece) {
    try {
      Scan part(query, options, static_cast<uint32_t>(piece));
      for (size_t slot = piece * slots / pieces; slot < (piece + 1) * slots / pieces; ++slot) {
        const auto& [ns, inner] = maps[slot / Inner::kShards];
        part.shard(ns, *inner, slot % Inner::kShards);
      }
      found[piece] = part.take();
    } catch (...) {  // a helper thread must not throw: the failure is raised on the caller
      failed[piece] = std::current_exception();
    }
  };
  if (pieces == 1) {
    run(0);
  } else {
    runtime::parallel_for(pieces, threads - 1, run);
  }
  for (const auto& error : failed) {
    if (error) std::rethrow_exception(error);
  }
  std::vector<Candidate> all = std::move(found[0]);
  for (size_t p = 1; p < pieces; ++p) std::move(found[p].begin(), found[p].end(), std::back_inserter(all));
  return best_first(std::move(all), options.top_k);
}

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
  return scan(vectors_.snapshot(), query, options, parallel_rows_);
}

std::vector<VectorSearchResult> FlatVectorIndex::search_namespace(std::string_view ns, const Vector& query,
                                                                  const SearchOptions& options) const {
  if (options.top_k == 0) return {};
  auto inner = vectors_.get(ns);
  if (!inner) return {};
  return scan(NamespaceMaps{{std::string(ns), std::move(*inner)}}, query, options, parallel_rows_);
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
