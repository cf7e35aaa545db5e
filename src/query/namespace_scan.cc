// The namespace scan. Rows are numbered in scan order within their piece and pieces are joined in
// shard order, which is the order of the plain walk. A top-k selection returns what the full stable
// sort returns only when the sort order is a strict weak order; a sort field whose values mix kinds
// is not, so a top-k that meets one runs again keeping every row.
#include "query/namespace_scan.h"

#include <algorithm>
#include <thread>

#include "query/execute.h"
#include "query/filter.h"
#include "query/merge_sort.h"
#include "query/row_reader.h"
#include "query/sort_keys.h"
#include "runtime/parallel_for.h"

namespace vessik {
namespace {

// A scan of fewer rows ends on one thread before helpers woken for it would have started.
constexpr uint64_t kParallelScanRows = 1024;
// A store of fewer keys is scanned on one thread whatever the namespace: such a scan takes a few
// milliseconds at most, and splitting it adds about a sixth to its CPU (waking the helpers, rows
// read into another core's cache).
constexpr uint64_t kParallelScanStore = KeyTable::kSplitWalkStore;
// Past this many rows a heap saves little over sorting them all.
constexpr uint64_t kMaxTopRows = 65536;
// Records are built in parallel in runs of this many once a page has several.
constexpr size_t kRecordRun = 256;

struct Kept {
  std::string key;
  StoredVersionPtr record;
  RowPart part;  // holds the text the row's sort values point into
  uint64_t seq;  // the row's place among its piece's kept rows
};

// One piece of the scan: its kept rows in scan order, or only its best `top` rows (`heap` holds
// their slots, the last in sort order on top). `values` holds the sort values, row-major.
struct Piece {
  std::vector<Kept> rows;
  std::vector<SortValue> values;
  std::vector<uint32_t> heap;
  SortKeys::KindSeen kinds;
  uint64_t count = 0;
};

struct RowRef {
  uint32_t piece;
  uint32_t slot;
};

class Scan {
 public:
  Scan(const Query& query, uint64_t top)
      : query_(query), filters_(query.filters), reader_(query), keys_(query.sort, query.projection), top_(top) {}

  void visit(Piece& piece, const std::string& key, const StoredVersionPtr& record) const;
  // The rows of the page, in result order; none when a top-k met an order it cannot keep.
  std::optional<std::vector<RowRef>> order(std::vector<Piece>& pieces) const;
  std::vector<QueryRecord> records(const std::vector<Piece>& pieces, std::span<const RowRef> page) const;
  SortKeys::KindSeen kinds() const { return keys_.kinds(); }

 private:
  const SortValue* values_of(const Piece& piece, size_t slot) const { return &piece.values[slot * keys_.width()]; }
  bool before(const Piece& pa, size_t a, const Piece& pb, size_t b) const;
  void offer_top(Piece& piece, Kept kept, const std::vector<SortValue>& values) const;

