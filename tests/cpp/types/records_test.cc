/*
 * Tests the record types: how vector clocks compare and merge, the debug text of a full key, how
 * history entries are built from versions, and how versions and tombstones are written to and read
 * from JSON. The reader cases cover the object form and the positional array form of each record,
 * unknown and duplicate fields, and the exact error text with line and column. Writers append into
 * a caller's string, and readers are checked with `finish()` so trailing input counts as a
 * failure.
 */
#include "types/records.h"

#include <gtest/gtest.h>

#include "quorl/src/primitives/canonical_json.h"

namespace vessik {
namespace {

// Builds a clock from a map so each table row stays short.
VectorClock clock(std::map<std::string, uint64_t> m) { return VectorClock{std::move(m)}; }

// An absent entry counts as zero, so {"a":0} equals the empty clock. Clocks with different nonzero
// keys are concurrent, and `UINT64_MAX` against 1 compares as greater.
TEST(VectorClock, Compare) {
  struct Case {
    VectorClock a, b;
    ClockOrdering expected;
  };
  const Case cases[] = {
      {clock({}), clock({}), ClockOrdering::kEqual},
      {clock({{"a", 0}}), clock({}), ClockOrdering::kEqual},
      {clock({{"a", 1}}), clock({}), ClockOrdering::kGreater},
      {clock({}), clock({{"a", 1}}), ClockOrdering::kLess},
      {clock({{"a", 1}, {"b", 0}}), clock({{"a", 0}, {"b", 1}}), ClockOrdering::kConcurrent},
      {clock({{"a", 2}, {"b", 1}}), clock({{"a", 1}, {"b", 1}}), ClockOrdering::kGreater},
      {clock({{"a", 1}}), clock({{"b", 1}}), ClockOrdering::kConcurrent},
      {clock({{"z", UINT64_MAX}}), clock({{"z", 1}}), ClockOrdering::kGreater},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_clocks(c.a, c.b), c.expected);
}

// A merge keeps the larger count for each key and adds keys present only in `other`, even at zero.
// `increment` starts an absent key from zero, so the first call gives 1.
TEST(VectorClock, MergeAndIncrement) {
  struct Case {
    VectorClock into, other, expected;
  };
  const Case cases[] = {
      {clock({}), clock({{"b", 0}}), clock({{"b", 0}})},
      {clock({{"a", 5}, {"c", 2}}), clock({{"a", 1}}), clock({{"a", 5}, {"c", 2}})},
      {clock({{"a", 5}}), clock({{"a", 7}}), clock({{"a", 7}})},
  };
  // Each case is copied out of the const table so that `merge` can change `into`.
  for (auto c : cases) {
    c.into.merge(c.other);
    EXPECT_EQ(c.into, c.expected);
  }
  VectorClock v;
  v.increment("n");
  EXPECT_EQ(v.clocks.at("n"), 1u);
  v.increment("n");
  EXPECT_EQ(v.clocks.at("n"), 2u);
}

TEST(FullKey, DebugText) {
  struct Case {
    FullKey k;
    const char* expected;
  };
  const Case cases[] = {
      {{"users", "alice"}, R"(FullKey { namespace: "users", key: "alice" })"},
      {{"a\"b", "c\\d"}, R"(FullKey { namespace: "a\"b", key: "c\\d" })"},
      {{"t\tr\rn\n", std::string("z\0", 2)}, R"(FullKey { namespace: "t\tr\rn\n", key: "z\0" })"},
      {{"\x01\x7f", "caf\xc3\xa9 '\xc2\x85"},
       "FullKey { namespace: \"\\u{1}\\u{7f}\", key: \"caf\xc3\xa9 '\\u{85}\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(fullkey_debug(c.k), c.expected);
}

// Each entry's `version_id` comes from the version's `distinction_id` ("d"), not its write id.
// Changing the entry's value leaves the shared source value unchanged.
TEST(HistoryEntry, CopiesDistinctionAndDeepCopiesValue) {
  auto shared = std::make_shared<Json>(Json::parse(R"({"a":[1]})"));
  VersionedValue v{shared, {5, 0}, "d_5", "d", std::nullopt, {}};
  VersionedValue w{std::make_shared<Json>(*shared), {6, 0}, "d_6", "d", "d_5", {}};
  auto entries = to_history_entries({v, w});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].version_id, "d");
  EXPECT_EQ(entries[0].version_id, entries[1].version_id);
  EXPECT_EQ(entries[1].timestamp, (Timestamp{6, 0}));
  entries[0].value["a"].push_back(2);
  EXPECT_EQ(quorl::canonical_json(*shared), R"({"a":[1]})");
}

// The nanosecond part must show up as a fraction in the written timestamp. The clock includes a
// zero entry, which is still written.
VersionedValue sample_version() {
  return {std::make_shared<Json>(Json::parse(R"({"z":[1,2.5,"x/y"],"a":null})")),
          {1714566645, 120'500'000},
          "abc_1714566645120500000",
          "abc",
          std::nullopt,
          clock({{"n1", 3}, {"n2", 0}})};
}

// Fields come out in declaration order, the value's keys come out sorted, and an empty
// `previous_version` is written as null. A timestamp with zero nanoseconds has no fractional part.
TEST(RecordJson, WritesDeclarationOrder) {
  std::string out;
  quorl::RecordWriter w(out);
  serialize_versioned_value(w, sample_version());
  EXPECT_EQ(out, R"({"value":{"a":null,"z":[1,2.5,"x/y"]},"timestamp":"2024-05-01T12:30:45.120500Z",)"
                 R"("write_id":"abc_1714566645120500000","distinction_id":"abc","previous_version":null,)"
                 R"("vector_clock":{"clocks":{"n1":3,"n2":0}}})");
  // The writer holds `out` by reference, so clearing the string starts the next record afresh.
  out.clear();
  serialize_tombstone(w, {{"ns", "k\"q"}, {0, 0}, {}, "peer"});
  EXPECT_EQ(out, R"({"key":{"namespace":"ns","key":"k\"q"},"deleted_at":"1970-01-01T00:00:00Z",)"
                 R"("vector_clock":{"clocks":{}},"deleted_by":"peer"})");
}

