// The causal graph's walks read each node under its shard's read lock and release it before looking
// at the next one, so a walk never holds two locks; that also makes it safe to record actions
// (which take the state lock and the engine's own locks) from within an operation.
#include "causal_graph/causal_graph.h"

#include <algorithm>
#include <array>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace vessik {

CausalGraph::CausalGraph(const DistinctionContext& context)
    : root_(context.roots[kLineagePosition]),
      shards_(std::make_unique<Shard[]>(kShards)),
      engine_(context.engine),
      state_(context.roots[kLineagePosition]) {}

size_t CausalGraph::shard_index(size_t hash) {
  return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9e3779b97f4a7c15ULL) >> (64 - kShardBits));
}

std::optional<uint32_t> CausalGraph::Shard::find(const VersionId& id, size_t hash) const {
  if (table.empty()) return std::nullopt;
  const size_t mask = table.size() - 1;
  for (size_t at = home(hash); table[at] != kNone; at = (at + 1) & mask) {
    if (nodes[table[at]].id == id) return table[at];
  }
  return std::nullopt;
}

void CausalGraph::Shard::grow() {
  std::vector<uint32_t> old =
      std::exchange(table, std::vector<uint32_t>(std::max<size_t>(16, 2 * table.size()), kNone));
  const size_t mask = table.size() - 1;
  for (uint32_t slot : old) {
    if (slot == kNone) continue;
    size_t at = home(nodes[slot].id.hash());
    while (table[at] != kNone) at = (at + 1) & mask;
    table[at] = slot;
  }
}

uint32_t CausalGraph::Shard::ensure(const VersionId& id, size_t hash) {
  if (auto found = find(id, hash)) return *found;
  // A shard past its slots would hold billions of nodes in the whole graph: out of memory long before.
  if (nodes.size() >= kMaxSlots) throw std::bad_alloc();
  // At most three quarters full, so a probe ends soon.
  if (4 * (live + 1) > 3 * table.size()) grow();
  const auto slot = static_cast<uint32_t>(nodes.size());
  nodes.push_back(Node{id});
  const size_t mask = table.size() - 1;
  size_t at = home(hash);
  while (table[at] != kNone) at = (at + 1) & mask;
  table[at] = slot;
  ++live;
  return slot;
}

void CausalGraph::Shard::remove(uint32_t slot, size_t hash) {
  const size_t mask = table.size() - 1;
  size_t hole = home(hash);
  while (table[hole] != slot) hole = (hole + 1) & mask;
  // Backward shift: an entry after the hole moves into it unless its home lies cyclically in
  // (hole, at], where a probe for it would never pass the hole.
  for (size_t at = (hole + 1) & mask; table[at] != kNone; at = (at + 1) & mask) {
    const size_t want = home(nodes[table[at]].id.hash());
    const bool stays = hole <= at ? (hole < want && want <= at) : (hole < want || want <= at);
    if (stays) continue;
    table[hole] = table[at];
    hole = at;
  }
  table[hole] = kNone;
  --live;
  Node& node = nodes[slot];
  if (node.parent == kMany) many_parents.erase(slot);
  if (node.child == kMany) many_children.erase(slot);
  node = Node{VersionId::absent()};
}

template <class F>
void CausalGraph::Shard::each(uint32_t slot, Side side, F&& fn) const {
  const Node& node = nodes[slot];
  const NodeRef one = side == Side::kParents ? node.parent : node.child;
  if (one == kNone) return;
  if (one != kMany) return fn(one);
  const auto& many = side == Side::kParents ? many_parents : many_children;
  for (NodeRef next : many.at(slot)) fn(next);
}

void CausalGraph::Shard::copy_lists(uint32_t slot, ShardLists& out) const {
  out.slots.push_back(slot);
  each(slot, Side::kParents, [&](NodeRef r) { out.up.push_back(r); });
  each(slot, Side::kChildren, [&](NodeRef r) { out.down.push_back(r); });
  out.up_start.push_back(static_cast<uint32_t>(out.up.size()));
  out.down_start.push_back(static_cast<uint32_t>(out.down.size()));
}

std::optional<CausalGraph::Place> CausalGraph::find_place(const VersionId& id) const {
  const size_t hash = id.hash();
  const size_t shard = shard_index(hash);
  const Shard& s = shards_[shard];
  ReaderLock lock(s.mu);
  if (auto slot = s.find(id, hash)) return place_of(shard, *slot);
  return std::nullopt;
}

void CausalGraph::copy_lists_at(size_t shard, std::span<const uint32_t> slots, ShardLists& out) const {
  const Shard& s = shards_[shard];
  ReaderLock lock(s.mu);
  for (uint32_t slot : slots) {
    if (slot < s.nodes.size() && !s.nodes[slot].id.is_absent()) s.copy_lists(slot, out);
  }
}

