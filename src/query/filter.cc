// Filter evaluation. The prepared tree mirrors the filter tree; the query it was built from must
// outlive it (comparison values are referenced, not copied).
#include "query/filter.h"

#include <re2/re2.h>

namespace vessik {

// Mirrors one Filter: `value` points into it, and `path` stays empty for And, Or and Not.
struct FilterProgram::Node {
  FilterKind kind;
  std::vector<std::string> path;
  const Json* value = nullptr;
  std::unique_ptr<re2::RE2> regex;  // Matches; null or not ok(): matches nothing
  std::vector<Node> children;
};

namespace {

using Node = FilterProgram::Node;

// Arrays match an element equal to the needle; otherwise the needle must be a string, matched as a
// substring of a string or a key of an object. {"b":1} contains "b"; a number contains nothing.
bool contains(const Json& v, const Json& needle) {
  if (v.is_array()) {
    for (const Json& item : v.get_ref<const Json::array_t&>()) {
      if (json_values_equal(item, needle)) return true;
    }
    return false;
  }
  if (!needle.is_string()) return false;
  const auto& text = needle.get_ref<const std::string&>();
  if (v.is_string()) return v.get_ref<const std::string&>().find(text) != std::string::npos;
  if (v.is_object()) return v.get_ref<const Json::object_t&>().contains(text);
  return false;
}

Node prepare(const Filter& filter) {
  // The value pointer is taken for every kind, even those that never read it.
  Node node{filter.kind, {}, &filter.value, nullptr, {}};
  switch (filter.kind) {
    case FilterKind::kAnd:
    case FilterKind::kOr:
    case FilterKind::kNot:
      node.children.reserve(filter.children.size());
      for (const Filter& child : filter.children) node.children.push_back(prepare(child));
      break;
    case FilterKind::kMatches: {
      re2::RE2::Options options;
      options.set_log_errors(false);
      // Compiled once per node; a bad pattern leaves it not ok() rather than failing.
      node.regex = std::make_unique<re2::RE2>(filter.pattern, options);
      [[fallthrough]];
    }
    // Matches falls through to here, so every leaf, regex or not, gets its path split.
    default: node.path = split_field_path(filter.field);
  }
  return node;
}

bool test(const Node& node, const Json& value) {
  switch (node.kind) {
    case FilterKind::kNot:
      // A Not without its inner filter (only a hand-built one) tests nothing: true.
      return node.children.empty() || !test(node.children.front(), value);
    case FilterKind::kAnd:
      for (const Node& child : node.children) {
        if (!test(child, value)) return false;
      }
      return true;
    case FilterKind::kOr:
      for (const Node& child : node.children) {
        if (test(child, value)) return true;
      }
      return false;
    default: break;
  }
  const Json* v = get_field_segments(value, node.path);
  // A missing field matches only Ne: Eq, Exists and every comparison are false.
  if (!v) return node.kind == FilterKind::kNe;
  switch (node.kind) {
    case FilterKind::kEq: return json_values_equal(*v, *node.value);
    case FilterKind::kNe: return !json_values_equal(*v, *node.value);
    // Under the partial order "5" is never greater than 3, since a string and a number are
    // unordered.
    case FilterKind::kGt: return compare_json_values(*v, *node.value) == JsonOrdering::kGreater;
    case FilterKind::kGte: {
      const JsonOrdering o = compare_json_values(*v, *node.value);
      return o == JsonOrdering::kGreater || o == JsonOrdering::kEqual;
    }
    case FilterKind::kLt: return compare_json_values(*v, *node.value) == JsonOrdering::kLess;
    case FilterKind::kLte: {
      const JsonOrdering o = compare_json_values(*v, *node.value);
      return o == JsonOrdering::kLess || o == JsonOrdering::kEqual;
    }
    case FilterKind::kContains: return contains(*v, *node.value);
    // A present null does not count as existing.
    case FilterKind::kExists: return !v->is_null();
    case FilterKind::kMatches:
      return v->is_string() && node.regex && node.regex->ok() &&
             re2::RE2::PartialMatch(v->get_ref<const std::string&>(), *node.regex);
    default: return false;
  }
}

}  // namespace

// One node per top-level filter; matches_all is their conjunction.
FilterProgram::FilterProgram(const std::vector<Filter>& filters) {
  nodes_.reserve(filters.size());
  for (const Filter& f : filters) nodes_.push_back(prepare(f));
}

FilterProgram::~FilterProgram() = default;
FilterProgram::FilterProgram(FilterProgram&&) noexcept = default;
FilterProgram& FilterProgram::operator=(FilterProgram&&) noexcept = default;

bool FilterProgram::matches_all(const Json& value) const {
  for (const Node& node : nodes_) {
    if (!test(node, value)) return false;
  }
  return true;
}

size_t FilterProgram::compiled_patterns() const {
  size_t n = 0;
  // The lambda passes itself to reach regexes nested under And, Or and Not.
  auto count = [&](const auto& self, const Node& node) -> void {
    if (node.regex) ++n;
    for (const Node& child : node.children) self(self, child);
  };
  for (const Node& node : nodes_) count(count, node);
  return n;
}

// Prepares a fresh node on each call, compiling any regex again every time.
bool filter_matches(const Filter& filter, const Json& value) { return test(prepare(filter), value); }

}  // namespace vessik
