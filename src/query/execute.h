// Query execution over given rows: selection, then the count, a stable sort, offset, limit and the
// aggregation of the page. There is no index: every row is read. Selection tests each value in
// place and copies only the rows it keeps; a kept row shares its value (values are never changed
// once stored) unless a projection builds a new one. The store's own scan is namespace_scan.h.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/filter.h"
#include "query/namespace_scan.h"
#include "query/query.h"
#include "storage/causal_storage.h"

namespace vessik {

// Runs the query over `rows` (pairs of key and version, in scan order). Never fails.
QueryResult apply_query(const Query& query, std::vector<std::pair<std::string, VersionedValue>> rows);

// An object of the values the paths reach, each under its whole path text; empty projection:
// the value itself.
JsonPtr project_value(const std::vector<std::string>& projection, const JsonPtr& value);

Json run_aggregation(const Aggregation& aggregation, const std::vector<QueryRecord>& page);

}  // namespace vessik