void CausalGraph::Shard::append(uint32_t slot, Side side, NodeRef next) {
  Node& node = nodes[slot];
  NodeRef& one = side == Side::kParents ? node.parent : node.child;
  auto& many = side == Side::kParents ? many_parents : many_children;
  if (one == kNone) {
    one = next;
  } else if (one == kMany) {
    many[slot].push_back(next);
  } else {
    many[slot] = {one, next};
    one = kMany;
  }
}

void CausalGraph::Shard::erase_ref(uint32_t slot, Side side, NodeRef gone) {
  Node& node = nodes[slot];
  NodeRef& one = side == Side::kParents ? node.parent : node.child;
  if (one == gone) {
    one = kNone;
  } else if (one == kMany) {
    std::erase((side == Side::kParents ? many_parents : many_children)[slot], gone);
  }
}

void CausalGraph::add_node(const std::string& id) {
  record_graph_action(graph_action::AddNode{id, {}});
  insert_node(VersionId(id));
}

void CausalGraph::add_node(const VersionId& id) {
  if (engine_->recording()) record_graph_action(graph_action::AddNode{id.text(), {}});
  insert_node(id);
}

void CausalGraph::insert_node(const VersionId& node) {
  const size_t hash = node.hash();
  Shard& s = shards_[shard_index(hash)];
  WriterLock lock(s.mu);
  s.ensure(node, hash);
}

void CausalGraph::add_edge(const std::string& parent, const std::string& child) {
  add_edge(VersionId(parent), VersionId(child));
}

void CausalGraph::add_edge(const VersionId& from, const VersionId& to) {
  const size_t from_hash = from.hash();
  const size_t to_hash = to.hash();
  const size_t from_shard = shard_index(from_hash);
  const size_t to_shard = shard_index(to_hash);
  // Nodes first: a reader that finds a place in a list always finds its node there.
  uint32_t from_slot;
  {
    Shard& s = shards_[from_shard];
    WriterLock lock(s.mu);
    from_slot = s.ensure(from, from_hash);
  }
  NodeRef to_ref;
  {
    Shard& s = shards_[to_shard];
    WriterLock lock(s.mu);
    const uint32_t to_slot = s.ensure(to, to_hash);
    s.append(to_slot, Side::kParents, ref_of(from_shard, from_slot));
    to_ref = ref_of(to_shard, to_slot);
  }
  Shard& s = shards_[from_shard];
  WriterLock lock(s.mu);
  s.append(from_slot, Side::kChildren, to_ref);
}

void CausalGraph::add_node_with_parents(const std::string& id, const std::vector<std::string>& parents) {
  add_node(id);
  for (const auto& p : parents) add_edge(p, id);
}

void CausalGraph::remove_node(const std::string& id) {
  const VersionId gone(id);
  const size_t hash = gone.hash();
  const size_t shard = shard_index(hash);
  Shard& s = shards_[shard];
  NodeRef self;
  std::vector<NodeRef> ups, downs;
  {
    ReaderLock lock(s.mu);
    auto slot = s.find(gone, hash);
    if (!slot) return;
    self = ref_of(shard, *slot);
    s.each(*slot, Side::kParents, [&](NodeRef r) { ups.push_back(r); });
    s.each(*slot, Side::kChildren, [&](NodeRef r) { downs.push_back(r); });
  }
  // Lists first, the node last: a reader that finds a place in a list finds its node.
  auto drop_from = [&](NodeRef owner, Side side) {
    Shard& o = shards_[owner >> kSlotBits];
    WriterLock lock(o.mu);
    o.erase_ref(owner & kSlotMask, side, self);
  };
  for (NodeRef parent : ups) drop_from(parent, Side::kChildren);
  for (NodeRef child : downs) drop_from(child, Side::kParents);
  WriterLock lock(s.mu);
  if (auto slot = s.find(gone, hash)) s.remove(*slot, hash);
}

template <bool kWait>
std::optional<std::vector<VersionId>> CausalGraph::walk_ids(Side side, const VersionId& start, size_t limit) const {
  // Breadth-first over places; the queue lists them in the order found, and a node's id is taken
  // when it is read for its own neighbours. Places are marked when enqueued, and the start is not
  // marked, so a cycle back to it lists it once where the walk reaches it. Each node is read under
  // its shard's read lock, which is released before the next one is taken.
  std::vector<VersionId> found;
  std::vector<NodeRef> queue;
  std::unordered_set<NodeRef> visited;
  auto enqueue = [&](NodeRef next) {
    if (visited.insert(next).second) queue.push_back(next);
  };
  auto read = [&](size_t shard, auto&& fn) {
    const Shard& s = shards_[shard];
    if constexpr (kWait) {
      ReaderLock lock(s.mu);
      fn(s);
      return true;
    } else {
      if (!s.mu.try_lock_shared()) return false;
      ReaderLock lock(s.mu, std::adopt_lock);
      fn(s);
      return queue.size() <= limit;
    }
  };
  const size_t hash = start.hash();
  // The callbacks run inside read(), under s.mu; the analysis cannot follow a lock into a lambda
  // that is passed on, so they are left unchecked.
  const bool started = read(shard_index(hash), [&](const Shard& s) NO_THREAD_SAFETY_ANALYSIS {
    if (auto slot = s.find(start, hash)) s.each(*slot, side, enqueue);
  });
  if (!started) return std::nullopt;
  size_t i = 0;
  for (; i < queue.size(); ++i) {
    const NodeRef at = queue[i];
    const bool ok = read(at >> kSlotBits, [&](const Shard& s) NO_THREAD_SAFETY_ANALYSIS {
      const uint32_t slot = at & kSlotMask;
      if (s.nodes[slot].id.is_absent()) return;  // removed since it was listed
      found.push_back(s.nodes[slot].id);
      s.each(slot, side, enqueue);
    });
    if (!ok) break;
  }
  nodes_walked_.fetch_add(i, std::memory_order_relaxed);
  if (i < queue.size()) return std::nullopt;
  return found;
}

