// Filter evaluation: field paths, the partial order of JSON values and JSON equality, shared by
// selection, sorting and aggregation. A FilterProgram prepares a query's filters once per run:
// paths split into segments and every regular expression compiled once (RE2, errors not logged);
// a pattern that does not compile makes its test false. Nothing here fails or changes its input.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/query.h"

namespace re2 {
class RE2;
}

namespace vessik {

enum class JsonOrdering { kLess, kEqual, kGreater, kUnordered };

// The segments of a dotted path, empty ones included ("a..b" is a, "", b; "" is one empty segment).
std::vector<std::string> split_field_path(std::string_view path);

// The value the path reaches inside `value`, or null when it reaches nothing. An object takes a
// segment as a key; an array as an index ("+"? digits, within u64 and the array's length).
const Json* get_field_path(const Json& value, std::string_view path);
const Json* get_field_segments(const Json& value, const std::vector<std::string>& segments);

// Null below everything; booleans, numbers (as doubles) and strings (bytewise) among their kind;
// every other pair unordered.
JsonOrdering compare_json_values(const Json& a, const Json& b);

// 1 and 1.0 differ; the signed and unsigned forms of one integer are equal.
bool json_values_equal(const Json& a, const Json& b);

class FilterProgram {
 public:
  explicit FilterProgram(const std::vector<Filter>& filters);
  ~FilterProgram();
  FilterProgram(FilterProgram&&) noexcept;
  FilterProgram& operator=(FilterProgram&&) noexcept;

  // True when every filter matches (an empty list matches everything).
  bool matches_all(const Json& value) const;
  // Regular expressions compiled for this program: one per Matches filter, whatever the rows.
  size_t compiled_patterns() const;

  struct Node;

 private:
  std::vector<Node> nodes_;
};

// One filter, prepared for a single test (tests and callers outside a run).
bool filter_matches(const Filter& filter, const Json& value);

}  // namespace vessik
