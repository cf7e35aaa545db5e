// The canonical compact JSON text: the exact bytes that are folded into a value's distinction,
// stored in value files and checksummed. No whitespace, object members in byte order of their
// keys, fixed string escapes, shortest round-trip float digits in two fixed forms.
// Nothing here throws or recurses: nesting depth is bounded only by memory.
#pragma once

#include <string>
#include <string_view>

#include "quorl/src/primitives/json.h"

namespace quorl {

// Appends the canonical text of `v` to `out`.
void write_canonical_json(const Json& v, std::string& out);
std::string canonical_json(const Json& v);

// Appends `s` as a JSON string: quote and backslash escaped, \b \t \n \f \r, other bytes below
// 0x20 as \u00xx (lowercase hex); every other byte unchanged.
void write_json_string(std::string_view s, std::string& out);

// Appends a float: "1.0", "0.5", "0.00001", "1000000000000000.0" while the exponent of the first
// significant digit is in [-5, 15], else "1e+16", "1.5e-7"; "-0.0"; non-finite as "null".
void write_json_float(double d, std::string& out);

void write_json_u64(uint64_t v, std::string& out);
void write_json_i64(int64_t v, std::string& out);

// Restores the value invariants in place: non-negative integers become number_unsigned,
// non-finite floats become null.
void normalize_json(Json& v);
Json normalize_json(Json&& v);
// True when the invariants above hold everywhere in `v`.
bool is_normalized_json(const Json& v);

// Equality of JSON values as this system defines it: numbers must be of the same kind (1 and 1.0
// differ), except that the signed and unsigned forms of one non-negative integer are equal;
// objects compare member-wise; NaN never equals itself.
bool json_equal(const Json& a, const Json& b);

}  // namespace quorl