  const Query& query_;
  FilterProgram filters_;
  RowReader reader_;
  SortKeys keys_;
  uint64_t top_;  // 0: keep every row
};

void Scan::visit(Piece& piece, const std::string& key, const StoredVersionPtr& record) const {
  RowPart part = reader_.reads_nothing() ? RowPart{} : reader_.read(*record->value);
  if (!filters_.matches_all(part.seen())) return;
  Kept kept{key, record, std::move(part), piece.count++};
  if (keys_.width() == 0) {
    piece.rows.push_back(std::move(kept));
  } else if (top_ == 0) {
    keys_.extract(kept.part.seen(), piece.values);
    piece.rows.push_back(std::move(kept));
  } else {
    thread_local std::vector<SortValue> values;
    values.clear();
    keys_.extract(kept.part.seen(), values);
    piece.kinds.note(values.data());
    offer_top(piece, std::move(kept), values);
  }
}

// Sort order, then scan order: a total order, so the heap and the final sort agree.
bool Scan::before(const Piece& pa, size_t a, const Piece& pb, size_t b) const {
  const SortValue* va = values_of(pa, a);
  const SortValue* vb = values_of(pb, b);
  if (keys_.less(va, vb)) return true;
  if (keys_.less(vb, va)) return false;
  return &pa != &pb ? &pa < &pb : pa.rows[a].seq < pb.rows[b].seq;
}

void Scan::offer_top(Piece& piece, Kept kept, const std::vector<SortValue>& values) const {
  const size_t width = keys_.width();
  auto later = [&](uint32_t a, uint32_t b) { return before(piece, a, piece, b); };
  if (piece.rows.size() < top_) {
    piece.heap.push_back(static_cast<uint32_t>(piece.rows.size()));
    piece.rows.push_back(std::move(kept));
    piece.values.insert(piece.values.end(), values.begin(), values.end());
    std::push_heap(piece.heap.begin(), piece.heap.end(), later);
    return;
  }
  // A new row comes after every row already held in scan order, so it enters only when strictly
  // before the worst in sort order.
  const uint32_t worst = piece.heap.front();
  if (!keys_.less(values.data(), values_of(piece, worst))) return;
  std::pop_heap(piece.heap.begin(), piece.heap.end(), later);
  piece.rows[worst] = std::move(kept);
  std::copy(values.begin(), values.end(), piece.values.begin() + static_cast<ptrdiff_t>(worst * width));
  std::push_heap(piece.heap.begin(), piece.heap.end(), later);
}

std::optional<std::vector<RowRef>> Scan::order(std::vector<Piece>& pieces) const {
  std::vector<RowRef> refs;
  // A page of nothing needs no order: the rows were only counted.
  if (query_.limit == 0u) return refs;
  for (uint32_t p = 0; p < pieces.size(); ++p) {
    for (uint32_t s = 0; s < pieces[p].rows.size(); ++s) refs.push_back({p, s});
  }
  if (keys_.width() != 0 && top_ != 0) {
    SortKeys::KindSeen seen = kinds();
    for (const Piece& piece : pieces) seen.merge(piece.kinds);
    if (!SortKeys::consistent(seen)) return std::nullopt;
    std::sort(refs.begin(), refs.end(), [&](const RowRef& a, const RowRef& b) {
      return before(pieces[a.piece], a.slot, pieces[b.piece], b.slot);
    });
  } else if (keys_.width() != 0 && refs.size() >= 2) {
    // The same sort as a query over given rows, so a mixed-kind field orders rows the same way.
    stable_merge_sort(refs, [&](const RowRef& a, const RowRef& b) {
      return keys_.less(values_of(pieces[a.piece], a.slot), values_of(pieces[b.piece], b.slot));
    });
  }
  const size_t skip = static_cast<size_t>(std::min<uint64_t>(query_.offset.value_or(0), refs.size()));
  refs.erase(refs.begin(), refs.begin() + static_cast<ptrdiff_t>(skip));
  if (query_.limit && *query_.limit < refs.size()) refs.resize(static_cast<size_t>(*query_.limit));
  return refs;
}

std::vector<QueryRecord> Scan::records(const std::vector<Piece>& pieces, std::span<const RowRef> page) const {
  std::vector<QueryRecord> out(page.size());
  auto build = [&](size_t run) {
    const size_t end = std::min(page.size(), (run + 1) * kRecordRun);
    for (size_t i = run * kRecordRun; i < end; ++i) {
      const Kept& kept = pieces[page[i].piece].rows[page[i].slot];
      const StoredVersion& version = *kept.record;
      JsonPtr value = kept.part.whole ? kept.part.whole : version.value->tree();
      out[i] = QueryRecord{kept.key, project_value(query_.projection, value), version.timestamp(),
                           version.value->distinction().text()};
    }
  };
  const size_t runs = (page.size() + kRecordRun - 1) / kRecordRun;
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  if (runs < 2 || threads < 2) {
    for (size_t r = 0; r < runs; ++r) build(r);
  } else {
    runtime::parallel_for(runs, threads - 1, build);
  }
  return out;
}

// Every kept row, or each piece's best `top`, split by shard over several threads when the rows to
// read are many and the store is big: the walk is memory-bound pointer chasing and parsing, and
// its cost follows the rows it parses, whether the namespace's list or the walk of every shard
// finds them.
std::vector<Piece> scan_pieces(const Scan& scan, const CausalStorage& storage, std::string_view ns) {
  const size_t shards = storage.storage_shard_count();
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const CausalStorage::NamespaceKeys keys = storage.storage_namespace_keys(ns, threads >= 2 && shards >= 2);
  const bool split = threads >= 2 && shards >= 2 && keys.rows() >= kParallelScanRows &&
                     (keys.cost() >= kParallelScanStore || storage.storage_key_count() >= kParallelScanStore);
  std::vector<Piece> pieces(split ? std::min(shards, 4 * threads) : 1);
  for (Piece& piece : pieces) piece.kinds = scan.kinds();
  auto walk = [&](size_t p) {
    for (size_t shard = p * shards / pieces.size(); shard < (p + 1) * shards / pieces.size(); ++shard) {
      storage.storage_visit_namespace_records(keys, shard, [&](const std::string& key, const StoredVersionPtr& record) {
        scan.visit(pieces[p], key, record);
      });
    }
  };
  if (split) {
    runtime::parallel_for(pieces.size(), threads - 1, walk);
  } else {
    walk(0);
  }
  return pieces;
}

QueryResult run(const Query& query, const CausalStorage& storage, std::string_view ns, uint64_t top) {
  const Scan scan(query, top);
  std::vector<Piece> pieces = scan_pieces(scan, storage, ns);
  auto page = scan.order(pieces);
  if (!page) return run(query, storage, ns, 0);
  QueryResult result;
  for (const Piece& piece : pieces) result.total_count += piece.count;
  result.records = scan.records(pieces, *page);
  if (query.aggregation) result.aggregation = run_aggregation(*query.aggregation, result.records);
  return result;
}

}  // namespace

QueryResult query_namespace(const Query& query, const CausalStorage& storage, std::string_view ns) {
  uint64_t top = 0;
  if (!query.sort.empty() && query.limit) {
    const uint64_t offset = query.offset.value_or(0);
    const uint64_t wanted = *query.limit > UINT64_MAX - offset ? UINT64_MAX : offset + *query.limit;
    if (wanted <= kMaxTopRows) top = wanted;
  }
  return run(query, storage, ns, top);
}

}  // namespace vessik
