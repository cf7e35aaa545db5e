// Parts are numbered in the order Tarjan's search completes them, which is a reverse topological
// order: an edge between two different parts always goes from a higher number to a lower one.
// A batch takes a run of consecutive part numbers as its targets, so parts that lie near each other
// tend to share a batch; its rows widen while the targets share most of what they reach and narrow
// again when they do not, so sparse reach costs about one walk per target and dense reach a
// fraction of that.
#include "graph_analytics/reach_counts.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <utility>

namespace vessik::graph {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// The rows of one batch never pass this many bytes: a row per reached part, at most every part.
constexpr size_t kMaxBitsBytes = size_t{64} << 20;

// Compressed lists: the parts that part p leads to are list[start[p] .. start[p + 1]).
struct PartEdges {
  std::vector<uint32_t> start;
  std::vector<uint32_t> list;

  std::span<const uint32_t> of(uint32_t p) const { return {list.data() + start[p], list.data() + start[p + 1]}; }
};

struct Parts {
  std::vector<uint32_t> of;    // node -> part
  std::vector<uint32_t> size;  // part -> node count
  std::vector<bool> cyclic;    // part -> more than one node, or a self-edge
  PartEdges below;             // part -> distinct parts its edges lead to (in no particular order)
  PartEdges above;             // part -> distinct parts whose edges lead to it
};

// Tarjan's strongly connected components with an explicit stack of (node, next child position).
void number_parts(const ListGraph& g, Parts& parts) {
  const size_t n = g.size();
  parts.of.assign(n, kNone);
  std::vector<uint32_t> order(n, kNone), low(n, 0), stack;
  std::vector<bool> on_stack(n, false);
  std::vector<std::pair<uint32_t, size_t>> calls;
  uint32_t next_order = 0;
  auto enter = [&](uint32_t v) {
    order[v] = low[v] = next_order++;
    stack.push_back(v);
    on_stack[v] = true;
    calls.emplace_back(v, 0);
  };
  for (uint32_t root = 0; root < n; ++root) {
    if (order[root] != kNone) continue;
    enter(root);
    while (!calls.empty()) {
      const uint32_t v = calls.back().first;
      const auto children = g.children(v);
      if (calls.back().second < children.size()) {
        const uint32_t w = children[calls.back().second++];
        if (order[w] == kNone) {
          enter(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
      if (low[v] != order[v]) continue;
      const auto part = static_cast<uint32_t>(parts.size.size());
      uint32_t count = 0;
      uint32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        parts.of[w] = part;
        ++count;
      } while (w != v);
      parts.size.push_back(count);
    }
  }
}

Parts find_parts(const ListGraph& g) {
  Parts parts;
  number_parts(g, parts);
  const auto part_count = static_cast<uint32_t>(parts.size.size());
  parts.cyclic.assign(part_count, false);
  // The nodes of each part together (counting by part), so that a part's links are gathered in one
  // pass and repeats dropped by a stamp instead of a sort of every link.
  std::vector<uint32_t> first(part_count + 1, 0);
  for (uint32_t v = 0; v < g.size(); ++v) ++first[parts.of[v] + 1];
  for (uint32_t p = 0; p < part_count; ++p) first[p + 1] += first[p];
  std::vector<uint32_t> members(g.size());
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (uint32_t v = 0; v < g.size(); ++v) members[next[parts.of[v]]++] = v;
  }
  std::vector<uint32_t> stamp(part_count, kNone);
  PartEdges& below = parts.below;
  below.start.assign(part_count + 1, 0);
  for (uint32_t p = 0; p < part_count; ++p) {
    if (parts.size[p] > 1) parts.cyclic[p] = true;
    for (uint32_t at = first[p]; at < first[p + 1]; ++at) {
      const uint32_t v = members[at];
      for (uint32_t w : g.children(v)) {
        if (w == v) parts.cyclic[p] = true;
        const uint32_t q = parts.of[w];
        if (q == p || stamp[q] == p) continue;
        stamp[q] = p;
        below.list.push_back(q);
      }
    }
    below.start[p + 1] = static_cast<uint32_t>(below.list.size());
  }
  // The same links turned around.
  PartEdges& above = parts.above;
  above.start.assign(part_count + 1, 0);
  for (uint32_t q : below.list) ++above.start[q + 1];
  for (uint32_t p = 0; p < part_count; ++p) above.start[p + 1] += above.start[p];
  above.list.resize(below.list.size());
  std::vector<uint32_t> next(above.start.begin(), above.start.end() - 1);
  for (uint32_t p = 0; p < part_count; ++p) {
    for (uint32_t q : below.of(p)) above.list[next[q]++] = p;
  }
  return parts;
}

// Spreads batches of target parts along one direction of the part edges. Bit i of a part's row says
// that target i reaches the part; the part's total then grows by the node count of every such
// target. Only the parts a batch reaches are visited, numbered locally in an order in which every
// part comes before the parts it leads to, so each row is complete before it is passed on.
class Spread {
 public:
  Spread(const PartEdges& next, const std::vector<uint32_t>& weight, std::vector<uint64_t>& total)
      : next_(next), weight_(weight), total_(total), stamp_(weight.size(), 0), local_(weight.size(), 0) {}

  // Targets first .. first + count - 1, count at most 64 * words. Returns the share of the targets
  // that an average reached part is reached by.
  double run(uint32_t first, uint32_t count, size_t words) {
    order_reached(first, count);
    rows_.assign(order_.size() * words, 0);
    unit_.assign(words, 0);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t bit = uint64_t{1} << (i % 64);
      rows_[static_cast<size_t>(local_[first + i]) * words + i / 64] |= bit;
      if (weight_[first + i] == 1) unit_[i / 64] |= bit;
    }
    uint64_t bits_set = 0;
    for (size_t at = 0; at < order_.size(); ++at) {
      const uint32_t p = order_[at];
      const uint64_t* row = &rows_[at * words];
      for (uint32_t q : next_.of(p)) {
        uint64_t* to = &rows_[static_cast<size_t>(local_[q]) * words];
        for (size_t w = 0; w < words; ++w) to[w] |= row[w];
      }
      total_[p] += weighted(row, words, first);
      for (size_t w = 0; w < words; ++w) bits_set += std::popcount(row[w]);
    }
    return static_cast<double>(bits_set) / (static_cast<double>(order_.size()) * count);
  }

 private:
  // Depth-first from each target along next_; the reverse of the finishing order puts every part
  // before the parts it leads to (the graph of parts has no cycle).
  void order_reached(uint32_t first, uint32_t count) {
    if (++generation_ == 0) {  // wrapped: old stamps could collide with the new generation
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 1;
    }
    order_.clear();
    for (uint32_t t = first; t < first + count; ++t) {
      if (stamp_[t] == generation_) continue;
      stamp_[t] = generation_;
      calls_.emplace_back(t, next_.start[t]);
      while (!calls_.empty()) {
        const uint32_t p = calls_.back().first;
        const uint32_t at = calls_.back().second;
        if (at == next_.start[p + 1]) {
          order_.push_back(p);
          calls_.pop_back();
          continue;
        }
        ++calls_.back().second;
        const uint32_t q = next_.list[at];
        if (stamp_[q] == generation_) continue;
        stamp_[q] = generation_;
        calls_.emplace_back(q, next_.start[q]);
      }
    }
    std::reverse(order_.begin(), order_.end());
    for (size_t i = 0; i < order_.size(); ++i) local_[order_[i]] = static_cast<uint32_t>(i);
  }

  // The node count of the targets in a row: a popcount for single-node targets, one addition per
  // set bit of the others.
  uint64_t weighted(const uint64_t* row, size_t words, uint32_t first) const {
    uint64_t sum = 0;
    for (size_t w = 0; w < words; ++w) {
      sum += std::popcount(row[w] & unit_[w]);
      for (uint64_t rest = row[w] & ~unit_[w]; rest != 0; rest &= rest - 1) {
        sum += weight_[first + w * 64 + std::countr_zero(rest)];
      }
    }
    return sum;
  }

  const PartEdges& next_;
  const std::vector<uint32_t>& weight_;
  std::vector<uint64_t>& total_;
  std::vector<uint32_t> stamp_;
  uint32_t generation_ = 0;
  std::vector<uint32_t> local_;  // part -> position in order_, valid for stamped parts
  std::vector<uint32_t> order_;
  std::vector<std::pair<uint32_t, uint32_t>> calls_;
  std::vector<uint64_t> rows_;
  std::vector<uint64_t> unit_;  // targets of one node each
};

// Every part's total over all targets, batch by batch. Rows widen while the targets of a batch
// share most of what they reach (fewer passes over the same parts) and narrow when they do not
// (every word is paid for by each reached part).
void spread_all(const PartEdges& next, const std::vector<uint32_t>& weight, std::vector<uint64_t>& total,
                size_t max_words) {
  const auto part_count = static_cast<uint32_t>(weight.size());
  Spread spread(next, weight, total);
  size_t words = 1;
  for (uint32_t first = 0; first < part_count;) {
    const auto count = static_cast<uint32_t>(std::min<size_t>(part_count - first, 64 * words));
    const double share = spread.run(first, count, words);
    first += count;
    if (share >= 0.5 && words < max_words) {
      words *= 2;
    } else if (share < 0.125 && words > 1) {
      words /= 2;
    }
  }
}

}  // namespace

ReachCounts count_reach(const ListGraph& g, size_t max_words) {
  const size_t n = g.size();
  const Parts parts = find_parts(g);
  const size_t part_count = parts.size.size();
  const size_t words =
      std::clamp<size_t>(kMaxBitsBytes / 8 / std::max<size_t>(part_count, 1), 1, std::max<size_t>(max_words, 1));
  // Per part, how many nodes reach it (up) and how many it reaches (down), its own included.
  std::vector<uint64_t> reach_up(part_count, 0), reach_down(part_count, 0);
  spread_all(parts.below, parts.size, reach_up, words);
  spread_all(parts.above, parts.size, reach_down, words);
  ReachCounts counts;
  counts.ancestors.resize(n);
  counts.descendants.resize(n);
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t p = parts.of[v];
    const uint64_t self = parts.cyclic[p] ? 0 : 1;  // an acyclic part is the node alone
    counts.ancestors[v] = reach_up[p] - self;
    counts.descendants[v] = reach_down[p] - self;
  }
  return counts;
}

}  // namespace vessik::graph
