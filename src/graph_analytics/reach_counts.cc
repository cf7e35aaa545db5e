// Parts are numbered in the order Tarjan's search completes them, which is a reverse topological
// order: an edge between two different parts always goes from a higher number to a lower one.
#include "graph_analytics/reach_counts.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace vessik::graph {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Source nodes per batch: 64 per word of a part's row, up to the caller's word count, fewer when
// the rows of all parts would pass kMaxBitsBytes. Wider rows mean fewer passes over the edges.
constexpr size_t kMaxBitsBytes = size_t{64} << 20;

struct Parts {
  std::vector<uint32_t> of;                   // node -> part
  std::vector<uint32_t> size;                 // part -> node count
  std::vector<bool> cyclic;                   // part -> more than one node, or a self-edge
  std::vector<std::vector<uint32_t>> below;   // part -> distinct parts its edges lead to
};

// Tarjan's strongly connected components with an explicit stack of (node, next child position).
Parts find_parts(IndexedGraph& g) {
  const size_t n = g.size();
  Parts parts;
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
      const auto& children = g.children(v);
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
  parts.cyclic.assign(parts.size.size(), false);
  parts.below.resize(parts.size.size());
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t p = parts.of[v];
    if (parts.size[p] > 1) parts.cyclic[p] = true;
    for (uint32_t w : g.children(v)) {
      if (w == v) parts.cyclic[p] = true;
      if (parts.of[w] != p) parts.below[p].push_back(parts.of[w]);
    }
  }
  for (auto& below : parts.below) {
    std::sort(below.begin(), below.end());
    below.erase(std::unique(below.begin(), below.end()), below.end());
  }
  return parts;
}

}  // namespace

ReachCounts count_reach(IndexedGraph& g, size_t max_words) {
  for (uint32_t v = 0; v < g.size(); ++v) (void)g.parents(v);  // loading interns new neighbours
  const size_t n = g.size();
  const Parts parts = find_parts(g);
  const size_t part_count = parts.size.size();
  // Per part, how many nodes reach it (up) and how many it reaches (down), itself included.
  std::vector<uint64_t> reach_up(part_count, 0), reach_down(part_count, 0);
  const size_t words =
      std::clamp<size_t>(kMaxBitsBytes / 8 / std::max<size_t>(part_count, 1), 1, std::max<size_t>(max_words, 1));
  const size_t batch = words * 64;
  // Sources are taken in part order, so one batch covers a run of parts [first, last]: no source
  // of it reaches a part numbered above `last`, and no part numbered below `first` reaches one.
  // Each pass then skips the parts whose rows must stay empty.
  std::vector<uint32_t> by_part(n);
  {
    std::vector<size_t> next(part_count + 1, 0);
    for (uint32_t v = 0; v < n; ++v) ++next[parts.of[v] + 1];
    for (size_t p = 0; p < part_count; ++p) next[p + 1] += next[p];
    for (uint32_t v = 0; v < n; ++v) by_part[next[parts.of[v]]++] = v;
  }
  std::vector<uint64_t> bits(part_count * words);
  auto row = [&](uint32_t part) { return bits.data() + static_cast<size_t>(part) * words; };
  auto seed = [&](size_t base, size_t end, uint32_t from_part, uint32_t to_part) {
    std::fill(row(from_part), row(to_part) + words, 0);
    for (size_t r = base; r < end; ++r) {
      row(parts.of[by_part[r]])[(r - base) / 64] |= uint64_t{1} << ((r - base) % 64);
    }
  };
  auto count_row = [&](const uint64_t* bits_of_part) {
    uint64_t count = 0;
    for (size_t i = 0; i < words; ++i) count += std::popcount(bits_of_part[i]);
    return count;
  };
  for (size_t base = 0; base < n; base += batch) {
    const size_t end = std::min(n, base + batch);
    const uint32_t first = parts.of[by_part[base]];
    const uint32_t last = parts.of[by_part[end - 1]];
    // Ancestors: sets flow down the edges, so parts are taken sources first (highest number first).
    seed(base, end, 0, last);
    for (uint32_t p = last + 1; p-- > 0;) {
      const uint64_t* from = row(p);
      reach_up[p] += count_row(from);
      for (uint32_t q : parts.below[p]) {
        uint64_t* to = row(q);
        for (size_t i = 0; i < words; ++i) to[i] |= from[i];
      }
    }
    // Descendants: each part gathers what the parts below it reach, sinks first.
    seed(base, end, first, static_cast<uint32_t>(part_count - 1));
    for (uint32_t p = first; p < part_count; ++p) {
      uint64_t* to = row(p);
      const auto& below = parts.below[p];
      for (auto it = std::lower_bound(below.begin(), below.end(), first); it != below.end(); ++it) {
        const uint64_t* from = row(*it);
        for (size_t i = 0; i < words; ++i) to[i] |= from[i];
      }
      reach_down[p] += count_row(to);
    }
  }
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
