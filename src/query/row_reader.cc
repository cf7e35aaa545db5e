// Partial reads of stored rows. A value kept as a tree, or a text that is not an object, is read
// whole: only an object has members to skip.
#include "query/row_reader.h"

#include <algorithm>

#include "quorl/src/primitives/json_reader.h"

namespace vessik {
namespace {

void add_filter_members(const Filter& filter, std::vector<std::string>& out) {
  switch (filter.kind) {
    case FilterKind::kAnd:
    case FilterKind::kOr:
    case FilterKind::kNot:
      for (const Filter& child : filter.children) add_filter_members(child, out);
      return;
    default: out.push_back(filter.field.substr(0, filter.field.find('.')));
  }
}

}  // namespace

RowReader::RowReader(const Query& query) {
  for (const Filter& f : query.filters) add_filter_members(f, members_);
  for (const SortBy& s : query.sort) members_.push_back(s.field.substr(0, s.field.find('.')));
  reads_nothing_ = query.filters.empty() && query.sort.empty();
  std::sort(members_.begin(), members_.end());
  members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
}

bool RowReader::wanted(const std::string& member) const {
  // A query names a few members, and a row's names mostly differ from them in length.
  if (members_.size() <= kFewMembers) return std::find(members_.begin(), members_.end(), member) != members_.end();
  return std::binary_search(members_.begin(), members_.end(), member);
}

RowPart RowReader::read(const StoredValue& value) const {
  const auto text = value.canonical_text();
  if (!text || text->empty() || text->front() != '{') return RowPart{Json(), value.tree()};
  RowPart part{Json::object(), nullptr};
  auto& object = part.members.get_ref<Json::object_t&>();
  quorl::JsonReader reader(*text);
  const bool ok = reader.read_map([&](std::string&& name) {
    if (!wanted(name)) return reader.skip_value();
    Json member;
    if (!reader.read_value(member)) return false;
    object.insert_or_assign(name, std::move(member));
    return true;
  });
  // A stored text always reads back; should it not, the whole value decides as it would have.
  if (!ok) return RowPart{Json(), value.tree()};
  return part;
}

}  // namespace vessik
