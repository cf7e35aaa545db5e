// Field paths and value order. A path step never allocates: segments are views into the path or
// into a prepared segment list.
#include "query/field_path.h"

#include <charconv>

#include "quorl/src/primitives/canonical_json.h"

namespace vessik {

namespace {

// "+"? then one or more decimal digits within u64; anything else is not an index.
bool parse_index(std::string_view segment, uint64_t& out) {
  // The leading '+' is dropped before the digit check, so "+3" is index 3 while "-1" and a lone
  // "+" are rejected.
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return false;
  // Only ASCII digits pass, so spaces or signs left over never reach from_chars.
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), out);
  // A value past u64, for example 25 digits, sets an error code and is rejected.
  return ec == std::errc() && end == segment.data() + segment.size();
}

// Objects take the segment as a key and arrays as an index; any scalar reaches nothing.
const Json* step(const Json& current, std::string_view segment) {
  if (current.is_object()) {
    const auto& object = current.get_ref<const Json::object_t&>();
    auto it = object.find(segment);
    return it == object.end() ? nullptr : &it->second;
  }
  if (current.is_array()) {
    uint64_t index = 0;
    const auto& array = current.get_ref<const Json::array_t&>();
    // An index equal to the length fails: "3" on a three-element array gives null.
    if (!parse_index(segment, index) || index >= array.size()) return nullptr;
    return &array[static_cast<size_t>(index)];
  }
  return nullptr;
}

}  // namespace

// A trailing dot adds an empty last segment: "a." splits into "a" and "".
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

// An empty segment list returns `value` itself.
const Json* get_field_segments(const Json& value, const std::vector<std::string>& segments) {
  const Json* current = &value;
  for (const std::string& segment : segments) {
    current = step(*current, segment);
    if (!current) return nullptr;
  }
  return current;
}

// Walks the path in place with views, reaching the same value as splitting it first and calling
// get_field_segments.
const Json* get_field_path(const Json& value, std::string_view path) {
  const Json* current = &value;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    current = step(*current, segment);
    // Stops at the first step that reaches nothing.
    if (!current || dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

JsonOrdering compare_json_values(const Json& a, const Json& b) {
  // Two nulls are equal; null is less than any other value.
  if (a.is_null()) return b.is_null() ? JsonOrdering::kEqual : JsonOrdering::kLess;
  if (b.is_null()) return JsonOrdering::kGreater;
  auto order = [](const auto& x, const auto& y) {
    if (x < y) return JsonOrdering::kLess;
    if (y < x) return JsonOrdering::kGreater;
    return JsonOrdering::kEqual;
  };
  if (a.is_boolean() && b.is_boolean()) return order(a.get<bool>(), b.get<bool>());
  if (a.is_number() && b.is_number()) {
    // Integers become doubles, so 2^53 and 2^53+1 both round to 9007199254740992 and compare
    // equal.
    const double x = a.get<double>(), y = b.get<double>();
    if (x < y) return JsonOrdering::kLess;
    if (y < x) return JsonOrdering::kGreater;
    // Only NaN reaches this point unequal, and it is unordered against every number.
    return x == y ? JsonOrdering::kEqual : JsonOrdering::kUnordered;
  }
  if (a.is_string() && b.is_string()) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? JsonOrdering::kLess : c > 0 ? JsonOrdering::kGreater : JsonOrdering::kEqual;
  }
  // Mixed kinds, arrays and objects: 1 against "1" is unordered.
  return JsonOrdering::kUnordered;
}

bool json_values_equal(const Json& a, const Json& b) {
  // Scalars inline: the general comparison keeps a work list, an allocation per row tested.
  if (a.is_structured() || b.is_structured()) return quorl::json_equal(a, b);
  // An integer never equals a float here, so 1 against 1.0 is false.
  if (a.is_number_integer() || b.is_number_integer()) {
    if (!a.is_number_integer() || !b.is_number_integer()) return false;
    const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) return a.get<uint64_t>() == b.get<uint64_t>();
    if (!au && !bu) return a.get<int64_t>() == b.get<int64_t>();
    // A negative signed value never equals an unsigned one: -1 against 18446744073709551615 fails
    // the sign test.
    const int64_t s = (au ? b : a).get<int64_t>();
    return s >= 0 && static_cast<uint64_t>(s) == (au ? a : b).get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    // Plain double equality: 0.0 equals -0.0, and NaN is unequal to itself.
    case Json::value_t::number_float: return a.get<double>() == b.get<double>();
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    // Null pairs and any remaining types go to the general comparison.
    default: return quorl::json_equal(a, b);
  }
}

}  // namespace vessik
