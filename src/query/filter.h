// Filter evaluation over field paths and value order (query/field_path.h). A FilterProgram prepares
// a query's filters once per run: paths split into segments and every regular expression compiled
// once (RE2, errors not logged); a pattern that does not compile makes its test false. Nothing here
// fails or changes its input.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/field_path.h"
#include "query/query.h"

namespace re2 {
class RE2;
}

namespace vessik {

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
