// Log line text, checksum and strict reading. The reader is nlohmann's SAX parser driving a small
// DOM builder that refuses duplicate members and bounds nesting, so hostile lines cost no stack.
#include "persistence/log_entry.h"

#include <zlib.h>

#include <limits>
#include <vector>

#include "persistence/file_util.h"
#include "quorl/src/primitives/canonical_json.h"

namespace vessik::persistence {
namespace {

// open() refuses a new container once this many are already open. A line of deep brackets then
// fails with "recursion limit exceeded" instead of growing stack_ without bound.
constexpr size_t kMaxDepth = 128;

// An absent string is written as JSON null, so both the line and the canonical text carry
// "prev_hash":null for an entry without a previous hash.
void append_opt_string(const std::optional<std::string>& s, std::string& out) {
  if (s) {
    quorl::write_json_string(*s, out);
  } else {
    out += "null";
  }
}

// prev_hash is checked only when present.
bool texts_valid(const LogEntry& e) {
  return is_valid_utf8(e.op) && is_valid_utf8(e.ns) && is_valid_utf8(e.key) && is_valid_utf8(e.value_hash) &&
         (!e.prev_hash || is_valid_utf8(*e.prev_hash));
}

// Builds a Json tree from SAX events. stack_ holds pointers to the open containers, innermost
// last, and place() puts each new value into the innermost one. Any callback returning false stops
// the parse, and the first failure text is kept in `error`.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  // Non-negative integers are stored as unsigned values so that unsigned_int accepts them. Only
  // negative numbers stay signed.
  bool number_integer(number_integer_t v) override {
    return v >= 0 ? put(Json(static_cast<uint64_t>(v))) : put(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fault("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  // A name already present in the innermost object is refused: {"seq":1,"seq":2} fails with
  // "duplicate field `seq`". The accepted name waits in pending_key_ until place() inserts its
  // value.
  bool key(string_t& k) override {
    Json* obj = stack_.back();
    if (obj->contains(k)) return fault("duplicate field `" + k + "`");
    pending_key_ = std::move(k);
    return true;
  }
  // Keeps only the first recorded text, so an earlier fault() message is not overwritten.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = strip_prefix(ex.what());
    return false;
  }

 private:
  static std::string strip_prefix(std::string what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    auto pos = what.find("] ");
    return pos == std::string::npos ? what : what.substr(pos + 2);
  }
  bool fault(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  // Returns where the value now lives, so open() can push it. A container's siblings are added
  // only after it is closed and popped, so growth of the parent's storage never leaves a pointer
  // on stack_ dangling.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    // key() has already refused duplicates, so this emplace always inserts.
    auto [it, inserted] = parent->get_ref<Json::object_t&>().emplace(std::move(pending_key_), std::move(v));
    return &it->second;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= kMaxDepth) return fault("recursion limit exceeded");
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  std::string pending_key_;
};

// Renders a value for error texts: scalars in their JSON spelling inside backticks, strings quoted
// by write_json_string, and containers by kind only.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string f;
      quorl::write_json_float(v.get<double>(), f);
      return "floating point `" + f + "`";
    }
    case Json::value_t::string: {
      std::string s;
      quorl::write_json_string(v.get_ref<const std::string&>(), s);
      return "string " + s;
    }
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

// For example, "seq":"7" gives "invalid type: string \"7\", expected u64".
DatabaseError type_error(const Json& v, std::string_view expected) {
  return DatabaseError::serialization("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Typed member access for record readers.
class Members {
 public:
  explicit Members(const Json& obj) : obj_(obj) {}

  const Json* find(const char* name) const {
    auto it = obj_.find(name);
    return it == obj_.end() ? nullptr : &*it;
  }
  // A missing member fails with "missing field `name`"; find() alone reports absence as nullptr.
  Result<const Json*> need(const char* name) const {
    const Json* v = find(name);
    if (!v) return fail(DatabaseError::serialization(std::string("missing field `") + name + "`"));
    return v;
  }
  Result<std::string> string(const char* name) const {
    auto v = need(name);
    if (!v) return fail(std::move(v).error());
    if (!(*v)->is_string()) return fail(type_error(**v, "a string"));
    return (*v)->get<std::string>();
  }
  // Sorts failures into two kinds. A negative integer or one above `max` is an invalid value. Any
  // other non-integer (string, float, bool, null) is an invalid type. For example, version
  // 4294967296 with the u32 maximum gives "invalid value: integer `4294967296`, expected u32".
  Result<uint64_t> unsigned_int(const char* name, uint64_t max, const char* type_name) const {
    auto v = need(name);
    if (!v) return fail(std::move(v).error());
    // Because number_integer stores non-negatives as unsigned, only negative integers reach this
    // branch: -1 gives "invalid value: integer `-1`, expected u64".
    if ((*v)->is_number_integer() && (*v)->get<int64_t>() < 0 && !(*v)->is_number_unsigned()) {
      return fail(DatabaseError::serialization("invalid value: " + describe(**v) + ", expected " + type_name));
    }
    if (!(*v)->is_number_unsigned()) return fail(type_error(**v, type_name));
    uint64_t n = (*v)->get<uint64_t>();
    if (n > max) return fail(DatabaseError::serialization("invalid value: " + describe(**v) + ", expected " + type_name));
    return n;
  }

 private:
  const Json& obj_;
};

}  // namespace

std::string format_crc32(std::string_view bytes) {
  // crc32 with a null buffer returns zlib's starting value, which the loop then extends piece by
  // piece.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed large inputs in pieces.
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "crc32:";
  // Emits eight hex digits, most significant first and zero-padded: a CRC of 0x1a2b gives
  // "crc32:00001a2b".
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(crc >> shift) & 0xf]);
  return out;
}

// Members come in byte order of their names: key, ns, op, prev_hash, seq, timestamp, value,
// value_hash, version. The checksum itself is excluded. An absent value is written as null, and
// parse_log_entry reads a null or missing value as absent, so a read entry recomputes the checksum
// it was written with.
std::string entry_canonical_text(const LogEntry& e) {
  std::string out;
  out.reserve(160 + e.ns.size() + e.key.size());
  out += "{\"key\":";
  quorl::write_json_string(e.key, out);
  out += ",\"ns\":";
  quorl::write_json_string(e.ns, out);
  out += ",\"op\":";
  quorl::write_json_string(e.op, out);
  out += ",\"prev_hash\":";
  append_opt_string(e.prev_hash, out);
  out += ",\"seq\":";
  quorl::write_json_u64(e.seq, out);
  out += ",\"timestamp\":";
  quorl::write_json_string(e.timestamp.to_rfc3339_z(), out);
  out += ",\"value\":";
  if (e.value) {
    quorl::write_canonical_json(*e.value, out);
  } else {
    out += "null";
  }
  out += ",\"value_hash\":";
  quorl::write_json_string(e.value_hash, out);
  out += ",\"version\":";
  quorl::write_json_u64(e.version, out);
  out += "}";
  return out;
}

std::string compute_entry_checksum(const LogEntry& e) { return format_crc32(entry_canonical_text(e)); }

// The whole text is compared, "crc32:" prefix included.
bool verify_entry_checksum(const LogEntry& e) { return compute_entry_checksum(e) == e.checksum; }

// Writes e.checksum as it stands and does not compute it, so the caller sets it first. The value
// member appears only when present.
Result<std::string> entry_line(const LogEntry& e) {
  if (!texts_valid(e)) return fail(DatabaseError::serialization("invalid UTF-8 in a log entry text"));
  std::string out;
  out.reserve(200 + e.ns.size() + e.key.size());
  out += "{\"version\":";
  quorl::write_json_u64(e.version, out);
  out += ",\"op\":";
  quorl::write_json_string(e.op, out);
  out += ",\"ns\":";
  quorl::write_json_string(e.ns, out);
  out += ",\"key\":";
  quorl::write_json_string(e.key, out);
  out += ",\"value_hash\":";
  quorl::write_json_string(e.value_hash, out);
  out += ",\"prev_hash\":";
  append_opt_string(e.prev_hash, out);
  out += ",\"timestamp\":";
  quorl::write_json_string(e.timestamp.to_rfc3339_z(), out);
  out += ",\"seq\":";
  quorl::write_json_u64(e.seq, out);
  if (e.value) {
    out += ",\"value\":";
    quorl::write_canonical_json(*e.value, out);
  }
  out += ",\"checksum\":";
  quorl::write_json_string(e.checksum, out);
  out += "}";
  return out;
}

Result<Json> parse_json_strict(std::string_view text) {
  StrictBuilder builder;
  // The final `true` makes the parse strict, so text after the one value is refused.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    // Falls back to "invalid JSON" when the parser stopped without the builder recording a text.
    return fail(DatabaseError::serialization(builder.error.empty() ? std::string("invalid JSON") : builder.error));
  }
  return std::move(builder.root);
}

