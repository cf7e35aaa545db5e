// What a query reads of a stored row before it knows whether it keeps the row: only the top-level
// members its filters and sort fields start with, parsed from the stored text, the rest skipped.
// A filter or a sort field reads the same value in that part as in the whole value, since a path
// goes through its first member. The whole value is parsed only for rows that become records.
#pragma once

#include <string>
#include <vector>

#include "query/query.h"
#include "storage/stored_version.h"

namespace vessik {

// The part of a row that was read: the named members of an object, or the whole value.
struct RowPart {
  Json members;  // when `whole` is null
  JsonPtr whole;
  const Json& seen() const { return whole ? *whole : members; }
};

class RowReader {
 public:
  explicit RowReader(const Query& query);

  // The query tests and orders nothing, so a row needs no reading before it is kept.
  bool reads_nothing() const { return reads_nothing_; }
  RowPart read(const StoredValue& value) const;

 private:
  bool wanted(const std::string& member) const;

  static constexpr size_t kFewMembers = 8;  // searched one by one

  std::vector<std::string> members_;
  bool reads_nothing_ = true;
};

}  // namespace vessik
