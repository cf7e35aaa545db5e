// NamespaceDirectory's map of namespaces and their lists.
#include "storage/namespace_directory.h"

#include <algorithm>
#include <cassert>

namespace vessik {

// Takes the map's read lock only for the lookup; the pointer stays valid afterwards because a
// namespace is never removed from the map.
NamespaceDirectory::Namespace* NamespaceDirectory::find(std::string_view ns) const {
  ReaderLock lock(mu_);
  auto it = spaces_.find(ns);
  return it == spaces_.end() ? nullptr : it->second.get();
}

std::optional<const NamespaceDirectory::Namespace*> NamespaceDirectory::try_find(std::string_view ns) const {
  // A busy map gives nullopt, which callers tell apart from a null pointer meaning no such
  // namespace.
  if (!mu_.try_lock_shared()) return std::nullopt;
  ReaderLock lock(mu_, std::adopt_lock);
  auto it = spaces_.find(ns);
  return it == spaces_.end() ? nullptr : it->second.get();
}

namespace {
// Shared by every directory in the process; the +1 below makes the first serial 1, so a thread's
// untouched cache (serial 0) never matches.
std::atomic<uint64_t> g_serials{0};
}  // namespace

NamespaceDirectory::NamespaceDirectory() : serial_(g_serials.fetch_add(1, std::memory_order_relaxed) + 1) {}

NamespaceDirectory::Namespace& NamespaceDirectory::space_of(std::string_view ns) {
  // Writers of many new keys would otherwise all take the map's lock, one shared cache line, per key.
  thread_local struct {
    uint64_t serial = 0;
    Namespace* space = nullptr;
  } last;
  // The serial is compared first, so `last.space` is read only when this directory stored it.
  if (last.serial == serial_ && last.space->name == ns) return *last.space;
  Namespace* found = nullptr;
  {
    ReaderLock lock(mu_);
    auto it = spaces_.find(ns);
    if (it != spaces_.end()) found = it->second.get();
  }
  if (!found) {
    // Built before the writer lock so the allocation happens outside it; if another thread
    // inserted the name meanwhile, try_emplace keeps theirs and `made` is dropped.
    auto made = std::make_unique<Namespace>(ns);
    WriterLock lock(mu_);
    auto [it, fresh] = spaces_.try_emplace(made->name, nullptr);
    if (fresh) it->second = std::move(made);
    found = it->second.get();
  }
  last = {serial_, found};
  return *found;
}

void NamespaceDirectory::join(Namespace& space, Member* member) {
  MutexLock lock(space.mu);
  // Appends at the tail, just before the sentinel.
  member->prev = space.head.prev;
  member->next = &space.head;
  space.head.prev->next = member;
  space.head.prev = member;
  // A count going from 0 to 1 adds one to `held_`.
  if (space.count.fetch_add(1, std::memory_order_relaxed) == 0) held_.fetch_add(1, std::memory_order_relaxed);
}

void NamespaceDirectory::leave(std::string_view ns, Member* member) {
  // A member joined under this name, so its namespace is in the map for good.
  Namespace& space = *find(ns);
  MutexLock lock(space.mu);
  assert(member->prev && member->next);
  member->prev->next = member->next;
  member->next->prev = member->prev;
  // Cleared links let the assert above catch a second leave of the same member.
  member->prev = member->next = nullptr;
  if (space.count.fetch_sub(1, std::memory_order_relaxed) == 1) held_.fetch_sub(1, std::memory_order_relaxed);
}

size_t NamespaceDirectory::size_of(std::string_view ns) const {
  const Namespace* space = find(ns);
  return space ? space->count.load(std::memory_order_relaxed) : 0;
}

std::vector<std::string> NamespaceDirectory::held_names_locked() const {
  std::vector<std::string> out;
  for (const auto& [name, space] : spaces_) {
    // Emptied namespaces stay in the map but are left out here.
    if (space->count.load(std::memory_order_relaxed) > 0) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> NamespaceDirectory::names() const {
  ReaderLock lock(mu_);
  return held_names_locked();
}

std::optional<std::vector<std::string>> NamespaceDirectory::try_names(size_t most) const {
  if (!mu_.try_lock_shared()) return std::nullopt;
  ReaderLock lock(mu_, std::adopt_lock);
  // Counts every namespace in the map, emptied ones too, against `most`.
  if (spaces_.size() > most) return std::nullopt;
  return held_names_locked();
}

}  // namespace vessik
