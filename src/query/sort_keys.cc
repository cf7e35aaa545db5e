// Sort keys. A projection keeps a path's value under the whole path text, so a sort path can reach
// into a projected row only through a projection path that is exactly its first segment.
#include "query/sort_keys.h"

#include <algorithm>

namespace vessik {

// A null pointer is a path that did not resolve and stays kMissing. A boolean keeps the kind
// kBool, so true and 1 differ in kind and compare as equal.
SortValue SortValue::of(const Json* v) {
  SortValue out;
  if (!v) return out;
  if (v->is_null()) {
    out.kind = kNull;
  } else if (v->is_boolean()) {
    out.kind = kBool;
    out.number = v->get<bool>() ? 1 : 0;
  } else if (v->is_number()) {
    out.kind = kNumber;
    out.number = v->get<double>();
  } else if (v->is_string()) {
    out.kind = kString;
    // The text views the JSON's own string rather than copying it.
    out.text = v->get_ref<const std::string&>();
  } else {
    out.kind = kOther;
  }
  return out;
}

// Missing and null are settled before kinds are looked at. For example, missing against 5 gives
// kGreater, so missing sorts last when ascending, and null against 5 gives kLess.
JsonOrdering compare_sort_values(const SortValue& a, const SortValue& b) {
  if (a.kind == SortValue::kMissing || b.kind == SortValue::kMissing) {
    if (a.kind == b.kind) return JsonOrdering::kEqual;
    return a.kind == SortValue::kMissing ? JsonOrdering::kGreater : JsonOrdering::kLess;
  }
  if (a.kind == SortValue::kNull || b.kind == SortValue::kNull) {
    if (a.kind == b.kind) return JsonOrdering::kEqual;
    return a.kind == SortValue::kNull ? JsonOrdering::kLess : JsonOrdering::kGreater;
  }
  // Values of different kinds, and any pair of arrays or objects, count as equal.
  if (a.kind != b.kind || a.kind == SortValue::kOther) return JsonOrdering::kEqual;
  if (a.kind == SortValue::kString) {
    const int c = a.text.compare(b.text);
    return c < 0 ? JsonOrdering::kLess : c > 0 ? JsonOrdering::kGreater : JsonOrdering::kEqual;
  }
  return a.number < b.number   ? JsonOrdering::kLess
         : b.number < a.number ? JsonOrdering::kGreater
                               : JsonOrdering::kEqual;
}

SortKeys::SortKeys(const std::vector<SortBy>& sort, const std::vector<std::string>& projection) {
  for (const SortBy& s : sort) {
    paths_.push_back(split_field_path(s.field));
    descending_.push_back(s.order == SortOrder::kDesc);
    // The first segment decides visibility: with projection ["a"], the sort path "a.b" stays
    // readable, while "c" reads as missing for every row.
    const std::string& first = paths_.back().front();
    projected_away_.push_back(!projection.empty() &&
                              std::find(projection.begin(), projection.end(), first) == projection.end());
  }
}

void SortKeys::extract(const Json& value, std::vector<SortValue>& out) const {
  for (size_t k = 0; k < paths_.size(); ++k) {
    // A member the projection drops sorts as missing, just as it is absent from the projected
    // record.
    out.push_back(projected_away_[k] ? SortValue{} : SortValue::of(get_field_segments(value, paths_[k])));
  }
}

void SortKeys::extract_projected(const Json& value, std::vector<SortValue>& out) const {
  for (const auto& path : paths_) out.push_back(SortValue::of(get_field_segments(value, path)));
}

bool SortKeys::less(const SortValue* a, const SortValue* b) const {
  for (size_t k = 0; k < paths_.size(); ++k) {
    const JsonOrdering o = compare_sort_values(a[k], b[k]);
    if (o == JsonOrdering::kEqual) continue;
    // Descending flips the answer: 3 against 5 is kLess, so ascending returns true and descending
    // returns false.
    return (o == JsonOrdering::kLess) != descending_[k];
  }
  // When every key is equal the result is not less, so a stable selection keeps the rows in scan
  // order.
  return false;
}

void SortKeys::KindSeen::note(const SortValue* row) {
  // Bit `kind` is set per field; the largest kind, kOther, is bit 5 and fits in a uint8_t.
  for (size_t k = 0; k < masks.size(); ++k) masks[k] |= static_cast<uint8_t>(1u << row[k].kind);
}

void SortKeys::KindSeen::merge(const KindSeen& other) {
  for (size_t k = 0; k < masks.size(); ++k) masks[k] |= other.masks[k];
}

bool SortKeys::consistent(const KindSeen& seen) {
  constexpr uint8_t kOrdered = (1u << SortValue::kBool) | (1u << SortValue::kNumber) | (1u << SortValue::kString);
  for (uint8_t mask : seen.masks) {
    if (mask & (1u << SortValue::kOther)) return false;
    const uint8_t ordered = mask & kOrdered;
    // Missing and null are outside kOrdered, so they never count here. Bool and number bits seen
    // together, for example, leave two bits set and fail the check.
    if (ordered & (ordered - 1)) return false;  // two ordered kinds: "equal" is no longer transitive
  }
  return true;
}

}  // namespace vessik