TEST(RecordJson, RoundTrips) {
  VersionedValue v = sample_version();
  v.previous_version = "prev";
  std::string text;
  quorl::RecordWriter w(text);
  w.begin_array();
  serialize_versioned_value(w, v);
  serialize_versioned_value(w, sample_version());
  w.end_array();
  quorl::JsonReader r(text);
  auto list = collect_versioned_value_list(r);
  ASSERT_TRUE(list.ok()) << list.error().display();
  // `finish()` confirms that the reader used all of the input.
  ASSERT_TRUE(r.finish());
  ASSERT_EQ(list->size(), 2u);
  const VersionedValue& back = (*list)[0];
  EXPECT_TRUE(quorl::json_equal(*back.value, *v.value));
  // A use count of 1 shows the value was built fresh for this record and shares nothing with `v`.
  EXPECT_EQ(back.value.use_count(), 1);
  EXPECT_EQ(back.timestamp, v.timestamp);
  EXPECT_EQ(back.write_id, v.write_id);
  EXPECT_EQ(back.distinction_id, v.distinction_id);
  EXPECT_EQ(back.previous_version, "prev");
  EXPECT_EQ(back.vector_clock, v.vector_clock);
  EXPECT_EQ((*list)[1].previous_version, std::nullopt);

  // A negative second count with a nonzero nanosecond part must survive the round trip.
  Tombstone t{{"ns", "k"}, {-1, 500'000'000}, clock({{"local", 2}}), "me"};
  text.clear();
  w.begin_array();
  serialize_tombstone(w, t);
  w.end_array();
  quorl::JsonReader rt(text);
  auto tombs = collect_tombstone_list(rt);
  ASSERT_TRUE(tombs.ok()) << tombs.error().display();
  ASSERT_EQ(tombs->size(), 1u);
  EXPECT_EQ((*tombs)[0].key, t.key);
  EXPECT_EQ((*tombs)[0].deleted_at, t.deleted_at);
  EXPECT_EQ((*tombs)[0].vector_clock, t.vector_clock);
  EXPECT_EQ((*tombs)[0].deleted_by, "me");
}

TEST(RecordJson, ReadsOtherForms) {
  {
    quorl::JsonReader r(R"(["ns","k"])");
    auto k = deserialize_full_key(r);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, (FullKey{"ns", "k"}));
  }
  {
    // In a clock the last duplicate key wins (a becomes 7), and an unknown field next to "clocks"
    // is skipped.
    quorl::JsonReader r(R"({"clocks":{"a":1,"b":2,"a":7},"other":{}})");
    auto c = deserialize_vector_clock(r);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, clock({{"a", 7}, {"b", 2}}));
  }
  {
    // The outer array form is accepted, but its one element must be the map itself, not another
    // array.
    quorl::JsonReader r(R"([[{"clocks":{}}]])");
    auto c = deserialize_vector_clock(r);
    ASSERT_FALSE(c.ok());
  }
  {
    // The positional array form is read in field order. The +02:00 offset is subtracted, giving
    // the same second count as the sample's 12:30:45 UTC. The clock can also be a one-element
    // array.
    quorl::JsonReader r(R"([null,"2024-05-01T14:30:45+02:00","w","d",null,[{"x":1}]])");
    auto v = deserialize_versioned_value(r);
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_TRUE(v->value->is_null());
    EXPECT_EQ(v->timestamp, (Timestamp{1714566645, 0}));
    EXPECT_EQ(v->vector_clock, clock({{"x", 1}}));
  }
  {
    // In object form the fields may come in any order.
    quorl::JsonReader r(
        R"({"deleted_by":"p","vector_clock":[{}],"deleted_at":"1970-01-01T00:00:00Z","key":["a","b"]})");
    auto t = deserialize_tombstone(r);
    ASSERT_TRUE(t.ok()) << t.error().display();
    EXPECT_EQ(t->key, (FullKey{"a", "b"}));
  }
}

