// JSON form of a view definition.
#include "views/view_definition.h"

#include <array>
#include <string_view>

#include "quorl/src/primitives/canonical_json.h"

namespace vessik {

namespace {

// The order of kFields is the index that read_record hands to the callback in
// read_view_definition, so case 0 to case 5 there must follow it. Bit 4 of the mask (value 16)
// lines up with "description", index 4.
constexpr std::array<std::string_view, 6> kFields{"name",       "source_collection", "query",
                                                  "created_at", "description",       "auto_refresh"};
// description may be missing.
constexpr quorl::RecordShape kShape{"struct ViewDefinition", kFields, 0b010000};

}  // namespace

Json serialize_view_definition(const ViewDefinition& definition) {
  Json out = Json::object();
  out["name"] = definition.name;
  out["source_collection"] = definition.source_collection;
  out["query"] = serialize_query(definition.query);
  out["created_at"] = definition.created_at.to_rfc3339_z();
  // Every field is always written, with an absent description stored as JSON null, so the object
  // always has six members.
  out["description"] = definition.description ? Json(*definition.description) : Json();
  out["auto_refresh"] = definition.auto_refresh;
  return out;
}

bool read_view_definition(quorl::JsonReader& r, ViewDefinition& out) {
  // Resetting first means a field the reader never reaches keeps its default rather than a value
  // from an earlier use of `out`. The default branch serves index 5, auto_refresh.
  out = ViewDefinition{};
  return r.read_record(kShape, [&](size_t i) {
    switch (i) {
      case 0: return r.read_string(out.name);
      case 1: return r.read_string(out.source_collection);
      case 2: return read_query(r, out.query);
      case 3: return r.read_timestamp(out.created_at);
      case 4: return r.read_optional_string(out.description);
      default: return r.read_bool(out.auto_refresh);
    }
  });
}

Result<ViewDefinition> deserialize_view_definition(const Json& value) {
  const std::string text = quorl::canonical_json(value);
  quorl::JsonReader r(text);
  ViewDefinition definition;
  // finish() must also succeed, so text left after the record fails like a bad field, and both
  // report the reader's error.
  if (!read_view_definition(r, definition) || !r.finish()) return fail(serialization_error(r.error()));
  return definition;
}

}  // namespace vessik
