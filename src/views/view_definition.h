// ViewDefinition: the stored definition of a materialized view and its JSON form, the value kept
// under the reserved namespace "__views" with the view's name as key.
#pragma once

#include <optional>
#include <string>

#include "query/query.h"

namespace vessik {

inline constexpr const char* kViewsNamespace = "__views";

struct ViewDefinition {
  std::string name;
  std::string source_collection;
  Query query;
  Timestamp created_at;
  std::optional<std::string> description;
  bool auto_refresh = false;  // stored and reported; no refresh decision reads it
};

// {"auto_refresh", "created_at" ("Z" form), "description" (null when absent), "name", "query",
// "source_collection"}.
Json serialize_view_definition(const ViewDefinition& definition);

bool read_view_definition(quorl::JsonReader& r, ViewDefinition& out);

// Through the strict reader over the value's canonical text: depth-limited, so a stored value
// nested too deep is refused rather than recursed into. A failure is the serialization kind.
Result<ViewDefinition> deserialize_view_definition(const Json& value);

}  // namespace vessik
