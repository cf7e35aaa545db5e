// StoredValue's text form and the conversions between StoredVersion and VersionedValue.
#include "storage/stored_version.h"

#include <cstring>
#include <new>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/json_reader.h"

namespace vessik {
namespace {

// True when the reader takes `text` back: every canonical text does, except nesting beyond the
// reader's bound and strings that are not UTF-8.
bool reads_back(std::string_view text) {
  quorl::JsonReader reader(text);
  return reader.skip_value() && reader.finish();
}

const VectorClock kEmptyClock;

}  // namespace

StoredValue::StoredValue(VersionId distinction, uint32_t size, const JsonPtr& value)
    : size_(size), distinction_(std::move(distinction)) {
  if (size_ == 0) pinned_ = std::make_unique<const JsonPtr>(value);
}

StoredValuePtr StoredValue::make(VersionId distinction, const JsonPtr& value, std::string_view given) {
  std::string written;
  if (given.empty()) written = quorl::canonical_json(*value);
  std::string_view text = given.empty() ? std::string_view(written) : given;
  // A canonical text is never empty, so size 0 can mark a pinned tree.
  if (text.size() > UINT32_MAX || !reads_back(text)) text = {};
  void* memory = ::operator new(sizeof(StoredValue) + text.size());
  auto* v = new (memory) StoredValue(std::move(distinction), static_cast<uint32_t>(text.size()), value);
  if (!text.empty()) std::memcpy(static_cast<char*>(memory) + sizeof(StoredValue), text.data(), text.size());
  return StoredValuePtr(v);
}

void StoredValue::destroy(const StoredValue* v) {
  v->~StoredValue();
  ::operator delete(const_cast<StoredValue*>(v));
}

JsonPtr StoredValue::tree() const {
  if (pinned_) return *pinned_;
  auto parsed = quorl::parse_json(text());
  // Only texts that read back are kept as text.
  return std::make_shared<const Json>(parsed ? std::move(*parsed) : Json());
}

Json StoredValue::copy() const {
  if (pinned_) return **pinned_;
  auto parsed = quorl::parse_json(text());
  return parsed ? std::move(*parsed) : Json();
}

bool StoredValue::holds(const Json& value) const {
  const std::string other = quorl::canonical_json(value);
  return pinned_ ? other == quorl::canonical_json(**pinned_) : other == text();
}

StoredVersionPtr make_stored_version(StoredValuePtr value, const Timestamp& timestamp, VersionId write_id,
                                     VersionId previous, const VectorClock& clock) {
  std::unique_ptr<const VectorClock> held;
  if (!clock.clocks.empty()) held = std::make_unique<const VectorClock>(clock);
  return StoredVersionPtr(
      new StoredVersion{std::move(value), timestamp, std::move(write_id), std::move(previous), std::move(held)});
}

StoredVersionPtr with_previous(const StoredVersion& v, VersionId previous) {
  return make_stored_version(v.value, v.timestamp, v.write_id, std::move(previous), clock_of(v));
}

const VectorClock& clock_of(const StoredVersion& v) { return v.clock ? *v.clock : kEmptyClock; }

VersionedValue to_versioned(const StoredVersion& v) {
  std::optional<std::string> previous;
  if (!v.previous.is_absent()) previous = v.previous.text();
  return VersionedValue{v.value->tree(),     v.timestamp, v.write_id.text(), v.value->distinction().text(),
                        std::move(previous), clock_of(v)};
}

HistoryEntry history_entry_of(const StoredVersion& v) {
  return HistoryEntry{v.value->distinction().text(), v.value->copy(), v.timestamp};
}

}  // namespace vessik
