// StoredValue's text form and the conversions between StoredVersion and VersionedValue.
#include "storage/stored_version.h"

#include <cassert>
#include <cstring>
#include <new>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/json_reader.h"

namespace vessik {
// The 32-byte digest_ holds the distinction when digest_bytes accepts it. A Rest is allocated only
// when the distinction is not a digest (Rest keeps it, otherwise absent) or when the value is
// pinned (size 0, Rest keeps the tree), so most values carry a null rest_.
StoredValue::StoredValue(const VersionId& distinction, uint32_t size, const JsonPtr& value) : size_(size) {
  const bool digest = distinction.digest_bytes(digest_);
  if (!digest || size_ == 0) {
    rest_ =
        std::make_unique<const Rest>(Rest{digest ? VersionId::absent() : distinction, size_ == 0 ? value : JsonPtr()});
  }
}

// A text counts as readable only if its size fits the 32-bit size_ field and the reader skips
// exactly one whole value with nothing left over.
bool StoredValue::reads_back(std::string_view text) {
  quorl::JsonReader reader(text);
  return text.size() <= UINT32_MAX && reader.skip_value() && reader.finish();
}

// One raw allocation holds the object followed by the text, which text() reads at this + 1. A null
// tree is passed because a nonzero size never reads pinned.
StoredValuePtr StoredValue::from_text(const VersionId& distinction, std::string_view text) {
  assert(!text.empty() && text.size() <= UINT32_MAX);
  void* memory = ::operator new(sizeof(StoredValue) + text.size());
  auto* v = new (memory) StoredValue(distinction, static_cast<uint32_t>(text.size()), nullptr);
  std::memcpy(static_cast<char*>(memory) + sizeof(StoredValue), text.data(), text.size());
  return StoredValuePtr(v);
}

// The canonical text is written only when the caller gives none. A text that reads back is kept as
// text; otherwise the object alone is allocated with size 0 and the tree pinned in Rest.
StoredValuePtr StoredValue::make(VersionId distinction, const JsonPtr& value, std::string_view given) {
  std::string written;
  if (given.empty()) written = quorl::canonical_json(*value);
  std::string_view text = given.empty() ? std::string_view(written) : given;
  // A canonical text is never empty, so size 0 can mark a pinned tree.
  if (reads_back(text)) return from_text(distinction, text);
  void* memory = ::operator new(sizeof(StoredValue));
  return StoredValuePtr(new (memory) StoredValue(distinction, 0, value));
}

// Both make paths place the object in raw operator new memory, so it is destroyed explicitly and
// that memory freed with operator delete.
void StoredValue::destroy(const StoredValue* v) {
  v->~StoredValue();
  ::operator delete(const_cast<StoredValue*>(v));
}

// A pinned value shares its tree; a text value is parsed afresh on every call.
JsonPtr StoredValue::tree() const {
  if (size_ == 0) return rest_->pinned;
  auto parsed = quorl::parse_json(text());
  // Only texts that read back are kept as text.
  return std::make_shared<const Json>(parsed ? std::move(*parsed) : Json());
}

Json StoredValue::copy() const {
  if (size_ == 0) return *rest_->pinned;
  auto parsed = quorl::parse_json(text());
  return parsed ? std::move(*parsed) : Json();
}

// Both sides are compared as canonical text, so a pinned value is written out again for each
// comparison.
bool StoredValue::holds(const Json& value) const {
  const std::string other = quorl::canonical_json(value);
  return size_ == 0 ? other == quorl::canonical_json(*rest_->pinned) : other == text();
}

// Derived ids are rebuilt from the value's distinction and the timestamp's write-id nanoseconds;
// the merge flag selects the merge form.
VersionId StoredVersion::write_id() const {
  if (form() == kGiven) return extra()->write_id;
  return VersionId::timed(value->distinction(), write_id_nanos(timestamp()), form() == kDerivedMerge);
}

// The linked record's id comes first, then an Extra's id; a OneClock or no side allocation means
// absent.
VersionId StoredVersion::previous() const {
  if (previous_record_) return previous_record_->write_id();
  const Extra* extra_fields = extra();
  return extra_fields ? extra_fields->previous : VersionId::absent();
}

// A OneClock becomes a one-entry clock of its name and counter.
VectorClock StoredVersion::clock() const {
  if (const OneClock* one = one_clock()) return VectorClock{{{std::string(one->name()), one->counter}}};
  const Extra* extra_fields = extra();
  return extra_fields ? extra_fields->clock : VectorClock{};
}

// A OneClock was placed in raw memory, so it is freed raw; deleting a null extra() is harmless.
StoredVersion::~StoredVersion() {
  if (const OneClock* one = one_clock()) {
    ::operator delete(const_cast<OneClock*>(one));
  } else {
    delete extra();
  }
}

// previous_record_ is released before the delete so the Shared destructor does not recurse down
// the chain. The loop drops that count itself and continues only when it was the last holder:
// three records held only by each other free in three turns.
void StoredVersion::destroy(const StoredVersion* v) {
  while (v) {
    const StoredVersion* next = const_cast<StoredVersion*>(v)->previous_record_.release();
    delete v;
    v = next && next->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 ? next : nullptr;
  }
}

// The form is derived when the given id equals one rebuilt from the value's distinction and time,
// with or without the merge flag; otherwise it is given.
StoredVersionPtr make_stored_version(StoredValuePtr value, const Timestamp& timestamp, VersionId write_id,
                                     VersionId previous, const VectorClock& clock,
                                     const StoredVersionPtr& previous_record) {
  using V = StoredVersion;
  const int64_t nanos = write_id_nanos(timestamp);
  V::Form form = V::kGiven;
  if (write_id == VersionId::timed(value->distinction(), nanos, false)) {
    form = V::kDerived;
  } else if (write_id == VersionId::timed(value->distinction(), nanos, true)) {
    form = V::kDerivedMerge;
  }
  // The record replaces the previous id only when it really carries that id.
  const bool linked = previous_record && !previous.is_absent() && previous_record->write_id() == previous;
  auto* v = new StoredVersion(std::move(value), timestamp, form);
  StoredVersionPtr out(v);
  if (linked) v->previous_record_ = previous_record;
  // A OneClock is enough only when no id needs holding, the clock has exactly one entry and the
  // name's length fits a byte. The low bit tags it, which operator new's alignment leaves free.
  const bool ids = form == V::kGiven || (!linked && !previous.is_absent());
  if (!ids && clock.clocks.size() == 1 && clock.clocks.begin()->first.size() <= UINT8_MAX) {
    const auto& [name, counter] = *clock.clocks.begin();
    void* memory = ::operator new(sizeof(V::OneClock) + name.size());
    auto* one = new (memory) V::OneClock{counter, static_cast<uint8_t>(name.size())};
    std::memcpy(static_cast<char*>(memory) + sizeof(V::OneClock), name.data(), name.size());
    v->extra_ = reinterpret_cast<uintptr_t>(one) | V::kOneClockBit;
  } else if (ids || !clock.clocks.empty()) {
    auto* extra = new V::Extra{form == V::kGiven ? std::move(write_id) : VersionId(),
                               linked ? VersionId::absent() : std::move(previous), clock};
    v->extra_ = reinterpret_cast<uintptr_t>(extra);
  }
  return out;
}

StoredVersionPtr with_previous(const StoredVersion& v, VersionId previous, const StoredVersionPtr& previous_record) {
  return make_stored_version(v.value, v.timestamp(), v.write_id(), std::move(previous), v.clock(), previous_record);
}

VersionedValue to_versioned(const StoredVersion& v) { return to_versioned(v, v.value->tree()); }

VersionedValue to_versioned(const StoredVersion& v, JsonPtr value) {
  std::optional<std::string> previous;
  const VersionId previous_id = v.previous();
  if (!previous_id.is_absent()) previous = previous_id.text();
  return VersionedValue{std::move(value),    v.timestamp(), v.write_id().text(), v.value->distinction().text(),
                        std::move(previous), v.clock()};
}

HistoryEntry history_entry_of(const StoredVersion& v) {
  return HistoryEntry{v.value->distinction().text(), v.value->copy(), v.timestamp()};
}

}  // namespace vessik
