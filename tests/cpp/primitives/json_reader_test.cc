/*
 * Tests the JSON reader through two entry points: parse_json, whose result holds either a Json
 * value or an error, and JsonReader, whose typed read_* calls pull values straight from the text
 * and leave a positioned error on failure. Error text is compared in full, including "line L
 * column C", so each case pins both the message and where it is reported. Later tests drive
 * records, sequences, maps, tuples and enums through callbacks, as record readers use the API.
 */
#include "quorl/src/primitives/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quorl/src/primitives/canonical_json.h"

namespace quorl {
namespace {

// Folds success and failure into one string so each case compares a single expected value.
std::string value_error(std::string_view text) {
  auto r = parse_json(text);
  return r.ok() ? "ok" : r.error().to_string();
}

// Columns count from 1 and mostly point at the refused byte; when input runs out the column is the
// number of bytes read, so empty input reports column 0. Lists nest to 127 levels and the 128th
// opening bracket fails, while a run of "{" fails sooner, at its second byte, because a key must
// be a string.
TEST(JsonReader, SyntaxErrorsWithPositions) {
  struct Case {
    std::string in;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {std::string("[1,2]\0", 6), "trailing characters at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBFnull", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[\n1,\n2 x]", "expected `,` or `]` at line 3 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {std::string(127, '[') + std::string(127, ']'), "ok"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {std::string(100000, '{'), "key must be a string at line 1 column 2"},
      {std::string(100000, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.in), c.error) << c.in;
}

// Strings are scanned eight bytes at a time: every piece that stops or changes the scan, at every
// place in strings of up to three words, read and skipped, inside a list so that bytes follow.
TEST(JsonReader, StringsAtEveryPlaceInAWord) {
  struct Piece {
    std::string raw;      // as it stands in the text
    std::string decoded;  // empty: the string is refused
    const char* error;    // the refusal, positioned by `at_piece`
    bool at_piece;        // at the piece itself, else at the closing quote
  };
  const Piece pieces[] = {
      {"", "", nullptr, false},
      {"\\n", "\n", nullptr, false},
      {"\\u00e9", "\xc3\xa9", nullptr, false},
      {"\xc3\xa9", "\xc3\xa9", nullptr, false},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr, false},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string", true},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string", true},
      {"\xff", "", "invalid unicode code point", false},
      {"\xc3", "", "invalid unicode code point", false},
      {"\xed\xa0\x80", "", "invalid unicode code point", false},
      {"\\x", "", "invalid escape", true},
  };
  // Each piece follows `at` filler letters and is padded with spaces up to `n`, for every split
  // with n from 0 to 24, so it lands at every offset across three 8-byte words.
  for (const Piece& piece : pieces) {
    for (size_t n = 0; n <= 24; ++n) {
      for (size_t at = 0; at <= n; ++at) {
        const std::string body = std::string(at, 'a') + piece.raw + std::string(n - at, ' ');
        const std::string text = "[\"" + body + "\",1]";
        std::string expected = "ok";
        // For raw "\\x" with at = 2 the text is ["aa\x",1]: the backslash sits at column 5 and the
        // error points one past it, at 6. Errors not at the piece point at the closing quote,
        // column body.size() + 3.
        if (piece.error) {
          // Columns count from 1; the string's first byte is the text's third.
          const size_t column = piece.at_piece ? at + 3 + (piece.raw[0] == '\\' ? 1 : 0) : body.size() + 3;
          expected = std::string(piece.error) + " at line 1 column " + std::to_string(column);
        }
        auto read = parse_json(text);
        ASSERT_EQ(read.ok() ? "ok" : read.error().to_string(), expected) << testing::PrintToString(text);
        if (read.ok()) {
          // Element 0 of the list is the decoded string, with the same filler around the decoded
          // piece.
          EXPECT_EQ((*read)[0], std::string(at, 'a') + piece.decoded + std::string(n - at, ' '));
        }
        // Skipping must refuse exactly what parsing refuses, at the same column, so a value
        // skipped unread cannot let a malformed string through.
        JsonReader skipping(text);
        const bool skipped = skipping.skip_value() && skipping.finish();
        EXPECT_EQ(skipped ? "ok" : skipping.error().to_string(), expected) << testing::PrintToString(text);
      }
    }
  }
}

// Non-negative integers within u64 read as unsigned and negatives within i64 as signed; anything
// beyond either, and "-0", becomes a float. Exponents below range round to zero keeping the sign,
// a surrogate pair decodes to one UTF-8 code point, and a repeated key keeps its last value.
TEST(JsonReader, ValueKinds) {
  struct Case {
    const char* in;
    const char* canonical;
    Json::value_t type;
  };
  const Case cases[] = {
      {"18446744073709551615", "18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", "1.8446744073709552e+19", Json::value_t::number_float},
      {"0", "0", Json::value_t::number_unsigned},
      {"-9223372036854775808", "-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", "-9.223372036854776e+18", Json::value_t::number_float},
      {"-0", "-0.0", Json::value_t::number_float},
      {"1.0", "1.0", Json::value_t::number_float},
      {"1E2", "100.0", Json::value_t::number_float},
      {"1e-400", "0.0", Json::value_t::number_float},
      {"-1e-400", "-0.0", Json::value_t::number_float},
      {"\"a\\u0000b\\/\\u00e9\\ud83d\\ude00\"", "\"a\\u0000b/\xc3\xa9\xf0\x9f\x98\x80\"", Json::value_t::string},
      {" {\"b\":1,\"a\":[true,false,null],\"b\":2} ", "{\"a\":[true,false,null],\"b\":2}", Json::value_t::object},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(r->type(), c.type) << c.in;
    EXPECT_EQ(canonical_json(*r), c.canonical) << c.in;
  }
}

// Canonical text must parse and print back byte for byte, covering both float forms, -0.0 and
// escapes.
TEST(JsonReader, CanonicalTextRoundTrips) {
  const char* texts[] = {
      R"({"a":[1,-2,0.5,1e+16,1.5e-7,"x\ty"],"b":{"c":null}})",
      R"([0.1,1.7976931348623157e+308,5e-324,-0.0,0.00001,1000000000000000.0])",
  };
  for (const char* t : texts) {
    auto r = parse_json(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(canonical_json(*r), t);
  }
}

// A two-field record with an optional third, read the way record readers use the API.
struct Pair {
  std::string a, b;
  std::optional<std::string> c;
};
// The plain shape takes only the first two names; the noted shape takes all three, and its mask
// 0b100 sets bit 2, letting the third field, "note", be absent from object form.
constexpr std::string_view kPairFields[] = {"namespace", "key", "note"};
constexpr RecordShape kPairShape{"struct FullKey", std::span<const std::string_view>(kPairFields, 2)};
constexpr RecordShape kPairOptShape{"struct Noted", kPairFields, 0b100};

// read_record hands the callback each field's index in the shape's name list, whatever order
// object keys arrive in, so the switch maps indexes to members.
std::string record_error(std::string_view text, const RecordShape& shape = kPairShape, Pair* out = nullptr) {
  JsonReader r(text);
  Pair p;
  bool ok = r.read_record(shape, [&](size_t i) {
    switch (i) {
      case 0: return r.read_string(p.a);
      case 1: return r.read_string(p.b);
      default: return r.read_optional_string(p.c);
    }
  });
  // finish runs only after a successful record, so the first error is the one reported, and it
  // refuses any text after the value.
  ok = ok && r.finish();
  // The record is copied out even on failure; callers read it only for successful cases.
  if (out) *out = p;
  return ok ? "ok" : r.error().to_string();
}

// A record reads either as a list by position or as an object by name, skipping unknown keys with
// their values. In {"namespace":"a"} the missing `key` is reported at the closing brace, column
// 17, and a repeated "key" at column 32, the closing quote of its second copy.
TEST(JsonReader, RecordErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {R"(["ns","k"])", "ok"},
      {R"({"key":"k","namespace":"ns"})", "ok"},
      {R"( { "namespace" : "ns" , "x" : [1,{"y":null}], "key" : "k" } )", "ok"},
      {R"(["ns"])", "invalid length 1, expected struct FullKey with 2 elements at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct FullKey with 2 elements at line 1 column 2"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"("abc")", "invalid type: string \"abc\", expected struct FullKey at line 1 column 5"},
      {R"("a\"b")", "invalid type: string \"a\\\"b\", expected struct FullKey at line 1 column 6"},
      {R"(5)", "invalid type: integer `5`, expected struct FullKey at line 1 column 1"},
      {R"(-1.5)", "invalid type: floating point `-1.5`, expected struct FullKey at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct FullKey at line 1 column 4"},
      {R"(true)", "invalid type: boolean `true`, expected struct FullKey at line 1 column 4"},
      {R"({"namespace":"a"})", "missing field `key` at line 1 column 17"},
      {R"({})", "missing field `namespace` at line 1 column 2"},
      {R"({"namespace":"a","key":"b","key":"c"})", "duplicate field `key` at line 1 column 32"},
      {R"({"namespace":1,"key":"b"})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"namespace":["x"],"key":"b"})", "invalid type: sequence, expected a string at line 1 column 13"},
      {R"({"namespace":"a","key":"b"}x)", "trailing characters at line 1 column 28"},
      {R"({"namespace":"a","key":"b",})", "trailing comma at line 1 column 28"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"namespace":"a","key")", "EOF while parsing an object at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_error(c.in), c.error) << c.in;
}

// In object form the optional field may be absent or null, both giving nullopt; list form still
// needs all three elements, though the third may be null.
TEST(JsonReader, OptionalFieldsMayBeMissingOrNull) {
  struct Case {
    const char* in;
    std::optional<std::string> c;
    const char* error;
  };
  const Case cases[] = {
      {R"({"namespace":"a","key":"b"})", std::nullopt, "ok"},
      {R"({"namespace":"a","key":"b","note":null})", std::nullopt, "ok"},
      {R"({"note":"n","namespace":"a","key":"b"})", "n", "ok"},
      {R"(["a","b",null])", std::nullopt, "ok"},
      {R"(["a","b"])", std::nullopt, "invalid length 2, expected struct Noted with 3 elements at line 1 column 9"},
      {R"({"namespace":"a","key":"b","note":nul})", std::nullopt, "expected ident at line 1 column 38"},
  };
  for (const auto& c : cases) {
    Pair p;
    EXPECT_EQ(record_error(c.in, kPairOptShape, &p), c.error) << c.in;
    if (std::string(c.error) == "ok") {
      EXPECT_EQ(p.c, c.c) << c.in;
    }
  }
}

// read_u64 accepts only non-negative integers: negatives are invalid values, while floats,
// including integral ones like 1e20 and integers too big for u64, are invalid types. The narrower
// readers reject 2^32 for u32 and 2^63 for i64.
TEST(JsonReader, Numbers) {
  struct Case {
    const char* in;
    const char* u64_error;
  };
  const Case cases[] = {
      {"0", "ok"},
      {"18446744073709551615", "ok"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e20", "invalid type: floating point `1e20`, expected u64 at line 1 column 4"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"\"7\"", "invalid type: string \"7\", expected u64 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.in);
    uint64_t v;
    EXPECT_EQ(r.read_u64(v) ? std::string("ok") : r.error().to_string(), c.u64_error) << c.in;
  }
  JsonReader r32("4294967296");
  uint32_t v32;
  EXPECT_FALSE(r32.read_u32(v32));
  EXPECT_EQ(r32.error().to_string(), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  JsonReader ri("9223372036854775808");
  int64_t vi;
  EXPECT_FALSE(ri.read_i64(vi));
  EXPECT_EQ(ri.error().to_string(), "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
}

TEST(JsonReader, TimestampsSeqsMapsTuplesEnums) {
  {
    JsonReader r(R"(["2024-05-01T14:30:45+02:00","2024-13-01T00:00:00Z"])");
    std::vector<Timestamp> ts;
    // read_seq stops at the first failing element, yet ts[0] is already filled: the +02:00 offset
    // is subtracted, so 14:30:45 becomes 12:30:45 UTC, 1714521600 for that midnight plus 45045
    // seconds. Month 13 is refused at the second string's closing quote, column 51.
    EXPECT_FALSE(r.read_seq([&] { return r.read_timestamp(ts.emplace_back()); }));
    EXPECT_EQ(ts[0], (Timestamp{1714566645, 0}));
    EXPECT_EQ(r.error().to_string(), "input is out of range at line 1 column 51");
  }
  {
    JsonReader r(R"({"a":1,"b":2,"a":3})");
    std::map<std::string, uint64_t> m;
    // The callback runs once per key, duplicates included, so "a" is written twice and ends as 3.
    EXPECT_TRUE(r.read_map([&](std::string&& k) { return r.read_u64(m[k]); }));
    EXPECT_EQ(m, (std::map<std::string, uint64_t>{{"a", 3}, {"b", 2}}));
  }
  {
    JsonReader r(R"([["a",1]])");
    EXPECT_FALSE(r.read_seq([&] {
      std::string s;
      uint64_t u, extra;
      return r.read_tuple(
          3, [&](size_t i) { return i == 0 ? r.read_string(s) : r.read_u64(i == 1 ? u : extra); }, "a tuple of size 3");
    }));
    // A two-element list fails against a tuple of three at its closing bracket, column 8, and the
    // sequence fails with it.
    EXPECT_EQ(r.error().to_string(), "invalid length 2, expected a tuple of size 3 at line 1 column 8");
  }
  constexpr std::string_view kNames[] = {"Ping", "Pong", "Error"};
  struct Case {
    const char* in;
    const char* result;
  };
  // A bare string names a unit variant and the callback gets content false; a one-key object names
  // a variant whose content the callback reads. The index is the name's place in kNames, so "Pong"
  // gives 1; unknown names, a second key and non-string, non-object values are refused.
  const Case cases[] = {
      {R"({"Pong":7})", "1:7"},
      {R"("Ping")", "0:unit"},
      {R"({"Nope":7})", "unknown variant `Nope`, expected one of `Ping`, `Pong`, `Error` at line 1 column 7"},
      {R"({"Ping":1,"Pong":2})", "expected value at line 1 column 9"},
      {R"({"Ping":1)", "EOF while parsing an object at line 1 column 9"},
      {R"(3)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.in);
    std::string got;
    const bool ok = r.read_enum(kNames, [&](size_t i, bool content) {
      uint64_t v = 0;
      if (content && !r.read_u64(v)) return false;
      got = std::to_string(i) + ":" + (content ? std::to_string(v) : "unit");
      return true;
    });
    EXPECT_EQ(ok ? got : r.error().to_string(), c.result) << c.in;
  }
}

}  // namespace
}  // namespace quorl
