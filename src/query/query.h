// The query records: the request (Query with its Filter, SortBy and Aggregation parts), the result
// row QueryRecord and the result QueryResult, and the JSON form of the request that a stored view
// definition carries. All records are plain values: copying one copies it deeply, and nothing in
// them refers to storage (a record's value is shared, but a stored value is never changed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorl/src/primitives/json_reader.h"
#include "types/database_error.h"
#include "types/records.h"

namespace vessik {

// In variant-index order.
enum class FilterKind : uint8_t { kEq, kNe, kGt, kGte, kLt, kLte, kContains, kExists, kMatches, kAnd, kOr, kNot };

struct Filter {
  FilterKind kind = FilterKind::kEq;
  std::string field;             // every kind but And, Or and Not: a dotted field path
  Json value;                    // Eq to Contains
  std::string pattern;           // Matches
  std::vector<Filter> children;  // And, Or: the list; Not: exactly one

  // Eq to Contains.
  static Filter compare(FilterKind kind, std::string field, Json value);
  static Filter exists(std::string field);
  static Filter matches(std::string field, std::string pattern);
  static Filter all_of(std::vector<Filter> filters);
  static Filter any_of(std::vector<Filter> filters);
  static Filter negate(Filter inner);
};

enum class SortOrder : uint8_t { kAsc, kDesc };

struct SortBy {
  std::string field;
  SortOrder order = SortOrder::kAsc;
};

enum class AggregationKind : uint8_t { kCount, kSum, kAvg, kMin, kMax, kDistinct, kGroupBy };

struct NamedAggregation;

struct Aggregation {
  AggregationKind kind = AggregationKind::kCount;
  std::string field;                           // every kind but Count
  std::vector<NamedAggregation> aggregations;  // GroupBy: in the caller's order; names may repeat
};

struct NamedAggregation {
  std::string name;
  Aggregation aggregation;
};

struct Query {
  std::vector<Filter> filters;          // all must match; none keeps every row
  std::vector<std::string> projection;  // empty: the whole value
  std::vector<SortBy> sort;             // most significant first
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<Aggregation> aggregation;
};

struct QueryRecord {
  std::string key;
  JsonPtr value;  // the stored value shared, or the projected object
  Timestamp timestamp;
  std::string version_id;  // the version's distinction_id
};

struct QueryResult {
  std::vector<QueryRecord> records;  // the page, in result order
  std::optional<Json> aggregation;   // present exactly when the query had one
  uint64_t total_count = 0;          // rows that passed the filters, before offset and limit
};

// ---- JSON form ------------------------------------------------------------------------------
// Variants are externally tagged: a bare name for one without data, else {"Name": data}.

Json serialize_filter(const Filter& filter);
Json serialize_sort_by(const SortBy& sort_by);
Json serialize_aggregation(const Aggregation& aggregation);
Json serialize_query(const Query& query);

// Composable readers on the strict reader: false with the reader's error set. Nesting is bounded
// by the reader's depth limit.
bool read_filter(quorl::JsonReader& r, Filter& out);
bool read_sort_order(quorl::JsonReader& r, SortOrder& out);
bool read_sort_by(quorl::JsonReader& r, SortBy& out);
bool read_aggregation(quorl::JsonReader& r, Aggregation& out);
bool read_query(quorl::JsonReader& r, Query& out);

// Reads a query from a JSON value through the strict reader (the value's canonical text), so a
// value nested deeper than the reader's limit is refused instead of recursed into.
Result<Query> deserialize_query(const Json& value);

}  // namespace vessik
