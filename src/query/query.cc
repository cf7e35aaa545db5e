// JSON form of the query records. Writing builds JSON values (objects sort their keys); reading
// runs on the strict reader, so every refusal carries the reader's wording and position.
#include "query/query.h"

#include <array>
#include <span>
#include <string_view>

#include "quorl/src/primitives/canonical_json.h"

namespace vessik {

using quorl::FunctionRef;
using quorl::JsonReader;

namespace {

// The order here is the FilterKind order. Writing indexes this table by a kind's numeric value,
// and reading casts read_enum's index straight back to FilterKind, so the two must change together
// or stored queries change meaning.
constexpr std::array<std::string_view, 12> kFilterNames{"Eq",       "Ne",     "Gt",      "Gte", "Lt", "Lte",
                                                        "Contains", "Exists", "Matches", "And", "Or", "Not"};
// Indexed by AggregationKind in the same way. Count is written as a bare name; every other kind is
// written as a tagged object.
constexpr std::array<std::string_view, 7> kAggregationNames{"Count", "Sum", "Avg", "Min", "Max", "Distinct", "GroupBy"};
// Indexed by SortOrder: kAsc is 0 and kDesc is 1.
constexpr std::array<std::string_view, 2> kOrderNames{"Asc", "Desc"};

constexpr std::array<std::string_view, 2> kSortByFields{"field", "order"};
constexpr quorl::RecordShape kSortByShape{"struct SortBy", kSortByFields};
// A name's position here is the index that read_query's callback switches on: 0 is filters and 5
// is aggregation.
constexpr std::array<std::string_view, 6> kQueryFields{"filters", "projection", "sort",
                                                       "limit",   "offset",     "aggregation"};
// limit, offset and aggregation may be missing.
constexpr quorl::RecordShape kQueryShape{"struct Query", kQueryFields, 0b111000};

// Position i in each of these lists is the index handed to read_named's callback, so `i == 0`
// means "field" in every one of them.
constexpr std::array<std::string_view, 2> kFieldValue{"field", "value"};
constexpr std::array<std::string_view, 1> kFieldOnly{"field"};
constexpr std::array<std::string_view, 2> kFieldPattern{"field", "pattern"};
constexpr std::array<std::string_view, 2> kFieldAggregations{"field", "aggregations"};

// Builds the externally tagged form: tagged("Exists", {"field":"a"}) gives
// {"Exists":{"field":"a"}}.
Json tagged(std::string_view name, Json data) {
  Json out = Json::object();
  out[std::string(name)] = std::move(data);
  return out;
}

Json field_object(const std::string& field) { return Json::object({{"field", field}}); }

// The data object of a variant with named data: an object only (an array is refused), every name
// required, a repeated name refused, other members skipped.
bool read_named(JsonReader& r, std::string_view expecting, std::span<const std::string_view> names,
                FunctionRef<bool(size_t)> field) {
  // Bit i marks that names[i] has been read, which limits a list to 64 names; the lists used here
  // hold one or two.
  uint64_t seen = 0;
  const bool ok = r.read_map(
      [&](std::string&& key) {
        size_t i = 0;
        while (i < names.size() && names[i] != key) ++i;
        // A member that is not in names is consumed without being read, so extra keys never fail.
        if (i == names.size()) return r.skip_value();
        if (seen >> i & 1) return r.fail("duplicate field `" + key + "`");
        seen |= uint64_t{1} << i;
        return field(i);
      },
      expecting);
  if (!ok) return false;
  // Once the map closes, any clear bit is a required name that never appeared; the first one in
  // list order is reported.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!(seen >> i & 1)) return r.fail("missing field `" + std::string(names[i]) + "`");
  }
  return true;
}

// A bare name passes. A variant written with data must have null as that data, so {"Asc": null} is
// accepted and {"Asc": 1} fails.
bool no_data(JsonReader& r, bool has_data) { return !has_data || r.read_null(); }

// A data-carrying variant written as a bare name is refused. Because of the `&&`, the caller reads
// the data only after this check passes.
bool needs_data(JsonReader& r, bool has_data, const char* expecting) {
  return has_data || r.fail(std::string("invalid type: unit variant, expected ") + expecting);
}

// Clears the list first so a reused output holds only what was read. Each element is appended
// before it is read so that the recursive reader fills it in place; on failure the elements read
// so far remain.
bool read_filter_list(JsonReader& r, std::vector<Filter>& out) {
  out.clear();
  return r.read_seq([&] {
    out.emplace_back();
    return read_filter(r, out.back());
  });
}

// A null leaves the option empty; anything else must read as an unsigned 64-bit integer.
bool read_optional_u64(JsonReader& r, std::optional<uint64_t>& out) {
  bool is_null = false;
  if (!r.read_null_or_value(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  uint64_t v = 0;
  if (!r.read_u64(v)) return false;
  out = v;
  return true;
}

}  // namespace

Filter Filter::compare(FilterKind kind, std::string field, Json value) {
  Filter f;
  f.kind = kind;
  f.field = std::move(field);
  f.value = std::move(value);
  return f;
}

Filter Filter::exists(std::string field) {
  Filter f;
  f.kind = FilterKind::kExists;
  f.field = std::move(field);
  return f;
}

Filter Filter::matches(std::string field, std::string pattern) {
  Filter f;
  f.kind = FilterKind::kMatches;
  f.field = std::move(field);
  f.pattern = std::move(pattern);
  return f;
}

Filter Filter::all_of(std::vector<Filter> filters) {
  Filter f;
  f.kind = FilterKind::kAnd;
  f.children = std::move(filters);
  return f;
}

Filter Filter::any_of(std::vector<Filter> filters) {
  Filter f;
  f.kind = FilterKind::kOr;
  f.children = std::move(filters);
  return f;
}

// Not keeps its single operand as children.front(), which is where serialize_filter and
// read_filter look for it.
Filter Filter::negate(Filter inner) {
  Filter f;
  f.kind = FilterKind::kNot;
  f.children.push_back(std::move(inner));
  return f;
}

// ---- writing

Json serialize_filter(const Filter& filter) {
  const std::string_view name = kFilterNames[static_cast<size_t>(filter.kind)];
  switch (filter.kind) {
    case FilterKind::kExists: return tagged(name, field_object(filter.field));
    case FilterKind::kMatches:
      return tagged(name, Json::object({{"field", filter.field}, {"pattern", filter.pattern}}));
    case FilterKind::kAnd:
    case FilterKind::kOr: {
      Json list = Json::array();
      for (const Filter& child : filter.children) list.push_back(serialize_filter(child));
      return tagged(name, std::move(list));
    }
    case FilterKind::kNot:
      // A Not with no child is written as {"Not": null}.
      return tagged(name, filter.children.empty() ? Json() : serialize_filter(filter.children.front()));
    // Eq through Contains are written as {"Name": {"field": ..., "value": ...}}.
    default: return tagged(name, Json::object({{"field", filter.field}, {"value", filter.value}}));
  }
}

Json serialize_sort_by(const SortBy& sort_by) {
  return Json::object({{"field", sort_by.field}, {"order", kOrderNames[static_cast<size_t>(sort_by.order)]}});
}

Json serialize_aggregation(const Aggregation& aggregation) {
  const std::string_view name = kAggregationNames[static_cast<size_t>(aggregation.kind)];
  switch (aggregation.kind) {
    // Count carries no field, so it is written as the plain string "Count".
    case AggregationKind::kCount: return Json(std::string(name));
    case AggregationKind::kGroupBy: {
      Json pairs = Json::array();
      for (const NamedAggregation& named : aggregation.aggregations) {
        // Each entry is written as a two-element array [name, aggregation] rather than as an
        // object member, so repeated names and the caller's order both survive.
        pairs.push_back(Json::array({named.name, serialize_aggregation(named.aggregation)}));
      }
      return tagged(name, Json::object({{"aggregations", std::move(pairs)}, {"field", aggregation.field}}));
    }
    default: return tagged(name, field_object(aggregation.field));
  }
}

// All six keys are always written, with null for an absent limit, offset or aggregation.
Json serialize_query(const Query& query) {
  Json out = Json::object();
  Json filters = Json::array();
  for (const Filter& f : query.filters) filters.push_back(serialize_filter(f));
  Json sort = Json::array();
  for (const SortBy& s : query.sort) sort.push_back(serialize_sort_by(s));
  out["filters"] = std::move(filters);
  out["projection"] = query.projection;
  out["sort"] = std::move(sort);
  out["limit"] = query.limit ? Json(*query.limit) : Json();
  out["offset"] = query.offset ? Json(*query.offset) : Json();
  out["aggregation"] = query.aggregation ? serialize_aggregation(*query.aggregation) : Json();
  return out;
}

// ---- reading

bool read_filter(JsonReader& r, Filter& out) {
  // Resetting first means a variant carries only its own parts and never the leftovers of an
  // earlier read into the same output.
  out = Filter{};
  // The callback gets the variant's index in kFilterNames and whether data followed the name.
  return r.read_enum(kFilterNames, [&](size_t index, bool has_data) {
    out.kind = static_cast<FilterKind>(index);
    switch (out.kind) {
      case FilterKind::kExists:
        return needs_data(r, has_data, "struct variant") &&
               read_named(r, "struct variant", kFieldOnly, [&](size_t) { return r.read_string(out.field); });
      case FilterKind::kMatches:
        return needs_data(r, has_data, "struct variant") &&
               read_named(r, "struct variant", kFieldPattern,
                          [&](size_t i) { return r.read_string(i == 0 ? out.field : out.pattern); });
      case FilterKind::kAnd:
      case FilterKind::kOr: return needs_data(r, has_data, "newtype variant") && read_filter_list(r, out.children);
      case FilterKind::kNot:
        // The single child slot is created before the recursive read so that the read fills it in
        // place.
        out.children.resize(1);
        return needs_data(r, has_data, "newtype variant") && read_filter(r, out.children.front());
      default:
        return needs_data(r, has_data, "struct variant") && read_named(r, "struct variant", kFieldValue, [&](size_t i) {
                 // Index 0 is "field" and 1 is "value", as in kFieldValue; the value may be any
                 // JSON.
                 return i == 0 ? r.read_string(out.field) : r.read_value(out.value);
               });
    }
  });
}

bool read_sort_order(JsonReader& r, SortOrder& out) {
  return r.read_enum(kOrderNames, [&](size_t index, bool has_data) {
    // Asc and Desc carry no data, so no_data is their only check.
    out = static_cast<SortOrder>(index);
    return no_data(r, has_data);
  });
}

bool read_sort_by(JsonReader& r, SortBy& out) {
  // Index 0 is "field" and 1 is "order", as in kSortByFields.
  return r.read_record(kSortByShape,
                       [&](size_t i) { return i == 0 ? r.read_string(out.field) : read_sort_order(r, out.order); });
}

bool read_aggregation(JsonReader& r, Aggregation& out) {
  out = Aggregation{};
  return r.read_enum(kAggregationNames, [&](size_t index, bool has_data) {
    out.kind = static_cast<AggregationKind>(index);
    switch (out.kind) {
      case AggregationKind::kCount: return no_data(r, has_data);
      case AggregationKind::kGroupBy:
        return needs_data(r, has_data, "struct variant") &&
               read_named(r, "struct variant", kFieldAggregations, [&](size_t i) {
                 // Index 0 is "field"; index 1 is the list of [name, aggregation] pairs, which is
                 // cleared before reading.
                 if (i == 0) return r.read_string(out.field);
                 out.aggregations.clear();
                 return r.read_seq([&] {
                   out.aggregations.emplace_back();
                   NamedAggregation& named = out.aggregations.back();
                   // Exactly two elements are required. The second is read recursively, so a
                   // GroupBy may nest another GroupBy.
                   return r.read_tuple(
                       2,
                       [&](size_t j) {
                         return j == 0 ? r.read_string(named.name) : read_aggregation(r, named.aggregation);
                       },
                       "a tuple of size 2");
                 });
               });
      default:
        return needs_data(r, has_data, "struct variant") &&
               read_named(r, "struct variant", kFieldOnly, [&](size_t) { return r.read_string(out.field); });
    }
  });
}

bool read_query(JsonReader& r, Query& out) {
  out = Query{};
  // The index is the member's position in kQueryFields.
  return r.read_record(kQueryShape, [&](size_t i) {
    switch (i) {
      case 0: return read_filter_list(r, out.filters);
      case 1:
        out.projection.clear();
        return r.read_seq([&] {
          out.projection.emplace_back();
          return r.read_string(out.projection.back());
        });
      case 2:
        out.sort.clear();
        return r.read_seq([&] {
          out.sort.emplace_back();
          return read_sort_by(r, out.sort.back());
        });
      case 3: return read_optional_u64(r, out.limit);
      case 4: return read_optional_u64(r, out.offset);
      default: {
        bool is_null = false;
        if (!r.read_null_or_value(is_null)) return false;
        if (is_null) {
          out.aggregation.reset();
          return true;
        }
        // The aggregation is created first and then read in place; a null leaves it empty.
        out.aggregation.emplace();
        return read_aggregation(r, *out.aggregation);
      }
    }
  });
}

Result<Query> deserialize_query(const Json& value) {
  // Going through canonical text puts the value under the strict reader's rules and its depth
  // limit. The text lives in this scope for as long as the reader does.
  const std::string text = quorl::canonical_json(value);
  JsonReader r(text);
  Query query;
  // finish() refuses anything left after the query. Either failure turns the reader's message into
  // a serialization error.
  if (!read_query(r, query) || !r.finish()) return fail(serialization_error(r.error()));
  return query;
}

}  // namespace vessik