std::vector<std::string> CausalGraph::walk(Side side, const std::string& start) const {
  // Ids stay binary until the walk is done.
  std::vector<VersionId> found = *walk_ids<true>(side, VersionId(start), SIZE_MAX);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& id : found) out.push_back(id.text());
  return out;
}

bool CausalGraph::contains(const std::string& id) const {
  const VersionId node(id);
  const size_t hash = node.hash();
  const Shard& s = shards_[shard_index(hash)];
  ReaderLock lock(s.mu);
  return s.find(node, hash).has_value();
}

std::vector<std::string> CausalGraph::ancestors(const std::string& id) {
  if (!contains(id)) return {};
  record_graph_action(graph_action::Ancestors{id});
  return walk(Side::kParents, id);
}

std::optional<std::vector<VersionId>> CausalGraph::try_ancestor_ids(const VersionId& id, size_t limit) const {
  if (engine_->recording()) return std::nullopt;
  return walk_ids<false>(Side::kParents, id, limit);
}

std::vector<std::string> CausalGraph::descendants(const std::string& id) {
  if (!contains(id)) return {};
  record_graph_action(graph_action::Descendants{id});
  return walk(Side::kChildren, id);
}

uint64_t CausalGraph::causal_node_count() const {
  uint64_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    ReaderLock lock(s.mu);
    n += s.live;
  }
  return n;
}

std::optional<uint64_t> CausalGraph::try_causal_node_count() const {
  uint64_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    if (!s.mu.try_lock_shared()) return std::nullopt;
    ReaderLock lock(s.mu, std::adopt_lock);
    n += s.live;
  }
  return n;
}

std::vector<std::string> CausalGraph::all_nodes() const {
  std::vector<std::string> out;
  for (size_t shard = 0; shard < kShards; ++shard) {
    for_each_node_in_shard(shard, [&](const VersionId& id) { out.push_back(id.text()); });
  }
  return out;
}

std::vector<VersionId> CausalGraph::neighbour_ids(Side side, const VersionId& id) const {
  std::vector<NodeRef> refs;
  {
    const size_t hash = id.hash();
    const Shard& s = shards_[shard_index(hash)];
    ReaderLock lock(s.mu);
    if (auto slot = s.find(id, hash)) s.each(*slot, side, [&](NodeRef r) { refs.push_back(r); });
  }
  // The ids are read shard by shard, each shard's lock taken once, and put back in list order.
  std::array<std::vector<size_t>, kShards> by_shard;
  for (size_t i = 0; i < refs.size(); ++i) by_shard[refs[i] >> kSlotBits].push_back(i);
  std::vector<VersionId> ids(refs.size(), VersionId::absent());
  for (size_t shard = 0; shard < kShards; ++shard) {
    if (by_shard[shard].empty()) continue;
    const Shard& s = shards_[shard];
    ReaderLock lock(s.mu);
    for (size_t i : by_shard[shard]) ids[i] = s.nodes[refs[i] & kSlotMask].id;
  }
  // A node removed since the list was read is passed over.
  std::erase_if(ids, [](const VersionId& v) { return v.is_absent(); });
  return ids;
}

std::vector<std::string> CausalGraph::parents_of(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& next : neighbour_ids(Side::kParents, VersionId(id))) out.push_back(next.text());
  return out;
}

std::vector<std::string> CausalGraph::children_of(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& next : neighbour_ids(Side::kChildren, VersionId(id))) out.push_back(next.text());
  return out;
}

bool CausalGraph::keys_connected(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto of_b = ancestors(b);
  const std::unordered_set<std::string> set_b(of_b.begin(), of_b.end());
  if (set_b.count(a)) return true;
  const auto of_a = ancestors(a);
  for (const auto& id : of_a) {
    if (id == b || set_b.count(id)) return true;
  }
  return false;
}

quorl::Distinction CausalGraph::record_graph_action(const CausalGraphAction& action) {
  return vessik::record_graph_action(*engine_, root_, state_, action);
}

}  // namespace vessik
