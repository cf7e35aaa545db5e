// NamespaceDirectory: the namespaces of the key table, each with the count of its keys and its keys'
// entries on a list of their own, so that the namespaces, their number and one namespace's keys are
// read at the cost of the answer rather than of a walk over every key. A member is the two links at
// the head of a key's entry: 16 bytes a key; a namespace costs its name, a lock and a map slot.
// Locking: `mu_` (the map) is taken before a namespace's own lock, never the other way; a member's
// links belong to its namespace's lock. The caller keeps the joins and leaves of one key apart.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/thread_annotations.h"

namespace vessik {

class NamespaceDirectory {
 public:
  // The links of one key's entry on its namespace's list (the entry derives from it).
  struct Member {
    Member* prev = nullptr;
    Member* next = nullptr;
  };

  // One namespace. It stays in the directory once made, emptied or not, so a reference to it stays
  // valid as long as the directory.
  struct Namespace {
    explicit Namespace(std::string_view n) NO_THREAD_SAFETY_ANALYSIS : name(n) { head.prev = head.next = &head; }
    const std::string name;
    mutable Mutex mu;
    Member head GUARDED_BY(mu);  // the list's sentinel
    // Changed under `mu`; read without it by the counts and the listings of names.
    std::atomic<size_t> count{0};

    template <class F>
    void each(F& fn) const REQUIRES(mu) {
      for (const Member* m = head.next; m != &head; m = m->next) fn(m);
    }
  };

  NamespaceDirectory();
  NamespaceDirectory(const NamespaceDirectory&) = delete;
  NamespaceDirectory& operator=(const NamespaceDirectory&) = delete;

  // The namespace named `ns`, made when there is none yet. A thread's run of new keys in one
  // namespace finds it without the map's lock.
  Namespace& space_of(std::string_view ns);
  // `member` enters the list of `space` (leaves the list of `ns`). REQUIRES: no other join or leave
  // of that member runs.
  void join(Namespace& space, Member* member);
  void leave(std::string_view ns, Member* member);

  // The namespaces that hold a key, ascending by bytes.
  std::vector<std::string> names() const;
  // names() when the map can be read at once and holds at most `most` namespaces; none otherwise.
  std::optional<std::vector<std::string>> try_names(size_t most) const;
  // The number of namespaces that hold a key.
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The number of keys of `ns`.
  size_t size_of(std::string_view ns) const;

  // fn(member) for every member of `ns`, under its namespace's lock: fn must be short and must not
  // call back into the directory.
  template <class F>
  void members_of(std::string_view ns, F&& fn) const {
    const Namespace* space = find(ns);
    if (!space) return;
    MutexLock lock(space->mu);
    space->each(fn);
  }
  // members_of when every lock can be taken at once and `ns` holds at most `most` keys; false
  // (nothing visited) otherwise.
  template <class F>
  bool try_members_of(std::string_view ns, size_t most, F&& fn) const {
    auto space = try_find(ns);
    if (!space) return false;
    if (!*space) return true;
    const Namespace& s = **space;
    if (s.count.load(std::memory_order_relaxed) > most || !s.mu.try_lock()) return false;
    MutexLock lock(s.mu, std::adopt_lock);
    s.each(fn);
    return true;
  }

 private:
  Namespace* find(std::string_view ns) const;
  // find when the map's lock is free at once: none when it is not, else the namespace or null.
  std::optional<const Namespace*> try_find(std::string_view ns) const;
  // The names of the namespaces that hold a key, sorted. REQUIRES: mu_ held (shared or not).
  std::vector<std::string> held_names_locked() const REQUIRES_SHARED(mu_);

  mutable SharedMutex mu_;
  // Keyed by a view of the namespace's own name. Unordered: a write finds its namespace in one
  // probe, and the listing of names sorts the few it returns.
  std::unordered_map<std::string_view, std::unique_ptr<Namespace>> spaces_ GUARDED_BY(mu_);
  // Never the same for two directories of a process: a thread's remembered namespace is taken only
  // from the directory it was found in, never from one since destroyed.
  const uint64_t serial_;
  // The namespaces whose count is above zero.
  std::atomic<size_t> held_{0};
};

}  // namespace vessik
