// How the store holds a version: StoredVersion, one immutable record shared by the current-state
// and version maps, in 40 bytes (ids that follow from its other fields are not held, a previous
// version is the record itself, no clock when it is empty), and its value as a shared
// StoredValue. A StoredValue keeps the value's canonical text, read back into a tree on demand,
// rather than the tree, which costs several times the text. (A weak reference to the tree a value
// came as would spare a read right after its write the parse, but it keeps the tree's control block
// allocated for as long as the value lives: more bytes than the text.) Values that the text reader
// would refuse (nesting past its bound, strings that are not UTF-8) keep their tree.
// Records and values never change once published (a changed link is a new record), so they are
// shared by an embedded count, without a separate control block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "storage/probe_table.h"
#include "types/large_blocks.h"
#include "types/records.h"
#include "types/thread_annotations.h"
#include "types/version_id.h"

namespace vessik {

// A counted reference to an immutable T that holds its own count (`refs`) and is freed by
// `T::destroy`. Copies on different threads need no lock.
template <class T>
class Shared {
 public:
  Shared() noexcept = default;
  Shared(std::nullptr_t) noexcept {}
  explicit Shared(const T* adopted) noexcept : p_(adopted) {}  // takes over a count of 1
  Shared(const Shared& o) noexcept : p_(o.p_) { retain(); }
  Shared(Shared&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // A new holder of `p` (which another holder keeps alive meanwhile).
  static Shared share(const T* p) noexcept {
    Shared s(p);
    s.retain();
    return s;
  }
  // Gives up the pointer without dropping its count (the caller now owns that count).
  const T* release() noexcept { return std::exchange(p_, nullptr); }
  Shared& operator=(Shared o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Shared() {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) T::destroy(p_);
  }
  const T* get() const noexcept { return p_; }
  const T& operator*() const noexcept { return *p_; }
  const T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  void retain() noexcept {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  const T* p_ = nullptr;
};

class StoredValue;
using StoredValuePtr = Shared<StoredValue>;

// The text follows the object in the same allocation.
class StoredValue {
 public:
  // `value` must not be null. `text`, when given, is the value's canonical text (the one its
  // distinction was folded from), so it is not written again.
  static StoredValuePtr make(VersionId distinction, const JsonPtr& value, std::string_view text = {});
  // The same from the canonical text alone. REQUIRES: reads_back(text).
  static StoredValuePtr from_text(const VersionId& distinction, std::string_view text);
  // Whether a canonical text reads back into its tree: every one does except nesting beyond the
  // reader's bound and strings that are not UTF-8 (such a value is kept as a tree).
  static bool reads_back(std::string_view text);
  static void destroy(const StoredValue* v);

  VersionId distinction() const {
    return rest_ && !rest_->distinction.is_absent() ? rest_->distinction : VersionId::from_digest(digest_);
  }
  // The value as a new tree.
  JsonPtr tree() const;
  // The canonical text the tree reads back from; none when the value is kept as a tree (pinned), so
  // a reader that wants only part of the value can parse just that part.
  std::optional<std::string_view> canonical_text() const {
    if (size_ == 0) return std::nullopt;
    return text();
  }
  // The value as a tree of the caller's own, without a shared holder.
  Json copy() const;
  // Same content as `value` (the same canonical text).
  bool holds(const Json& value) const;

  mutable std::atomic<uint32_t> refs{1};

 private:
  // What few values need: a distinction not held as a digest, a pinned tree.
  struct Rest {
    VersionId distinction;  // absent when `digest_` holds it
    JsonPtr pinned;         // a value whose text would not read back (too deep, not UTF-8)
  };
  StoredValue(const VersionId& distinction, uint32_t size, const JsonPtr& value);
  std::string_view text() const { return {reinterpret_cast<const char*>(this + 1), size_}; }

  uint32_t size_;  // bytes of text; 0 when the value is pinned
  unsigned char digest_[32];
  std::unique_ptr<const Rest> rest_;
};

struct StoredVersion;
using StoredVersionPtr = Shared<StoredVersion>;
// A key's records in a block of their own: a long history's list leaves nothing behind in malloc.
using StoredRecords = LargeVector<StoredVersionPtr>;

// A version in 40 bytes. Its write id is not held when it follows from the value's distinction and
// the timestamp (the form every local write, merge and logged write of this node has); its previous
// version is held as the record it names (only its id is ever read from it), so a chain costs a
// pointer per link; anything else (an id given as text, a previous id with no record, a clock)
// sits in a side allocation that most versions never have. A clock of one node, all that a node's
// own writes carry, is that allocation alone, as the node's name and counter in one block: a map
// of it costs four times as much, and every version of a node has one.
struct StoredVersion {
  StoredValuePtr value;  // its distinction is the version's distinction id

  Timestamp timestamp() const { return Timestamp{seconds_, nanos_and_form_ & kNanosMask}; }
  VersionId write_id() const;
  VersionId previous() const;  // absent for a first version
  VectorClock clock() const;

  // Frees a chain of records whose last holder was the one after it without recursing.
  static void destroy(const StoredVersion* v);

  StoredVersion(const StoredVersion&) = delete;
  StoredVersion& operator=(const StoredVersion&) = delete;
  ~StoredVersion();

 private:
  friend StoredVersionPtr make_stored_version(StoredValuePtr, const Timestamp&, VersionId, VersionId,
                                              const VectorClock&, const StoredVersionPtr&);
  enum Form : uint32_t { kGiven = 0, kDerived = 1, kDerivedMerge = 2 };
  // Nanoseconds stay below 2^30, so the top bits say how the write id is held.
  static constexpr uint32_t kNanosMask = (1u << 30) - 1;
  struct Extra {
    VersionId write_id;  // kGiven only
    VersionId previous;  // when `previous_record_` is null
    VectorClock clock;
  };
  // A clock of one node whose name fits a byte's count; the name's bytes follow it.
  struct OneClock {
    uint64_t counter;
    uint8_t size;

    std::string_view name() const { return {reinterpret_cast<const char*>(this) + sizeof(OneClock), size}; }
  };
  // The side allocation: none, an Extra, or a OneClock (the low bit set).
  static constexpr uintptr_t kOneClockBit = 1;
  const Extra* extra() const { return (extra_ & kOneClockBit) ? nullptr : reinterpret_cast<const Extra*>(extra_); }
  const OneClock* one_clock() const {
    return (extra_ & kOneClockBit) ? reinterpret_cast<const OneClock*>(extra_ & ~kOneClockBit) : nullptr;
  }
  StoredVersion(StoredValuePtr v, const Timestamp& t, uint32_t form) noexcept
      : value(std::move(v)), seconds_(t.seconds), nanos_and_form_(t.nanos | form << 30) {}
  Form form() const { return static_cast<Form>(nanos_and_form_ >> 30); }

  int64_t seconds_;
  uint32_t nanos_and_form_;

 public:
  mutable std::atomic<uint32_t> refs{1};

 private:
  StoredVersionPtr previous_record_;
  uintptr_t extra_ = 0;
};

// `previous_record`, when given and filed under `previous`, is held in place of the id.
StoredVersionPtr make_stored_version(StoredValuePtr value, const Timestamp& timestamp, VersionId write_id,
                                     VersionId previous, const VectorClock& clock,
                                     const StoredVersionPtr& previous_record = nullptr);
// The record with another previous version (a rollback relinks what was written on top of it).
StoredVersionPtr with_previous(const StoredVersion& v, VersionId previous, const StoredVersionPtr& previous_record);
VersionedValue to_versioned(const StoredVersion& v);
// The same with `value` given (the tree the version was written from, or null for a caller that
// reads only the ids), so no tree is read from the text.
VersionedValue to_versioned(const StoredVersion& v, JsonPtr value);
// What to_versioned and history_entry_from_version give, without the version's other fields.
HistoryEntry history_entry_of(const StoredVersion& v);
inline VectorClock clock_of(const StoredVersion& v) { return v.clock(); }

// Records or values by their id (a record's write id, a value's distinction), sharded: an open
// addressing table of the shared objects themselves in each shard, so the id is held once and an
// entry costs a pointer, with no allocation of its own. Same lock rules as quorl::ShardedMap.
template <class T>
class SharedById {
 public:
  SharedById() : shards_(std::make_unique<Shard[]>(kShards)) {}
  SharedById(const SharedById&) = delete;
  SharedById& operator=(const SharedById&) = delete;

  Shared<T> get(const VersionId& id) const {
    const size_t hash = id.hash();
    const Shard& s = shard(hash);
    ReaderLock lock(s.mu);
    return s.get(id, hash);
  }
  // get() when the id's shard can be read at once; none when a writer holds it.
  std::optional<Shared<T>> try_get(const VersionId& id) const {
    const size_t hash = id.hash();
    const Shard& s = shard(hash);
    if (!s.mu.try_lock_shared()) return std::nullopt;
    ReaderLock lock(s.mu, std::adopt_lock);
    return s.get(id, hash);
  }
  // The entry with v's id: the one there already, or v.
  Shared<T> insert(Shared<T> v) {
    const VersionId id = id_of(*v);
    const size_t hash = id.hash();
    Shard& s = shard(hash);
    WriterLock lock(s.mu);
    if (const T* there = s.table.get(id, hash)) return Shared<T>::share(there);
    const T* added = v.release();
    s.table.add(added, hash);
    return Shared<T>::share(added);
  }
  // Files v under its id; false when it replaced an entry of that id.
  bool insert_or_assign(Shared<T> v) {
    const VersionId id = id_of(*v);
    const size_t hash = id.hash();
    Shard& s = shard(hash);
    Shared<T> old;  // the entry replaced, freed after the lock is let go
    WriterLock lock(s.mu);
    if (const T** at = s.table.find(id, hash)) {
      old = Shared<T>(std::exchange(*at, v.release()));
      return false;
    }
    s.table.add(v.release(), hash);
    return true;
  }
  // Replaces the entry of `id` with fn(entry) under its shard's write lock; false when absent.
  // fn must give an entry with the same id.
  template <class F>
  bool update(const VersionId& id, F&& fn) {
    const size_t hash = id.hash();
    Shard& s = shard(hash);
    Shared<T> old;  // the entry replaced, freed after the lock is let go
    WriterLock lock(s.mu);
    const T** at = s.table.find(id, hash);
    if (!at) return false;
    Shared<T> next = fn(Shared<T>::share(*at));
    old = Shared<T>(std::exchange(*at, next.release()));
    return true;
  }
  bool erase(const VersionId& id) {
    const size_t hash = id.hash();
    Shard& s = shard(hash);
    Shared<T> old;  // its count is the table's; freed after the lock is let go
    WriterLock lock(s.mu);
    old = Shared<T>(s.table.erase(id, hash));
    return static_cast<bool>(old);
  }

 private:
  static constexpr size_t kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  static VersionId id_of(const StoredVersion& v) { return v.write_id(); }
  static VersionId id_of(const StoredValue& v) { return v.distinction(); }

  struct Ids {
    using Key = VersionId;
    static size_t hash(const T& v) { return id_of(v).hash(); }
    static bool equal(const T& v, const VersionId& id) { return id_of(v) == id; }
  };
  // Each slot holds one count of its entry. REQUIRES: `mu` held around every use of `table`,
  // exclusively for the changes.
  struct Shard {
    mutable SharedMutex mu;
    ProbeTable<const T, Ids> table GUARDED_BY(mu);

    ~Shard() {
      table.each([](const T* p) { Shared<T> drop(p); });
    }
    Shared<T> get(const VersionId& id, size_t hash) const REQUIRES_SHARED(mu) {
      return Shared<T>::share(table.get(id, hash));
    }
  };

  const Shard& shard(size_t hash) const { return shards_[index(hash)]; }
  Shard& shard(size_t hash) { return shards_[index(hash)]; }
  static size_t index(size_t hash) {
    return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9e3779b97f4a7c15ULL) >> (64 - kShardBits));
  }

  std::unique_ptr<Shard[]> shards_;
};

}  // namespace vessik
