// Sort keys of a query: each row's sort field values taken out of its JSON once, then compared as
// flat values. The order is the query's: null below every value, missing after every present value
// (ascending), values of different kinds, arrays and objects counted as equal.
// A SortValue's text points into the JSON it came from, which must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/field_path.h"
#include "query/query.h"

namespace vessik {

struct SortValue {
  enum Kind : uint8_t { kMissing, kNull, kBool, kNumber, kString, kOther } kind = kMissing;
  double number = 0;  // kBool: 0 or 1
  std::string_view text;

  static SortValue of(const Json* v);
};

// The order of one sort field's values: unordered pairs as equal.
JsonOrdering compare_sort_values(const SortValue& a, const SortValue& b);

class SortKeys {
 public:
  // With a projection, a row is sorted by its projected value; the keys are read from the stored
  // value as that projection would present them, so no projected object is built to sort.
  SortKeys(const std::vector<SortBy>& sort, const std::vector<std::string>& projection);

  size_t width() const { return paths_.size(); }
  // Appends the row's width() values, read from the stored value (or any part of it that holds the
  // top-level members the sort fields start with).
  void extract(const Json& value, std::vector<SortValue>& out) const;
  // Reads the values from a record's value as it stands (already projected).
  void extract_projected(const Json& value, std::vector<SortValue>& out) const;
  // True when a's keys come strictly before b's.
  bool less(const SortValue* a, const SortValue* b) const;

  // Over every row seen, the kinds each field held, so that `consistent` can tell whether the
  // order is a strict weak order (then any correct stable selection agrees with the full sort).
  struct KindSeen {
    std::vector<uint8_t> masks;
    void note(const SortValue* row);
    void merge(const KindSeen& other);
  };
  KindSeen kinds() const { return KindSeen{std::vector<uint8_t>(width(), 0)}; }
  // Per field, present values all of one ordered kind (booleans, numbers or strings) besides null.
  static bool consistent(const KindSeen& seen);

 private:
  std::vector<std::vector<std::string>> paths_;
  std::vector<bool> descending_;
  std::vector<bool> projected_away_;  // the projection drops the member the path starts with
};

}  // namespace vessik
