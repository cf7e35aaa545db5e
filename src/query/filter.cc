// Filter evaluation. The prepared tree mirrors the filter tree; the query it was built from must
// outlive it (comparison values are referenced, not copied).
#include "query/filter.h"

#include <charconv>

#include <re2/re2.h>

#include "quorl/src/primitives/canonical_json.h"

namespace vessik {

struct FilterProgram::Node {
  FilterKind kind;
  std::vector<std::string> path;
  const Json* value = nullptr;
  std::unique_ptr<re2::RE2> regex;  // Matches; null or not ok(): matches nothing
  std::vector<Node> children;
};

namespace {

using Node = FilterProgram::Node;

// "+"? then one or more decimal digits within u64; anything else is not an index.
bool parse_index(std::string_view segment, uint64_t& out) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return false;
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), out);
  return ec == std::errc() && end == segment.data() + segment.size();
}

const Json* step(const Json& current, std::string_view segment) {
  if (current.is_object()) {
    const auto& object = current.get_ref<const Json::object_t&>();
    auto it = object.find(segment);
    return it == object.end() ? nullptr : &it->second;
  }
  if (current.is_array()) {
    uint64_t index = 0;
    const auto& array = current.get_ref<const Json::array_t&>();
    if (!parse_index(segment, index) || index >= array.size()) return nullptr;
    return &array[static_cast<size_t>(index)];
  }
  return nullptr;
}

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
      node.regex = std::make_unique<re2::RE2>(filter.pattern, options);
      [[fallthrough]];
    }
    default:
      node.path = split_field_path(filter.field);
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
    default:
      break;
  }
  const Json* v = get_field_segments(value, node.path);
  if (!v) return node.kind == FilterKind::kNe;
  switch (node.kind) {
    case FilterKind::kEq:
      return json_values_equal(*v, *node.value);
    case FilterKind::kNe:
      return !json_values_equal(*v, *node.value);
    case FilterKind::kGt:
      return compare_json_values(*v, *node.value) == JsonOrdering::kGreater;
    case FilterKind::kGte: {
      const JsonOrdering o = compare_json_values(*v, *node.value);
      return o == JsonOrdering::kGreater || o == JsonOrdering::kEqual;
    }
    case FilterKind::kLt:
      return compare_json_values(*v, *node.value) == JsonOrdering::kLess;
    case FilterKind::kLte: {
      const JsonOrdering o = compare_json_values(*v, *node.value);
      return o == JsonOrdering::kLess || o == JsonOrdering::kEqual;
    }
    case FilterKind::kContains:
      return contains(*v, *node.value);
    case FilterKind::kExists:
      return !v->is_null();
    case FilterKind::kMatches:
      return v->is_string() && node.regex && node.regex->ok() &&
             re2::RE2::PartialMatch(v->get_ref<const std::string&>(), *node.regex);
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> split_field_path(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segments.emplace_back(path.substr(start));
      return segments;
    }
    segments.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

const Json* get_field_segments(const Json& value, const std::vector<std::string>& segments) {
  const Json* current = &value;
  for (const std::string& segment : segments) {
    current = step(*current, segment);
    if (!current) return nullptr;
  }
  return current;
}

const Json* get_field_path(const Json& value, std::string_view path) {
  const Json* current = &value;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    current = step(*current, segment);
    if (!current || dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

JsonOrdering compare_json_values(const Json& a, const Json& b) {
  if (a.is_null()) return b.is_null() ? JsonOrdering::kEqual : JsonOrdering::kLess;
  if (b.is_null()) return JsonOrdering::kGreater;
  auto order = [](const auto& x, const auto& y) {
    if (x < y) return JsonOrdering::kLess;
    if (y < x) return JsonOrdering::kGreater;
    return JsonOrdering::kEqual;
  };
  if (a.is_boolean() && b.is_boolean()) return order(a.get<bool>(), b.get<bool>());
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    if (x < y) return JsonOrdering::kLess;
    if (y < x) return JsonOrdering::kGreater;
    return x == y ? JsonOrdering::kEqual : JsonOrdering::kUnordered;
  }
  if (a.is_string() && b.is_string()) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? JsonOrdering::kLess : c > 0 ? JsonOrdering::kGreater : JsonOrdering::kEqual;
  }
  return JsonOrdering::kUnordered;
}

bool json_values_equal(const Json& a, const Json& b) {
  // Scalars inline: the general comparison keeps a work list, an allocation per row tested.
  if (a.is_structured() || b.is_structured()) return quorl::json_equal(a, b);
  if (a.is_number_integer() || b.is_number_integer()) {
    if (!a.is_number_integer() || !b.is_number_integer()) return false;
    const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) return a.get<uint64_t>() == b.get<uint64_t>();
    if (!au && !bu) return a.get<int64_t>() == b.get<int64_t>();
    const int64_t s = (au ? b : a).get<int64_t>();
    return s >= 0 && static_cast<uint64_t>(s) == (au ? a : b).get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    default:
      return quorl::json_equal(a, b);
  }
}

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
  auto count = [&](const auto& self, const Node& node) -> void {
    if (node.regex) ++n;
    for (const Node& child : node.children) self(self, child);
  };
  for (const Node& node : nodes_) count(count, node);
  return n;
}

bool filter_matches(const Filter& filter, const Json& value) { return test(prepare(filter), value); }

}  // namespace vessik
