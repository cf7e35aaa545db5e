// NamespaceDirectory's map of namespaces and their lists.
#include "storage/namespace_directory.h"

#include <cassert>

namespace vessik {

NamespaceDirectory::Namespace* NamespaceDirectory::find(std::string_view ns) const {
  ReaderLock lock(mu_);
  auto it = spaces_.find(ns);
  return it == spaces_.end() ? nullptr : it->second.get();
}

std::optional<const NamespaceDirectory::Namespace*> NamespaceDirectory::try_find(std::string_view ns) const {
  if (!mu_.try_lock_shared()) return std::nullopt;
  ReaderLock lock(mu_, std::adopt_lock);
  auto it = spaces_.find(ns);
  return it == spaces_.end() ? nullptr : it->second.get();
}

NamespaceDirectory::Namespace& NamespaceDirectory::find_or_make(std::string_view ns) {
  {
    ReaderLock lock(mu_);
    auto it = spaces_.find(ns);
    if (it != spaces_.end()) return *it->second;
  }
  WriterLock lock(mu_);
  auto [it, made] = spaces_.try_emplace(std::string(ns));
  if (made) it->second = std::make_unique<Namespace>();
  return *it->second;
}

void NamespaceDirectory::join(std::string_view ns, Member* member) {
  Namespace& space = find_or_make(ns);
  MutexLock lock(space.mu);
  member->prev = space.head.prev;
  member->next = &space.head;
  space.head.prev->next = member;
  space.head.prev = member;
  if (space.count.fetch_add(1, std::memory_order_relaxed) == 0) held_.fetch_add(1, std::memory_order_relaxed);
}

void NamespaceDirectory::leave(std::string_view ns, Member* member) {
  // A member joined under this name, so its namespace is in the map for good.
  Namespace& space = *find(ns);
  MutexLock lock(space.mu);
  assert(member->prev && member->next);
  member->prev->next = member->next;
  member->next->prev = member->prev;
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
    if (space->count.load(std::memory_order_relaxed) > 0) out.push_back(name);
  }
  return out;
}

std::vector<std::string> NamespaceDirectory::names() const {
  ReaderLock lock(mu_);
  return held_names_locked();
}

std::optional<std::vector<std::string>> NamespaceDirectory::try_names(size_t most) const {
  if (!mu_.try_lock_shared()) return std::nullopt;
  ReaderLock lock(mu_, std::adopt_lock);
  if (spaces_.size() > most) return std::nullopt;
  return held_names_locked();
}

}  // namespace vessik
