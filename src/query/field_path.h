// Field paths and value order: how a dotted path reaches into a value, the partial order of JSON
// values and JSON equality, shared by selection, sorting and aggregation. Nothing here fails,
// allocates on a lookup or changes its input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/query.h"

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

}  // namespace vessik
