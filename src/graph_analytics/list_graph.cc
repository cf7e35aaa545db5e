// Nodes are numbered in rounds: the starts first, then, per round, every node the lists of the
// last round's nodes name that has no number yet, copied shard by shard; then those lists are
// translated to numbers. A connected part reached only through the starts' own shards' copies (the
// key nodes of a database) needs no second round.
#include "graph_analytics/list_graph.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "runtime/parallel_for.h"

namespace vessik::graph {

namespace {
constexpr size_t kParallelIds = 16384;
}  // namespace

PlaceNumbers::PlaceNumbers(size_t expected) {
  size_t size = 16;
  while (size < 2 * expected) size *= 2;
  keys_.assign(size, CausalGraph::kNoPlace);
  values_.assign(size, kAbsent);
}

size_t PlaceNumbers::at(CausalGraph::Place place) const {
  const size_t mask = keys_.size() - 1;
  size_t i = static_cast<size_t>((place * 0x9e3779b97f4a7c15ULL) >> 20) & mask;
  while (keys_[i] != place && keys_[i] != CausalGraph::kNoPlace) i = (i + 1) & mask;
  return i;
}

void PlaceNumbers::grow() {
  std::vector<CausalGraph::Place> keys =
      std::exchange(keys_, std::vector<CausalGraph::Place>(2 * keys_.size(), CausalGraph::kNoPlace));
  std::vector<uint32_t> values = std::exchange(values_, std::vector<uint32_t>(keys_.size(), kAbsent));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == CausalGraph::kNoPlace) continue;
    const size_t to = at(keys[i]);
    keys_[to] = keys[i];
    values_[to] = values[i];
  }
}

bool PlaceNumbers::add_if_new(CausalGraph::Place place) {
  size_t i = at(place);
  if (keys_[i] == place) return false;
  if (2 * (count_ + 1) > keys_.size()) {
    grow();
    i = at(place);
  }
  keys_[i] = place;
  values_[i] = kAbsent;
  ++count_;
  return true;
}

void PlaceNumbers::set(CausalGraph::Place place, uint32_t number) {
  (void)add_if_new(place);
  values_[at(place)] = number;
}

uint32_t PlaceNumbers::get(CausalGraph::Place place) const {
  const size_t i = at(place);
  return keys_[i] == place ? values_[i] : kAbsent;
}

void ListGraph::take(std::vector<CausalGraph::ShardLists>& copies, size_t shard, CausalGraph::ShardLists&& copy,
                     PlaceNumbers& numbers) {
  const auto index = static_cast<uint32_t>(copies.size());
  for (uint32_t position = 0; position < copy.slots.size(); ++position) {
    const CausalGraph::Place place = CausalGraph::place_of(shard, copy.slots[position]);
    numbers.set(place, static_cast<uint32_t>(places_.size()));
    places_.push_back(place);
    sources_.push_back({index, position});
  }
  copies.push_back(std::move(copy));
}

ListGraph::ListGraph(const CausalGraph& graph, std::vector<CausalGraph::ShardLists> starts) : graph_(graph) {
  size_t expected = 0;
  for (const auto& copy : starts) expected += copy.slots.size();
  PlaceNumbers numbers(expected);
  std::vector<CausalGraph::ShardLists> copies;
  for (size_t shard = 0; shard < starts.size(); ++shard) {
    take(copies, shard, std::move(starts[shard]), numbers);
  }
  starts_ = places_.size();
  up_start_.push_back(0);
  down_start_.push_back(0);
  std::vector<std::vector<uint32_t>> wanted(graph.node_shard_count());
  for (size_t done = 0; done < places_.size();) {
    const size_t end = places_.size();
    // The nodes this round's lists name that have no number yet, by shard.
    auto want = [&](const std::vector<uint32_t>& list, uint32_t from, uint32_t to) {
      for (uint32_t i = from; i < to; ++i) {
        // Asked for once; numbered when the copy finds it a node.
        if (numbers.add_if_new(list[i]))
          wanted[CausalGraph::shard_of(list[i])].push_back(CausalGraph::slot_of(list[i]));
      }
    };
    for (size_t node = done; node < end; ++node) {
      const auto& copy = copies[sources_[node].copy];
      const uint32_t at = sources_[node].position;
      want(copy.up, copy.up_start[at], copy.up_start[at + 1]);
      want(copy.down, copy.down_start[at], copy.down_start[at + 1]);
    }
    for (size_t shard = 0; shard < wanted.size(); ++shard) {
      if (wanted[shard].empty()) continue;
      CausalGraph::ShardLists copy;
      graph.copy_lists_at(shard, wanted[shard], copy);
      wanted[shard].clear();
      take(copies, shard, std::move(copy), numbers);
    }
    // This round's lists as numbers; a place never numbered is a node removed since the list was read.
    auto translate = [&](const std::vector<uint32_t>& list, uint32_t from, uint32_t to, std::vector<uint32_t>& out) {
      for (uint32_t i = from; i < to; ++i) {
        const uint32_t n = numbers.get(list[i]);
        if (n != PlaceNumbers::kAbsent) out.push_back(n);
      }
    };
    for (size_t node = done; node < end; ++node) {
      const auto& copy = copies[sources_[node].copy];
      const uint32_t at = sources_[node].position;
      translate(copy.up, copy.up_start[at], copy.up_start[at + 1], up_);
      translate(copy.down, copy.down_start[at], copy.down_start[at + 1], down_);
      up_start_.push_back(static_cast<uint32_t>(up_.size()));
      down_start_.push_back(static_cast<uint32_t>(down_.size()));
    }
    done = end;
  }
  sources_ = {};
}

std::vector<std::string> ListGraph::ids(const std::vector<uint32_t>& nodes) const {
  // The slots grouped by shard (counting by shard), each group with the positions it fills.
  const size_t shards = graph_.node_shard_count();
  std::vector<size_t> first(shards + 1, 0);
  for (uint32_t node : nodes) ++first[CausalGraph::shard_of(places_[node]) + 1];
  for (size_t i = 0; i < shards; ++i) first[i + 1] += first[i];
  std::vector<uint32_t> slots(nodes.size());
  std::vector<size_t> position(nodes.size());
  {
    std::vector<size_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const size_t at = next[CausalGraph::shard_of(places_[nodes[i]])]++;
      slots[at] = CausalGraph::slot_of(places_[nodes[i]]);
      position[at] = i;
    }
  }
  // Reading ids back is memory latency bound on a large result (a hub's every ancestor): the
  // shards are read on several threads, each holding one shard's read lock at a time.
  std::vector<std::string> out(nodes.size());
  const size_t helpers = nodes.size() < kParallelIds ? 0 : std::max(1u, std::thread::hardware_concurrency()) - 1;
  runtime::parallel_for(shards, helpers, [&](size_t shard) {
    const std::span<const uint32_t> group(slots.data() + first[shard], first[shard + 1] - first[shard]);
    graph_.visit_ids_in_shard(shard, group,
                              [&](size_t i, const VersionId& id) { out[position[first[shard] + i]] = id.text(); });
  });
  return out;
}

}  // namespace vessik::graph
