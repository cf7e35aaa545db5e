// Query execution. Sort keys are looked up once per record, not per comparison; the records'
// shared values keep the looked-up values alive while the sort runs.
#include "query/execute.h"

#include <cmath>
#include <map>

#include "query/merge_sort.h"
#include "query/sort_keys.h"
#include "quorl/src/primitives/canonical_json.h"

namespace vessik {

namespace {

using Values = std::span<const Json* const>;

// Returns a function-local static null for an empty pointer, so every caller can read a missing
// value as JSON null; the returned reference never dangles.
const Json& value_of(const JsonPtr& p) {
  static const Json kNull;
  return p ? *p : kNull;
}

// Tests one row in place and copies it into `kept` only when it passes.
void offer(const Query& query, const FilterProgram& filters, std::vector<QueryRecord>& kept, const std::string& key,
           const VersionedValue& version) {
  // Filters test the stored value before projection, so a filter may use fields that the
  // projection drops from the output.
  if (!filters.matches_all(value_of(version.value))) return;
  kept.push_back(
      QueryRecord{key, project_value(query.projection, version.value), version.timestamp, version.distinction_id});
}

void sort_records(const Query& query, std::vector<QueryRecord>& records) {
  // Records hold projected values already, so the keys are read from them as they stand.
  const SortKeys keys(query.sort, {});
  // Holds width() sort values per record, row-major: with two sort keys and three records there
  // are six entries, and record 2's keys sit at 4 and 5.
  std::vector<SortValue> values;
  values.reserve(records.size() * keys.width());
  for (const QueryRecord& r : records) keys.extract_projected(value_of(r.value), values);
  // The base pointer is taken only after every extraction is done, so no later growth of `values`
  // can move it.
  const SortValue* base = values.data();
  const size_t width = keys.width();
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices lets each comparison read the keys already extracted instead of looking them
  // up again; the merge sort keeps scan order on ties and tolerates unordered mixed-kind pairs.
  stable_merge_sort(order, [&](size_t a, size_t b) { return keys.less(base + a * width, base + b * width); });
  std::vector<QueryRecord> sorted;
  sorted.reserve(records.size());
  // Records move out in sorted order; the moved-from originals are then dropped when `records` is
  // replaced.
  for (size_t i : order) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}

// The values the path reaches in each row, missing ones skipped.
std::vector<const Json*> field_values(Values rows, const std::string& field) {
  // The path is split once per aggregation, not once per row.
  const auto path = split_field_path(field);
  std::vector<const Json*> out;
  for (const Json* row : rows) {
    if (const Json* v = get_field_segments(*row, path)) out.push_back(v);
  }
  return out;
}

// Infinities and NaN, for example from a sum that overflows, come out as JSON null.
Json finite_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(); }

Json aggregate(const Aggregation& aggregation, Values rows);

Json group_by(const Aggregation& aggregation, Values rows) {
  const auto path = split_field_path(aggregation.field);
  // Keyed by the canonical JSON text of the field value; rows lacking the field fall under "null".
  // The map visits groups in key order, and every group gets each named sub-aggregation computed
  // over its member rows only.
  std::map<std::string, std::vector<const Json*>> groups;
  for (const Json* row : rows) {
    const Json* v = get_field_segments(*row, path);
    groups[v ? quorl::canonical_json(*v) : std::string("null")].push_back(row);
  }
  Json out = Json::object();
  for (const auto& [key, members] : groups) {
    Json group = Json::object();
    for (const NamedAggregation& named : aggregation.aggregations)
      group[named.name] = aggregate(named.aggregation, members);
    out[key] = std::move(group);
  }
  return out;
}

Json aggregate(const Aggregation& aggregation, Values rows) {
  switch (aggregation.kind) {
    // Counts rows on the page, whatever the field holds.
    case AggregationKind::kCount: return Json(static_cast<uint64_t>(rows.size()));
    case AggregationKind::kSum:
    case AggregationKind::kAvg: {
      // Starting at negative zero makes a Sum over no numbers return -0.0, and keeps a sum of only
      // negative zeros negative.
      double sum = -0.0;
      size_t count = 0;
      for (const Json* v : field_values(rows, aggregation.field)) {
        // Non-numbers are skipped and left out of the divisor: 2, "x", 4 gives sum 6, count 2,
        // average 3.
        if (!v->is_number()) continue;
        sum += v->get<double>();
        ++count;
      }
      if (aggregation.kind == AggregationKind::kSum) return finite_or_null(sum);
      // Avg with no numbers is null, unlike Sum.
      return count == 0 ? Json() : finite_or_null(sum / static_cast<double>(count));
    }
    case AggregationKind::kMin:
    case AggregationKind::kMax: {
      const auto values = field_values(rows, aggregation.field);
      // Values that are present but JSON null still take part; null orders below everything, so
      // Min over null and 1 is null.
      if (values.empty()) return Json();
      const Json* chosen = values.front();
      for (size_t i = 1; i < values.size(); ++i) {
        // Max over 3, "a", 2: 3 against "a" is unordered, so "a" is taken, then 2 for the same
        // reason; the result is 2.
        const bool running_greater = compare_json_values(*chosen, *values[i]) == JsonOrdering::kGreater;
        // Min keeps the earlier value on ties and unordered pairs; Max takes the later one.
        if (aggregation.kind == AggregationKind::kMin ? running_greater : !running_greater) chosen = values[i];
      }
      return *chosen;
    }
    case AggregationKind::kDistinct: {
      // Only runs of consecutive equal values collapse, each compared with the last value emitted:
      // 1, 1, 2, 1 gives 1, 2, 1. Since 1 and 1.0 differ, both stay.
      Json out = Json::array();
      const Json* previous = nullptr;
      for (const Json* v : field_values(rows, aggregation.field)) {
        if (previous && json_values_equal(*previous, *v)) continue;
        out.push_back(*v);
        previous = v;
      }
      return out;
    }
    case AggregationKind::kGroupBy: return group_by(aggregation, rows);
  }
  // Reached only for a kind outside the listed cases.
  return Json();
}

QueryResult finish(const Query& query, std::vector<QueryRecord> records) {
  QueryResult result;
  // Counted before offset and limit, so it reports every row that passed the filters.
  result.total_count = records.size();
  if (!query.sort.empty() && records.size() >= 2) sort_records(query, records);
  // Offset is clamped to the record count: ten records with offset 8 and limit 5 skip 8, leaving
  // 2, and the limit then cuts nothing.
  const uint64_t skip = std::min<uint64_t>(query.offset.value_or(0), records.size());
  records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(skip));
  if (query.limit && *query.limit < records.size()) records.resize(static_cast<size_t>(*query.limit));
  // Aggregation sees only the page left after offset and limit.
  if (query.aggregation) result.aggregation = run_aggregation(*query.aggregation, records);
  result.records = std::move(records);
  return result;
}

}  // namespace

