/*
 * Pins the exact bytes written by write_json_float, write_json_string and canonical_json, so equal
 * values print identically. Each test runs a table of inputs against expected output, covering
 * float notation, which string bytes are escaped, byte-order sorting of object keys, and very deep
 * nesting. The last tests check what normalize_json changes and which values json_equal treats as
 * equal.
 */
#include "quorl/src/primitives/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorl {
namespace {

// Fixed notation is expected from 1e-5 up to just under 1e16, with ".0" on whole numbers, and
// exponent form outside it with no padding and a "+" on positive exponents: 0.00001 stays fixed
// but 1e-6 becomes "1e-6", and 1e15 prints in full while 1e16 becomes "1e+16". NaN and both
// infinities print as null.
TEST(CanonicalJson, FloatForms) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100.0, "100.0"},
      {1e100, "1e+100"},
      {-1e-300, "-1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_float(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(CanonicalJson, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"a/b", R"("a/b")"},
      {"tab\there", R"("tab\there")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\x0b", R"("\u000b")"},
      {"\x1a", R"("\u001a")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

// Integers print in full range with no ".0" while the float 2.0 keeps it, so the two stay
// distinct; "B" sorts before "a" because uppercase bytes are smaller.
TEST(CanonicalJson, Values) {
  struct Case {
    Json in;
    const char* out;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {Json(static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
      {Json(static_cast<int64_t>(INT64_MIN)), "-9223372036854775808"},
      {Json(-1), "-1"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::parse(R"({"b": [1, 2.0, {"z": null, "a": "x"}], "a": {}, "B": true})"),
       R"({"B":true,"a":{},"b":[1,2.0,{"a":"x","z":null}]})"},
      {Json::parse(R"([[[]], [{}], "s"])"), R"([[[]],[{}],"s"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.in), c.out);
}

// Keys compare as raw bytes: "Z" (0x5A) precedes "a" (0x61), "a" precedes its extension "aa", and
// the UTF-8 key starting with 0xC3 lands after "z" (0x7A).
TEST(CanonicalJson, KeysInByteOrderAndInsertionOrderIrrelevant) {
  Json a = Json::object();
  a["\xc3\xa9"] = 1;
  a["z"] = 2;
  a["Z"] = 3;
  a["aa"] = 4;
  a["a"] = 5;
  Json b = Json::object();
  b["a"] = 5;
  b["aa"] = 4;
  b["Z"] = 3;
  b["z"] = 2;
  b["\xc3\xa9"] = 1;
  EXPECT_EQ(canonical_json(a), "{\"Z\":3,\"a\":5,\"aa\":4,\"z\":2,\"\xc3\xa9\":1}");
  EXPECT_EQ(canonical_json(a), canonical_json(b));
}

TEST(CanonicalJson, DeepNestingDoesNotRecurse) {
  constexpr int kDepth = 100000;
  auto nest = [] {
    Json v = Json::array();
    for (int i = 0; i < kDepth; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  const Json v = nest();
  std::string out = canonical_json(v);
  // The innermost empty array plus kDepth wrappers each add one "[" and one "]", so the size is 2
  // × 100001 = 200002.
  EXPECT_EQ(out.size(), 2u * (kDepth + 1));
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(out.back(), ']');
  EXPECT_TRUE(json_equal(v, nest()));
}

TEST(CanonicalJson, NormalizeMakesNonNegativeIntegersUnsigned) {
  Json v = Json::parse(R"({"a": [0, -3, 5]})");
  v["b"] = static_cast<int64_t>(7);
  v["c"] = std::numeric_limits<double>::infinity();
  // At least the signed 7 and the infinity keep v from counting as normalized; afterwards -3 stays
  // signed, since only non-negative integers become unsigned.
  EXPECT_FALSE(is_normalized_json(v));
  normalize_json(v);
  EXPECT_TRUE(is_normalized_json(v));
  EXPECT_TRUE(v["a"][0].is_number_unsigned());
  EXPECT_FALSE(v["a"][1].is_number_unsigned());
  EXPECT_TRUE(v["b"].is_number_unsigned());
  EXPECT_TRUE(v["c"].is_null());
}

// Integers compare by value across signed and unsigned, but an integer never equals a float, so 1
// and 1.0 differ; 0.0 equals -0.0, NaN equals nothing, and array order matters.
TEST(CanonicalJson, Equality) {
  struct Case {
    Json a, b;
    bool equal;
  };
  const Case cases[] = {
      {Json(static_cast<int64_t>(1)), Json(static_cast<uint64_t>(1)), true},
      {Json(static_cast<int64_t>(-1)), Json(static_cast<uint64_t>(UINT64_MAX)), false},
      {Json(1), Json(1.0), false},
      {Json(1.0), Json(1.0), true},
      {Json(0.0), Json(-0.0), true},
      {Json(std::nan("")), Json(std::nan("")), false},
      {Json("1"), Json(1), false},
      {Json(nullptr), Json(false), false},
      {Json::parse(R"({"a":[1,{"b":2}]})"), Json::parse(R"({"a":[1,{"b":2}]})"), true},
      {Json::parse(R"({"a":[1,{"b":2}]})"), Json::parse(R"({"a":[1,{"b":2.0}]})"), false},
      {Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":1})"), false},
      {Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})"), false},
      {Json::parse("[1,2]"), Json::parse("[2,1]"), false},
      {Json::parse("[]"), Json::parse("{}"), false},
  };
  for (const auto& c : cases) {
    // Both argument orders are checked so the comparison must be symmetric.
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace quorl
