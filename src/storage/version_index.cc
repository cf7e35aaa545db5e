// Upkeep of the per-key chains. An entry is added or removed under its shard's write lock; the
// chain it points to changes only under the key's exclusive cell, so readers (who hold the cell
// shared) read it after the shard lock is let go, and a long history is never copied under it.
#include "storage/version_index.h"

#include <algorithm>
#include <string>

namespace vessik {
namespace {

bool strictly_later(const StoredVersionPtr& a, const StoredVersionPtr& b) { return a->timestamp() < b->timestamp(); }

bool plain(const VersionId& id) { return id.text().find(':') == std::string::npos; }

}  // namespace

template <bool kWait>
VersionIndex::View VersionIndex::find(const FullKey& key, const StoredVersionPtr& current) const {
  if (!enabled()) return {Shape::kWalk};
  const Chain* chain = nullptr;
  auto look = [&](const auto& shard) {
    if (auto it = shard.find(key); it != shard.end()) chain = it->second.get();
  };
  if constexpr (kWait) {
    chains_.with_shard_read(key, look);
  } else if (!chains_.try_with_shard_read(key, look)) {
    return {Shape::kBusy};
  }
  if (!chain) return {Shape::kChain, nullptr, &current};
  // A chain that does not end at the current version is stale; the walk is always right.
  if (chain->walk() || chain->versions.back().get() != current.get()) return {Shape::kWalk};
  return {Shape::kChain, &chain->versions, &current};
}

StoredVersionPtr VersionIndex::View::at_or_before(const Timestamp& at) const {
  if (chain) return chain->at_or_before(at);
  return (*current)->timestamp() > at ? nullptr : *current;
}

void VersionIndex::View::append_to(StoredRecords& out) const {
  if (chain) return chain->append_to(out);
  out.push_back(*current);
}

template VersionIndex::View VersionIndex::find<true>(const FullKey&, const StoredVersionPtr&) const;
template VersionIndex::View VersionIndex::find<false>(const FullKey&, const StoredVersionPtr&) const;

VersionIndex::Chain* VersionIndex::entry(const FullKey& key) const {
  Chain* chain = nullptr;
  chains_.with_shard_read(key, [&](const auto& shard) {
    if (auto it = shard.find(key); it != shard.end()) chain = it->second.get();
  });
  return chain;
}

void VersionIndex::note_current(const FullKey& key, const StoredVersionPtr& before, const StoredVersionPtr& record,
                                bool plain_id) {
  if (!enabled()) return;
  if (!before) {
    // A first version stands alone unless it names a previous one (whose node may have ancestors).
    if (!plain_id || !record->previous().is_absent()) set_walk(key);
    return;
  }
  const bool follows = plain_id && record->previous() == before->write_id() && strictly_later(before, record);
  Chain* chain = entry(key);
  if (!chain) {
    if (!follows) return set_walk(key);
    return start_chain(key, before, record);
  }
  if (chain->walk()) return;
  if (!follows || chain->versions.back().get() != before.get()) return chain->versions.clear();
  chain->versions.push_back(record);
}

void VersionIndex::start_chain(const FullKey& key, StoredVersionPtr older, StoredVersionPtr newer) {
  auto made = std::make_unique<Chain>();
  made->versions.reserve(4);
  made->versions.push_back(std::move(older));
  made->versions.push_back(std::move(newer));
  chains_.insert_or_assign(key, std::move(made));
}

void VersionIndex::note_kept(const FullKey& key, const StoredVersionPtr& current, const StoredVersionPtr& kept) {
  if (!enabled()) return;
  // The walk from `current` now reaches `kept` too, and nothing else new. Only the current version
  // may be last, and equal times are the walk's to order.
  const bool earlier = strictly_later(kept, current);
  Chain* chain = entry(key);
  if (!chain) {
    // No entry: the current version stands alone.
    if (!earlier) return set_walk(key);
    return start_chain(key, kept, current);
  }
  if (chain->walk()) return;
  if (!earlier || chain->versions.back().get() != current.get() || !chain->versions.insert(kept)) {
    chain->versions.clear();
  }
}

void VersionIndex::set_walk(const FullKey& key) { chains_.insert_or_assign(key, std::make_unique<Chain>()); }

void VersionIndex::forget(const FullKey& key) {
  if (enabled()) chains_.erase(key);
}

void VersionIndex::rebuild(const FullKey& key, const StoredVersion& current, std::vector<StoredVersionPtr> examined,
                           bool complete) {
  if (!enabled()) return;
  // The walk reads records from the version map, which may hold another record under the
  // current one's id (a copied store keeps the first it was given).
  if (!complete || examined.empty() || examined.front().get() != &current) return set_walk(key);
  // The walk examines the current version first, then its ancestors farthest first.
  std::rotate(examined.begin(), examined.begin() + 1, examined.end());
  const bool increasing = std::adjacent_find(examined.begin(), examined.end(), [](const auto& a, const auto& b) {
                            return !strictly_later(a, b);
                          }) == examined.end();
  if (!increasing ||
      !std::all_of(examined.begin(), examined.end(), [](const auto& v) { return plain(v->write_id()); })) {
    return set_walk(key);
  }
  if (examined.size() == 1) return forget(key);
  auto made = std::make_unique<Chain>();
  made->versions = VersionChain(std::move(examined));
  chains_.insert_or_assign(key, std::move(made));
}

}  // namespace vessik