// Members are checked in this order, and the first failure is the one reported: version, op, ns,
// key, value_hash, prev_hash, timestamp, seq, value, checksum. Unknown members are ignored. The
// checksum is read but not verified here; verify_entry_checksum does that.
Result<LogEntry> parse_log_entry(std::string_view line) {
  auto doc = parse_json_strict(line);
  if (!doc) return fail(std::move(doc).error());
  if (!doc->is_object()) return fail(type_error(*doc, "struct LogEntry"));
  Members m(*doc);
  LogEntry e;
  auto version = m.unsigned_int("version", std::numeric_limits<uint32_t>::max(), "u32");
  if (!version) return fail(std::move(version).error());
  e.version = static_cast<uint32_t>(*version);
  // Each of the four required strings is moved into its field through the paired pointer; the
  // first missing or non-string one ends the parse.
  for (auto [name, field] : {std::pair{"op", &e.op}, {"ns", &e.ns}, {"key", &e.key}, {"value_hash", &e.value_hash}}) {
    auto s = m.string(name);
    if (!s) return fail(std::move(s).error());
    *field = std::move(*s);
  }
  // A missing or null prev_hash leaves it absent; any other non-string is a type error.
  if (const Json* prev = m.find("prev_hash"); prev && !prev->is_null()) {
    if (!prev->is_string()) return fail(type_error(*prev, "a string"));
    e.prev_hash = prev->get<std::string>();
  }
  auto ts = m.string("timestamp");
  if (!ts) return fail(std::move(ts).error());
  std::string ts_error;
  auto parsed = Timestamp::parse_rfc3339(*ts, &ts_error);
  if (!parsed) return fail(DatabaseError::serialization("invalid timestamp `" + *ts + "`: " + ts_error));
  e.timestamp = *parsed;
  auto seq = m.unsigned_int("seq", std::numeric_limits<uint64_t>::max(), "u64");
  if (!seq) return fail(std::move(seq).error());
  e.seq = *seq;
  if (const Json* value = m.find("value"); value && !value->is_null()) e.value = *value;
  auto checksum = m.string("checksum");
  if (!checksum) return fail(std::move(checksum).error());
  e.checksum = std::move(*checksum);
  return e;
}

// For example, last_seq 42 and segment 3 give {"last_seq":42,"current_segment":3}.
std::string metadata_text(const WalMetadata& m) {
  std::string out = "{\"last_seq\":";
  quorl::write_json_u64(m.last_seq, out);
  out += ",\"current_segment\":";
  quorl::write_json_u64(m.current_segment, out);
  out += "}";
  return out;
}

Result<WalMetadata> parse_wal_metadata(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return fail(std::move(doc).error());
  if (!doc->is_object()) return fail(type_error(*doc, "struct WalMetadata"));
  Members m(*doc);
  auto last = m.unsigned_int("last_seq", std::numeric_limits<uint64_t>::max(), "u64");
  if (!last) return fail(std::move(last).error());
  // current_segment is bounded to u32; a larger number is an invalid value.
  auto seg = m.unsigned_int("current_segment", std::numeric_limits<uint32_t>::max(), "u32");
  if (!seg) return fail(std::move(seg).error());
  return WalMetadata{*last, static_cast<uint32_t>(*seg)};
}

}  // namespace vessik::persistence