JsonPtr project_value(const std::vector<std::string>& projection, const JsonPtr& value) {
  // An empty projection returns the same shared pointer; nothing is copied.
  if (projection.empty()) return value;
  auto out = std::make_shared<Json>(Json::object());
  for (const std::string& path : projection) {
    // Each key is the whole path text, so "a.b" over {"a":{"b":1}} yields {"a.b":1}; paths that
    // reach nothing are left out.
    if (const Json* v = get_field_path(value_of(value), path)) (*out)[path] = *v;
  }
  return out;
}

Json run_aggregation(const Aggregation& aggregation, const std::vector<QueryRecord>& page) {
  std::vector<const Json*> rows;
  rows.reserve(page.size());
  // Rows point into the page's values, so the page must outlive the aggregation.
  for (const QueryRecord& r : page) rows.push_back(&value_of(r.value));
  return aggregate(aggregation, rows);
}

QueryResult apply_query(const Query& query, std::vector<std::pair<std::string, VersionedValue>> rows) {
  // Filters are prepared once, and each row is then offered in scan order.
  const FilterProgram filters(query.filters);
  std::vector<QueryRecord> kept;
  for (const auto& [key, version] : rows) offer(query, filters, kept, key, version);
  return finish(query, std::move(kept));
}

}  // namespace vessik
