// The query engine: the JSON form of queries (round trip, refusals, depth), field paths, the value
// order and filter tests, regular expressions, the stable merge sort under a comparator that is not
// a strict weak order, execution (paging, sort, projection, aggregation) and the store's scan, whose
// partial reads and top-k selection must give exactly what a query over the scanned rows gives.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/execute.h"
#include "query/filter.h"
#include "query/merge_sort.h"
#include "query/query.h"
#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/json_reader.h"

namespace vessik {
namespace {

// A text that fails to parse is reported as a test failure, but an empty Json is still returned so
// the calling test keeps running.
Json J(const char* text) {
  auto parsed = quorl::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// Results are compared as canonical JSON text, so key order and number form are fixed on both
// sides.
std::string text(const Json& v) { return quorl::canonical_json(v); }

Result<Query> read_text(const std::string& s) {
  quorl::JsonReader r(s);
  Query q;
  // finish() must also succeed, so text with anything after the query is refused. Both kinds of
  // failure carry the reader's message as a serialization error.
  if (!read_query(r, q) || !r.finish()) return fail(serialization_error(r.error()));
  return q;
}

TEST(QueryJson, WritesTheDocumentedFormAndReadsItBack) {
  Query q;
  q.filters.push_back(Filter::compare(FilterKind::kEq, "status", Json("active")));
  q.sort.push_back({"age", SortOrder::kDesc});
  q.limit = 10;
  // Keys come out sorted, absent optionals are written as null, and empty lists are written rather
  // than left out. A filter is an object whose single key names its variant.
  EXPECT_EQ(text(serialize_query(q)),
            R"({"aggregation":null,"filters":[{"Eq":{"field":"status","value":"active"}}],"limit":10,"offset":null,)"
            R"("projection":[],"sort":[{"field":"age","order":"Desc"}]})");
  EXPECT_EQ(text(serialize_query(Query{})),
            R"({"aggregation":null,"filters":[],"limit":null,"offset":null,"projection":[],"sort":[]})");

  Aggregation group{AggregationKind::kGroupBy, "city", {}};
  group.aggregations.push_back({"n", Aggregation{}});
  group.aggregations.push_back({"mean_age", Aggregation{AggregationKind::kAvg, "age", {}}});
  // A field-less Count is written as the bare string "Count", and other variants as objects. Named
  // sub-aggregations are written as two-element [name, aggregation] arrays in insertion order.
  EXPECT_EQ(text(serialize_aggregation(group)),
            R"({"GroupBy":{"aggregations":[["n","Count"],["mean_age",{"Avg":{"field":"age"}}]],"field":"city"}})");

  // Every variant survives a round trip.
  Query full;
  // Covers every filter variant, an array value with a float in it, an empty any_of, and negation
  // nested inside all_of.
  full.filters = {
      Filter::compare(FilterKind::kNe, "a", J("[1,2.5]")), Filter::compare(FilterKind::kContains, "t", Json("x")),
      Filter::exists("e"), Filter::matches("m", "^a+$"),
      Filter::all_of({Filter::any_of({}), Filter::negate(Filter::compare(FilterKind::kLte, "n", Json(3)))})};
  full.projection = {"a", "b.c"};
  full.sort = {{"x", SortOrder::kAsc}};
  full.offset = 4;
  Aggregation nested{AggregationKind::kGroupBy, "g", {}};
  nested.aggregations.push_back({"inner", group});
  nested.aggregations.push_back({"d", Aggregation{AggregationKind::kDistinct, "d", {}}});
  full.aggregation = nested;
  const Json written = serialize_query(full);
  auto back = deserialize_query(written);
  ASSERT_TRUE(back.ok()) << back.error().display();
  // The round trip is checked by re-serializing the read query, since that is the form the
  // comparison can express.
  EXPECT_EQ(text(serialize_query(*back)), text(written));
}

TEST(QueryJson, ReadsBothFormsAndRefusesWhatTheFormForbids) {
  struct Case {
    std::string input;
    bool ok;
    std::string fragment;  // in the error text when refused
  };
  const std::string base = R"("filters":[],"sort":[])";
  // The query reads from an object or from a six-element array. Unknown fields are ignored, while
  // float or negative limits are refused. A unit variant such as Count is accepted as a string or
  // with a null payload, but not with a number. Sum needs its field, pairs must have exactly two
  // elements, and a variant object may hold only one key. Variant names are case-sensitive, and a
  // sort entry may also be a [field, order] array.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"projection":[]})", true, ""},
      {"{" + base + "}", false, "missing field `projection`"},
      {R"([[],[],[],null,null,null])", true, ""},
      {R"([[],[],[],null,null])", false, "struct Query with 6 elements"},
      {R"("q")", false, "struct Query"},
      {"{" + base + R"(,"projection":[],"limit":10.0})", false, "floating point"},
      {"{" + base + R"(,"projection":[],"limit":-1})", false, ""},
      {"{" + base + R"(,"projection":[],"limit":0,"extra":1})", true, ""},
      {"{" + base + R"(,"projection":[],"aggregation":"Count"})", true, ""},
      {"{" + base + R"(,"projection":[],"aggregation":{"Count":null}})", true, ""},
      {"{" + base + R"(,"projection":[],"aggregation":{"Count":1}})", false, ""},
      {"{" + base + R"(,"projection":[],"aggregation":"Sum"})", false, ""},
      {"{" + base + R"(,"projection":[],"aggregation":{"GroupBy":{"field":"a","aggregations":[["n","Count","x"]]}}})",
       false, ""},
      {"{" + base + R"(,"projection":[],"aggregation":{"GroupBy":{"field":"a","aggregations":[{"n":"Count"}]}}})",
       false, ""},
      {R"({"filters":[{"Eq":{"field":"a","value":1},"Ne":{"field":"a","value":1}}],"projection":[],"sort":[]})", false,
       ""},
      {R"({"filters":[{"Eq":{"field":"a"}}],"projection":[],"sort":[]})", false, "missing field `value`"},
      {R"({"filters":[{"Eq":{"field":"a","value":null}}],"projection":[],"sort":[]})", true, ""},
      {R"({"filters":[{"Eq":["a",1]}],"projection":[],"sort":[]})", false, ""},
      {R"({"filters":["Exists"],"projection":[],"sort":[]})", false, ""},
      {R"({"filters":[{"And":[]}],"projection":[],"sort":[]})", true, ""},
      {R"({"filters":["And"],"projection":[],"sort":[]})", false, ""},
      {R"({"filters":[{"eq":{"field":"a","value":1}}],"projection":[],"sort":[]})", false, "unknown variant `eq`"},
      {R"({"filters":[{}],"projection":[],"sort":[]})", false, ""},
      {R"({"filters":[],"projection":[],"sort":[["f","Desc"]]})", true, ""},
      {R"({"filters":[],"projection":[],"sort":[{"field":"f","order":"asc"}]})", false, "unknown variant `asc`"},
      {R"({"filters":[],"projection":[],"sort":[{"field":"f"}]})", false, "missing field `order`"},
  };
  for (const Case& c : cases) {
    auto q = read_text(c.input);
    EXPECT_EQ(q.ok(), c.ok) << c.input << (q.ok() ? "" : " -> " + q.error().display());
    // An empty fragment means only the refusal itself is checked, not its wording.
    if (!q.ok() && !c.fragment.empty()) {
      EXPECT_NE(q.error().display().find(c.fragment), std::string::npos) << q.error().display();
    }
  }
}

TEST(QueryJson, NestingBeyondTheReaderLimitIsRefusedNotRecursed) {
  Json deep = Json::object({{"Eq", Json::object({{"field", "a"}, {"value", 1}})}});
  // 5000 nested Not wrappers go past the depth limit the reading allows. The query must come back
  // as an error rather than exhausting the stack.
  for (int i = 0; i < 5000; ++i) deep = Json::object({{"Not", std::move(deep)}});
  Json query = J(R"({"filters":[],"projection":[],"sort":[]})");
  query["filters"].push_back(std::move(deep));
  EXPECT_FALSE(deserialize_query(query).ok());
}

TEST(FieldPath, SegmentsAreKeysForObjectsAndIndicesForArrays) {
  const Json v =
      J(R"({"items":[{"name":"first"},{"name":"second"},2,3,4,5,6,{"name":"eighth"}],"a.b":1,"0":"zero","":{"":"e"}})");
  struct Case {
    const char* path;
    const char* expected;  // null: reaches nothing
  };
  // A segment is an array index only if it is digits, optionally led by "+". Leading zeros are
  // allowed ("007" is 7), but "-1", an empty segment, a bare "+" and an index past 64 bits reach
  // nothing. Every dot splits, so the key "a.b" is unreachable. "0" on an object is an ordinary
  // key, and "." is two empty keys. Going into a string reaches nothing.
  const Case cases[] = {
      {"items.0.name", "\"first\""},
      {"items.+0.name", "\"first\""},
      {"items.007.name", "\"eighth\""},
      {"items.-1.name", nullptr},
      {"items..name", nullptr},
      {"items.+.name", nullptr},
      {"items.18446744073709551616", nullptr},
      {"items.8", nullptr},
      {"a.b", nullptr},
      {"0", "\"zero\""},
      {".", "\"e\""},
      {"items.0.name.x", nullptr},
  };
  for (const Case& c : cases) {
    const Json* got = get_field_path(v, c.path);
    if (!c.expected) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(text(*got), c.expected) << c.path;
    }
    // Looking up pre-split segments must return the very same pointer as looking up the dotted
    // path.
    EXPECT_EQ(get_field_segments(v, split_field_path(c.path)), got) << c.path;
  }
}

TEST(FilterEval, EachVariantAgainstTheDocumentedCases) {
  struct Case {
    Filter filter;
    const char* value;
    bool expected;
  };
  // Each case parses its comparison value from JSON text, so "1" and "1.0" are different values.
  auto F = [](FilterKind k, const char* field, const char* v) { return Filter::compare(k, field, J(v)); };
  // Eq is kind-strict, so 1 never equals 1.0, but the ordered tests compare the numbers (1.0 >= 1,
  // 2.0 <= 2). A missing field differs from null: Eq null fails on it, Ne null passes, and Not of
  // any Eq passes. Exists is false for null. Strings order as text, so "10" is not above "9", and
  // a string is not above the number 9. Null sorts below false and below arrays.
  const std::vector<Case> cases = {
      {F(FilterKind::kEq, "x", "1"), R"({"x":1.0})", false},
      {F(FilterKind::kEq, "x", "1.0"), R"({"x":1})", false},
      {F(FilterKind::kGte, "x", "1"), R"({"x":1.0})", true},
      {F(FilterKind::kEq, "x", "null"), R"({"x":null})", true},
      {F(FilterKind::kEq, "x", "null"), R"({})", false},
      {F(FilterKind::kNe, "x", "null"), R"({})", true},
      {F(FilterKind::kNe, "x", "null"), R"({"x":null})", false},
      {Filter::negate(F(FilterKind::kEq, "x", "1")), R"({})", true},
      {Filter::negate(F(FilterKind::kNe, "x", "1")), R"({})", false},
      {Filter::exists("x"), R"({"x":null})", false},
      {Filter::exists("x"), R"({"x":0})", true},
      {F(FilterKind::kGt, "x", "null"), R"({"x":false})", true},
      {F(FilterKind::kGt, "x", "null"), R"({"x":null})", false},
      {F(FilterKind::kGte, "x", "null"), R"({"x":null})", true},
      {F(FilterKind::kLt, "x", "null"), R"({"x":null})", false},
      {F(FilterKind::kGt, "x", "\"9\""), R"({"x":"10"})", false},
      {F(FilterKind::kGt, "x", "9"), R"({"x":"10"})", false},
      {F(FilterKind::kLt, "x", "[1]"), R"({"x":null})", true},
      {F(FilterKind::kLt, "x", "[1]"), R"({"x":[0]})", false},
      {F(FilterKind::kLte, "x", "2"), R"({"x":2.0})", true},
      {F(FilterKind::kContains, "x", "\"b\""), R"({"x":"abc"})", true},
      {F(FilterKind::kContains, "x", "\"b\""), R"({"x":["b"]})", true},
      {F(FilterKind::kContains, "x", "\"b\""), R"({"x":{"b":0}})", true},
      {F(FilterKind::kContains, "x", "\"b\""), R"({"x":["abc"]})", false},
      {F(FilterKind::kContains, "x", "1"), R"({"x":[1.0]})", false},
      {F(FilterKind::kContains, "x", "\"\""), R"({"x":""})", true},
      {Filter::matches("x", "ab"), R"({"x":"xaby"})", true},
      {Filter::matches("x", "^ab$"), R"({"x":"xaby"})", false},
      {Filter::matches("x", "("), R"({"x":"("})", false},
      {Filter::negate(Filter::matches("x", "(")), R"({"x":"("})", true},
      {Filter::matches("x", "1"), R"({"x":1})", false},
      {Filter::matches("x", "^\\p{Greek}+$"), R"({"x":"αβγ"})", true},
      {Filter::all_of({}), R"({})", true},
      {Filter::any_of({}), R"({})", false},
      {Filter::negate(Filter::any_of({})), R"({})", true},
      {Filter::negate(Filter::negate(Filter::exists("x"))), R"({"x":1})", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(filter_matches(cases[i].filter, J(cases[i].value)), cases[i].expected)
        << "case " << i << ": " << text(serialize_filter(cases[i].filter)) << " on " << cases[i].value;
  }
}

TEST(FilterEval, PatternsCompileOncePerRunAndABadOneLogsNothing) {
  const std::vector<Filter> filters = {Filter::matches("x", "("),
                                       Filter::any_of({Filter::matches("y", "a+"), Filter::matches("z", "b")})};
  testing::internal::CaptureStderr();
  // The program compiles each pattern once, the invalid one included, for three in all, however
  // many rows it then tests.
  FilterProgram program(filters);
  size_t matched = 0;
  for (int i = 0; i < 1000; ++i) matched += program.matches_all(J(R"({"x":"(","y":"aa","z":"b"})"));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(program.compiled_patterns(), 3u);
  // The invalid top-level pattern fails every row, so no row passes all filters. The compile
  // failure leaves nothing on stderr.
  EXPECT_EQ(matched, 0u);
  EXPECT_EQ(logged, "");
}

// Rock-paper-scissors: every pair ordered, no order consistent with all of them.
TEST(MergeSort, EndsAndKeepsEveryElementUnderAnIntransitiveComparator) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<int> items(1 + rng() % 300);
    for (int& v : items) v = static_cast<int>(rng() % 3);
    auto sorted = items;
    // The comparator makes 0 below 1, 1 below 2 and 2 below 0, so no consistent order exists. The
    // test only asks that the sort ends and returns the same multiset, which it checks by sorting
    // both copies with std::sort.
    stable_merge_sort(sorted, [](int a, int b) { return (a + 1) % 3 == b; });
    auto x = items, y = sorted;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    EXPECT_EQ(x, y);
  }
}

TEST(MergeSort, MatchesTheStandardStableSortUnderAProperOrder) {
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::pair<int, int>> items(rng() % 500);
    // The second member holds the original position, so equal first members placed in a different
    // order would make the vectors unequal.
    for (size_t i = 0; i < items.size(); ++i) items[i] = {static_cast<int>(rng() % 20), static_cast<int>(i)};
    auto ours = items, theirs = items;
    auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
    stable_merge_sort(ours, less);
    std::stable_sort(theirs.begin(), theirs.end(), less);
    EXPECT_EQ(ours, theirs);
  }
}

// Row i gets key k<i>, distinction id d<i> and a timestamp of i nanoseconds, so every row is
// distinguishable and input order is known.
std::vector<std::pair<std::string, VersionedValue>> rows(const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, VersionedValue>> out;
  for (size_t i = 0; i < values.size(); ++i) {
    VersionedValue v;
    v.value = std::make_shared<Json>(J(values[i].c_str()));
    v.distinction_id = "d" + std::to_string(i);
    v.timestamp = Timestamp::from_unix_nanos(static_cast<int64_t>(i));
    out.emplace_back("k" + std::to_string(i), std::move(v));
  }
  return out;
}

std::vector<std::string> keys(const QueryResult& r) {
  std::vector<std::string> out;
  for (const auto& rec : r.records) out.push_back(rec.key);
  return out;
}

TEST(Execute, PagingCountsBeforeOffsetAndLimit) {
  std::vector<std::string> values;
  for (int i = 0; i < 30; ++i) values.push_back(i < 25 ? R"({"keep":true})" : R"({"keep":false})");
  struct Case {
    std::optional<uint64_t> offset, limit;
    size_t records;
  };
  // total_count counts the 25 rows that pass the filter before paging. Offset 20 with limit 10
  // leaves 5 records, offset 30 leaves none, and limit 0 returns no records while still counting
  // 25.
  for (const Case& c : {Case{20, 10, 5}, Case{30, std::nullopt, 0}, Case{std::nullopt, 0, 0}, Case{0, 7, 7}}) {
    Query q;
    q.filters.push_back(Filter::compare(FilterKind::kEq, "keep", Json(true)));
    q.offset = c.offset;
    q.limit = c.limit;
    auto r = apply_query(q, rows(values));
    EXPECT_EQ(r.total_count, 25u);
    EXPECT_EQ(r.records.size(), c.records);
    EXPECT_FALSE(r.aggregation.has_value());
  }
}

TEST(Execute, SortPutsNullFirstAndMissingLastAndKeepsTiesInOrder) {
  const auto input = rows(
      {R"({"age":30})", R"({"age":null})", R"({})", R"({"age":20})", R"({"age":20,"n":1})", R"({"age":20,"n":0})"});
  Query q;
  q.sort = {{"age", SortOrder::kAsc}};
  // Ascending puts null (k1) first, then the three 20s in input order, then 30, and the row
  // without the field (k2) last.
  EXPECT_EQ(keys(apply_query(q, input)), (std::vector<std::string>{"k1", "k3", "k4", "k5", "k0", "k2"}));
  q.sort = {{"age", SortOrder::kDesc}};
  // Descending reverses the order of distinct values, so missing comes first and null last. Rows
  // tied at 20 still keep input order (k3, k4, k5).
  EXPECT_EQ(keys(apply_query(q, input)), (std::vector<std::string>{"k2", "k0", "k3", "k4", "k5", "k1"}));
  q.sort = {{"age", SortOrder::kAsc}, {"n", SortOrder::kAsc}};
  // Among the rows tied on age, a missing n sorts after present ones: k5 (n 0), k4 (n 1), then k3.
  EXPECT_EQ(keys(apply_query(q, input)), (std::vector<std::string>{"k1", "k5", "k4", "k3", "k0", "k2"}));
}

TEST(Execute, MixedKindSortFieldsCompleteAndKeepEveryRow) {
  std::mt19937 rng(3);
  std::vector<std::string> values;
  const char* kinds[] = {R"({"v":%d})",   R"({"v":"%d"})", R"({"v":[%d]})",
                         R"({"v":null})", R"({})",         R"({"v":{"a":%d}})"};
  for (int i = 0; i < 2000; ++i) {
    char buf[64];
    // Each row picks one of six value kinds at random: number, numeric string, one-element array,
    // null, missing field or object.
    std::snprintf(buf, sizeof buf, kinds[rng() % 6], static_cast<int>(rng() % 50));
    values.push_back(buf);
  }
  Query q;
  q.sort = {{"v", SortOrder::kDesc}};
  auto r = apply_query(q, rows(values));
  auto got = keys(r);
  // The sorted result must hold each row once. Both key lists are sorted before comparing, because
  // only membership is checked, not order.
  std::sort(got.begin(), got.end());
  auto all = keys(apply_query(Query{}, rows(values)));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(got, all);
}

TEST(Execute, ProjectionBuildsObjectsKeyedByTheWholePath) {
  Query q;
  // Projection keys are whole path strings, and the repeated "name" yields one key. A row that is
  // not an object, such as 5, projects to an empty object.
  q.projection = {"a.b", "name", "name"};
  q.sort = {{"a.b", SortOrder::kDesc}};
  auto r = apply_query(q, rows({R"({"a":{"b":1},"name":"x"})", "5", R"({"a":{"b":2}})"}));
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(text(*r.records[0].value), R"({"a.b":1,"name":"x"})");
  EXPECT_EQ(text(*r.records[1].value), "{}");
  // The sort reads the projected objects. Their top-level key is literally "a.b", which the dotted
  // path (a, then b) cannot reach, so every row ties and input order stays.
  EXPECT_EQ(text(*r.records[2].value), R"({"a.b":2})");  // "a.b" reads as missing: order unchanged
}

TEST(Execute, AggregationsFollowTheDocumentedRules) {
  auto over = [](const Aggregation& a, const std::vector<std::string>& values) {
    std::vector<QueryRecord> page;
    for (auto& [k, v] : rows(values)) page.push_back({k, v.value, v.timestamp, v.distinction_id});
    return text(run_aggregation(a, page));
  };
  // Aggregations default to the field "x", which is what every row below uses.
  auto A = [](AggregationKind k, const char* field = "x") { return Aggregation{k, field, {}}; };
  // Over no rows: Count is 0, Sum is negative zero, Avg and Min are null, Distinct is an empty
  // array and GroupBy an empty object.
  EXPECT_EQ(over(A(AggregationKind::kCount), {}), "0");
  EXPECT_EQ(over(A(AggregationKind::kSum), {}), "-0.0");
  EXPECT_EQ(over(A(AggregationKind::kAvg), {}), "null");
  EXPECT_EQ(over(A(AggregationKind::kMin), {}), "null");
  EXPECT_EQ(over(A(AggregationKind::kDistinct), {}), "[]");
  EXPECT_EQ(over(A(AggregationKind::kGroupBy), {}), "{}");
  EXPECT_EQ(over(A(AggregationKind::kSum), {R"({"x":1})", R"({"x":2})"}), "3.0");
  // Two values of 1e308 overflow the double sum, and the overflowed sum is written as null.
  EXPECT_EQ(over(A(AggregationKind::kSum), {R"({"x":1e308})", R"({"x":1e308})"}), "null");
  // Avg skips the string, so it averages only 2 and 4: (2 + 4) / 2 = 3.0.
  EXPECT_EQ(over(A(AggregationKind::kAvg), {R"({"x":2})", R"({"x":"x"})", R"({"x":4})"}), "3.0");
  // Distinct drops only a repeat of the value just before it, so a, a, b, a gives a, b, a. It is
  // kind-strict too, so 1 and 1.0 both stay.
  EXPECT_EQ(over(A(AggregationKind::kDistinct), {R"({"x":"a"})", R"({"x":"a"})", R"({"x":"b"})", R"({"x":"a"})"}),
            R"(["a","b","a"])");
  EXPECT_EQ(over(A(AggregationKind::kDistinct), {R"({"x":1})", R"({"x":1.0})"}), "[1,1.0]");
  const std::vector<std::string> mixed = {R"({"x":3})", R"({"x":"x"})", R"({"x":1})"};
  EXPECT_EQ(over(A(AggregationKind::kMin), mixed), "1");
  EXPECT_EQ(over(A(AggregationKind::kMax), mixed), "1");
  // With equal numbers, Max keeps the later 2.0 and Min keeps the earlier 2.
  EXPECT_EQ(over(A(AggregationKind::kMax), {R"({"x":2})", R"({"x":2.0})"}), "2.0");
  EXPECT_EQ(over(A(AggregationKind::kMin), {R"({"x":2})", R"({"x":2.0})"}), "2");

  Aggregation group = A(AggregationKind::kGroupBy, "status");
  group.aggregations = {{"n", A(AggregationKind::kCount)}, {"n", A(AggregationKind::kSum)}};
  // Group keys are the canonical text of the field's value, so "active" keeps its quotes. A null
  // field and a missing field both fall into "null" (2 + 3 = 5). The second "n" replaces the Count
  // with a Sum.
  EXPECT_EQ(over(group, {R"({"status":"active","x":1})", R"({"status":null,"x":2})", R"({"x":3})"}),
            R"({"\"active\"":{"n":1.0},"null":{"n":5.0}})");
  Aggregation outer = A(AggregationKind::kGroupBy, "a");
  Aggregation inner = A(AggregationKind::kGroupBy, "b");
  inner.aggregations = {{"n", A(AggregationKind::kCount)}};
  outer.aggregations = {{"by_b", inner}};
  // A sub-aggregation runs within each group, so the counts are per pair of a and b values.
  EXPECT_EQ(over(outer, {R"({"a":1,"b":1})", R"({"a":1,"b":2})", R"({"a":1,"b":1})", R"({"a":2,"b":1})"}),
            R"({"1":{"by_b":{"1":{"n":2},"2":{"n":1}}},"2":{"by_b":{"1":{"n":1}}}})");

  Query q;
  q.limit = 2;
  q.aggregation = A(AggregationKind::kCount);
  // The aggregation runs over the page left after the limit, so Count gives 2 of the 3 rows.
  EXPECT_EQ(text(*apply_query(q, rows({"1", "2", "3"})).aggregation), "2");  // over the page
}

TEST(Execute, TheNamespaceScanKeepsOnlyMatchingRowsWithTheirStoredVersions) {
  auto engine = std::make_shared<quorl::Engine>();
  CausalStorage storage(engine);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(
        storage.storage_put("ns", "k" + std::to_string(i), Json::object({{"i", i}, {"even", i % 2 == 0}})).ok());
    ASSERT_TRUE(storage.storage_put("other", "k" + std::to_string(i), Json::object({{"even", true}})).ok());
  }
  Query q;
  q.filters.push_back(Filter::compare(FilterKind::kEq, "even", Json(true)));
  q.sort = {{"i", SortOrder::kDesc}};
  auto r = query_namespace(q, storage, "ns");
  ASSERT_EQ(r.total_count, 50u);
  EXPECT_EQ(r.records.front().key, "k98");
  for (const QueryRecord& rec : r.records) {
    auto stored = storage.storage_get("ns", rec.key);
    ASSERT_TRUE(stored.ok());
    // Each returned record must carry the stored value, the stored distinction id as its
    // version_id, and the stored timestamp.
    EXPECT_EQ(*rec.value, *stored->value);
    EXPECT_EQ(rec.version_id, stored->distinction_id);
    EXPECT_EQ(rec.timestamp, stored->timestamp);
  }
  EXPECT_EQ(query_namespace(q, storage, "absent").total_count, 0u);
}

