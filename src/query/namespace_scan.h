// A query over the current versions of one namespace, straight from the store's records: each row is
// read only as far as the filters and the sort need (row_reader.h), and a record, with its whole
// value parsed, is built only for a row on the returned page. With a sort and a limit, each part of
// the scan keeps only its best offset + limit rows. The result is the one apply_query gives the
// same rows in scan order.
#pragma once

#include <string_view>

#include "query/query.h"
#include "storage/causal_storage.h"

namespace vessik {

QueryResult query_namespace(const Query& query, const CausalStorage& storage, std::string_view ns);

}  // namespace vessik