TEST(RecordJson, ReaderErrors) {
  enum Kind { kKey, kClock, kVersion, kTombstone, kVersionList };
  struct Case {
    Kind kind;
    const char* in;
    const char* error;
  };
  const char* kV = R"("timestamp":"2024-01-01T00:00:00Z","distinction_id":"d","vector_clock":{"clocks":{}})";
  // Leaves out only `write_id`. The error is raised at the closing brace, column 96, after all
  // present fields have been read.
  const std::string no_write_id = std::string("{\"value\":1,") + kV + "}";
  const Case cases[] = {
      {kKey, R"(["ns"])", "invalid length 1, expected struct FullKey with 2 elements at line 1 column 6"},
      {kKey, R"(["ns","k","x"])", "trailing characters at line 1 column 11"},
      {kKey, R"({"namespace":"a","key":"b","key":"c"})", "duplicate field `key` at line 1 column 32"},
      {kKey, R"({"namespace":"a","extra":1,"key":"b"})", "ok"},
      {kKey, R"("abc")", "invalid type: string \"abc\", expected struct FullKey at line 1 column 5"},
      {kClock, R"({"clocks":{"a":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {kClock, R"({"clocks":{"a":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {kClock, R"({"clocks":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {kClock, R"([])", "invalid length 0, expected struct VectorClock with 1 element at line 1 column 2"},
      {kClock, R"(7)", "invalid type: integer `7`, expected struct VectorClock at line 1 column 1"},
      {kVersion, no_write_id.c_str(), "missing field `write_id` at line 1 column 96"},
      {kVersion, R"([1,"2024-01-01T00:00:00Z","w","d",null])",
       "invalid length 5, expected struct VersionedValue with 6 elements at line 1 column 39"},
      {kVersion, R"(true)", "invalid type: boolean `true`, expected struct VersionedValue at line 1 column 4"},
      {kVersion, R"([1,"yesterday","w","d",null,{"clocks":{}}])",
       "input contains invalid characters at line 1 column 14"},
      {kVersion, R"([1,5,"w","d",null,{"clocks":{}}])",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 4"},
      {kTombstone, R"(["x"])", "invalid type: string \"x\", expected struct FullKey at line 1 column 4"},
      {kTombstone, R"([["a","b"],"1970-01-01T00:00:00Z",{"clocks":{}}])",
       "invalid length 3, expected struct Tombstone with 4 elements at line 1 column 48"},
      {kVersionList, R"([[1,"2024-01-01T00:00:00Z","w","d",null,{"clocks":{}}],{}])",
       "missing field `value` at line 1 column 57"},
  };
  for (const auto& c : cases) {
    quorl::JsonReader r(c.in);
    std::optional<DatabaseError> err;
    switch (c.kind) {
      case kKey:
        if (auto x = deserialize_full_key(r); !x.ok()) err = x.error();
        break;
      case kClock:
        if (auto x = deserialize_vector_clock(r); !x.ok()) err = x.error();
        break;
      case kVersion:
        if (auto x = deserialize_versioned_value(r); !x.ok()) err = x.error();
        break;
      case kTombstone:
        if (auto x = deserialize_tombstone(r); !x.ok()) err = x.error();
        break;
      case kVersionList:
        if (auto x = collect_versioned_value_list(r); !x.ok()) err = x.error();
        break;
    }
    // Trailing input is checked only when decoding succeeded, so ["ns","k","x"] reports its
    // trailing characters and not a length error.
    if (!err && !r.finish()) err = serialization_error(r.error());
    // "ok" means the whole input must be accepted: an unknown field in a key is ignored, while a
    // duplicate field is an error.
    if (std::string(c.error) == "ok") {
      EXPECT_FALSE(err.has_value()) << c.in << ": " << err->display();
    } else {
      ASSERT_TRUE(err.has_value()) << c.in;
      // Every failure, whatever its cause, has the kind `kSerializationFailed`.
      EXPECT_EQ(err->kind(), DatabaseError::Kind::kSerializationFailed);
      EXPECT_EQ(err->display(), std::string("Serialization error: ") + c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace vessik