TEST(Execute, TheSplitScanOfABigStoreGivesThePlainScansRowsInItsOrder) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  CausalStorage storage(engine);
  for (int i = 0; i < 40000; ++i) {
    // One key in four goes to "other", leaving 30000 in "ns".
    ASSERT_TRUE(
        storage.storage_put(i % 4 ? "ns" : "other", "k" + std::to_string(i), Json::object({{"m", i % 3}})).ok());
  }
  Query q;
  q.filters.push_back(Filter::compare(FilterKind::kNe, "m", Json(1)));
  const auto split = query_namespace(q, storage, "ns");
  // The split scan must agree with a plain query over the namespace's scanned rows, in count and
  // in key order.
  const auto plain = apply_query(q, storage.storage_scan_namespace("ns"));
  EXPECT_EQ(split.total_count, plain.total_count);
  EXPECT_EQ(keys(split), keys(plain));
}

// A namespace that is a small part of a big store is read from its own list of keys, split over
// threads when it is big itself: its rows come in the order of the walk of every shard, with and
// without a sort, and a query of a small one reads its own keys only.
TEST(Execute, AQueryOfAPartOfTheStoreGivesTheRowsOfTheWholeWalkAndReadsOnlyThatPart) {
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  CausalStorage storage(engine);
  std::vector<std::pair<FullKey, Json>> items;
  for (int i = 0; i < 17'000; ++i)
    items.push_back({FullKey{"part", "k" + std::to_string(i)}, Json::object({{"m", i % 3}})});
  // "mid" is small enough for its list but big enough to be split over threads.
  for (int i = 0; i < 2'000; ++i)
    items.push_back({FullKey{"mid", "m" + std::to_string(i)}, Json::object({{"m", i % 3}})});
  for (int i = 0; i < 3; ++i) items.push_back({FullKey{"tiny", "t" + std::to_string(i)}, Json::object({{"m", i}})});
  for (int i = 0; i < 120'000; ++i) items.push_back({FullKey{"rest", std::to_string(i)}, Json(0)});
  // The 120000 "rest" rows make each queried namespace a small part of the store.
  ASSERT_TRUE(storage.storage_put_batch(std::move(items)).ok());
  Query filtered;
  filtered.filters.push_back(Filter::compare(FilterKind::kNe, "m", Json(1)));
  Query sorted = filtered;
  sorted.sort = {{"m", SortOrder::kAsc}};
  Query top = sorted;
  top.limit = 50;
  for (const std::string ns : {"part", "mid"}) {
    std::vector<std::pair<std::string, VersionedValue>> walked;
    // The expected rows are the namespace's current entries in the order the store's own walk
    // visits them.
    storage.for_each_current([&](const FullKey& k, const VersionedValue& v) {
      if (k.ns == ns) walked.emplace_back(k.key, v);
    });
    for (const Query* q : {&filtered, &sorted, &top}) {
      const auto got = query_namespace(*q, storage, ns);
      // Filtered, sorted and top-50 queries each must match a plain query over the walked rows.
      const auto want = apply_query(*q, walked);
      EXPECT_EQ(got.total_count, want.total_count) << ns;
      EXPECT_EQ(keys(got), keys(want)) << ns;
    }
  }
  // Reading "tiny" must touch at most twice its three keys. That holds only if the query reads the
  // namespace's own key list rather than the whole store.
  const uint64_t before = storage.storage_entries_read();
  std::vector<std::string> tiny = keys(query_namespace(filtered, storage, "tiny"));
  std::sort(tiny.begin(), tiny.end());
  EXPECT_EQ(tiny, (std::vector<std::string>{"t0", "t2"}));
  EXPECT_LE(storage.storage_entries_read() - before, 6u);
}

// Rows whose sort fields tie, go missing, hold null, nest, and (in "mixed" only) change kind.
void fill_varied(CausalStorage& storage, int n) {
  std::mt19937 rng(11);
  for (int i = 0; i < n; ++i) {
    Json v = Json::object({{"n", i}, {"pad", std::string(i % 13, 'x')}});
    // About one row in ten lacks age, about one in seventeen sets it to null, and "keep" is
    // missing from about a quarter of the rows.
    if (rng() % 10) v["age"] = static_cast<uint64_t>(rng() % 40);
    if (rng() % 17 == 0) v["age"] = nullptr;
    v["name"] = "u" + std::to_string(rng() % 300);
    v["a"] = Json::object({{"b", static_cast<int64_t>(rng() % 9) - 4}});
    // About one row in fifty stores the string "s" in "mixed", so that field changes kind across
    // rows.
    v["mixed"] = rng() % 50 ? Json(static_cast<uint64_t>(rng() % 20)) : Json("s");
    if (rng() % 4) v["keep"] = rng() % 3 != 0;
    ASSERT_TRUE(storage.storage_put("ns", "k" + std::to_string(i), std::move(v)).ok());
    if (i % 97 == 0) {
      // Every 97th key is written again with null, so its current value is not an object.
      ASSERT_TRUE(storage.storage_put("ns", "k" + std::to_string(i), Json(nullptr)).ok());
    }
    if (i % 5 == 0) {
      ASSERT_TRUE(storage.storage_put("other", "o" + std::to_string(i), Json::object({{"age", 1}})).ok());
    }
  }
}

void expect_same_as_given_rows(const CausalStorage& storage, const Query& q, const std::string& label) {
  const QueryResult got = query_namespace(q, storage, "ns");
  // The reference is a plain query over the namespace's scanned rows. Values, timestamps, version
  // ids and the aggregation must all match as well as the keys.
  const QueryResult want = apply_query(q, storage.storage_scan_namespace("ns"));
  EXPECT_EQ(got.total_count, want.total_count) << label;
  ASSERT_EQ(keys(got), keys(want)) << label;
  for (size_t i = 0; i < got.records.size(); ++i) {
    EXPECT_EQ(text(*got.records[i].value), text(*want.records[i].value)) << label;
    EXPECT_EQ(got.records[i].timestamp, want.records[i].timestamp) << label;
    EXPECT_EQ(got.records[i].version_id, want.records[i].version_id) << label;
  }
  ASSERT_EQ(got.aggregation.has_value(), want.aggregation.has_value()) << label;
  if (got.aggregation) {
    EXPECT_EQ(text(*got.aggregation), text(*want.aggregation)) << label;
  }
}

// A store big enough to be scanned in parallel pieces, and a small one scanned on one thread.
TEST(Execute, TheStoreScanGivesExactlyTheResultOfAQueryOverTheScannedRows) {
  struct Case {
    const char* label;
    std::vector<SortBy> sort;
    std::optional<uint64_t> offset, limit;
    bool filtered = false;
    std::vector<std::string> projection = {};
  };
  // The cases mix ties, missing and null sort values, an offset into a run of ties, nested paths,
  // a kind change in the sort field, no limit, limit 0, an offset of 2^30 far past the end, no
  // sort, and projection.
  const std::vector<Case> cases = {
      {"asc, ties and missing, limit", {{"age", SortOrder::kAsc}}, std::nullopt, 10},
      {"desc, offset into ties", {{"age", SortOrder::kDesc}}, 37, 25},
      {"two keys, filtered", {{"age", SortOrder::kAsc}, {"name", SortOrder::kDesc}}, 5, 40, true},
      {"nested path", {{"a.b", SortOrder::kDesc}, {"n", SortOrder::kAsc}}, std::nullopt, 15},
      {"mixed kinds fall back to the full sort", {{"mixed", SortOrder::kAsc}}, 3, 30},
      {"no limit", {{"name", SortOrder::kAsc}}, 100, std::nullopt, true},
      {"limit 0 counts only", {{"age", SortOrder::kAsc}}, std::nullopt, 0},
      {"offset past the end", {{"age", SortOrder::kAsc}}, 1u << 30, 5},
      {"no sort, limit", {}, 7, 12, true},
      {"projection reads projected rows",
       {{"age", SortOrder::kDesc}, {"a.b", SortOrder::kAsc}},
       2,
       9,
       false,
       {"age", "a.b", "name"}},
      {"nothing at all", {}, std::nullopt, std::nullopt},
  };
  // The two store sizes are run one after the other, each in its own store. The larger one is
  // meant to take the parallel path.
  for (int n : {600, 20000}) {
    auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
    CausalStorage storage(engine);
    fill_varied(storage, n);
    for (const Case& c : cases) {
      Query q;
      q.sort = c.sort;
      q.offset = c.offset;
      q.limit = c.limit;
      q.projection = c.projection;
      if (c.filtered) q.filters.push_back(Filter::compare(FilterKind::kEq, "keep", Json(true)));
      // Only the offset-past-the-end case has limit 5, so its Count runs over an empty page.
      if (c.limit == 5u) q.aggregation = Aggregation{AggregationKind::kCount, "", {}};
      expect_same_as_given_rows(storage, q, std::string(c.label) + " over " + std::to_string(n));
    }
  }
}

}  // namespace
}  // namespace vessik
