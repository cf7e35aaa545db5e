// The strict JSON reader for records from files and the network: a pull-style cursor over an
// exact (pointer, length) input. No BOM, NUL bytes are data, trailing characters refused, a record
// field given twice refused (inside a free JSON value the later member wins), nesting limited to
// kMaxDepth - 1 levels. Every record of the system (log lines, the log's metadata, value files,
// wire messages) is read by this reader, so these rules hold everywhere. Errors read "<what> at line L column C": L is
// 1-based, C is the 1-based column of the last byte consumed (0 when nothing on the line was), so a record's
// writer-independent errors (missing or duplicate field, invalid type or length) point where the
// reading stopped.
//
// Every read_* call is one boundary: it reads one value at the cursor, and on failure leaves
// `error()` set and returns false; the reader is then spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorl/src/primitives/json.h"
#include "quorl/src/primitives/result.h"
#include "quorl/src/primitives/timestamp.h"

namespace quorl {

struct JsonError {
  std::string message;
  size_t line = 0;  // 0: the error has no position
  size_t column = 0;
  // The message, then " at line L column C" when the error has a position.
  std::string to_string() const;
};

// A non-owning reference to a callable; the callbacks below never outlive the call they are given to.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// The shape of a record: what a wrong type is reported as expecting ("struct FullKey"), its field
// names in declaration order, which fields may be missing (then they are left as they were), and
// whether the array form is refused.
struct RecordShape {
  std::string_view expecting;
  std::span<const std::string_view> fields;
  uint64_t optional_mask = 0;  // bit i: field i may be missing
  bool object_only = false;
  // The array form carries only the first this many fields (0: all); later fields are extensions
  // that only the object form can carry, so records written before them still read.
  size_t array_fields = 0;
};

class JsonReader {
 public:
  // The one nesting bound of every JSON text the system reads: at most kMaxDepth - 1 levels.
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view input) : data_(input.data()), size_(input.size()) {}

  // Any JSON value. Strings are validated UTF-8; non-negative integers become number_unsigned,
  // negative ones number_integer, integers beyond 64 bits floats; a later duplicate member wins.
  bool read_value(Json& out);
  // One value of any kind, validated and dropped.
  bool skip_value();

  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_bool(bool& out);
  bool read_u64(uint64_t& out, std::string_view expecting = "u64");
  bool read_u32(uint32_t& out);
  bool read_i64(int64_t& out);
  bool read_f64(double& out);
  // JSON null (a unit value).
  bool read_null();
  // RFC 3339 text with any offset, converted to UTC.
  bool read_timestamp(Timestamp& out);

  // Optional values: when the next value is null it is consumed and `is_null` set; otherwise the
  // caller reads the value itself.
  bool read_null_or_value(bool& is_null);
  bool read_optional_string(std::optional<std::string>& out);

  // A record as an object (members in any order, unknown ones skipped, repeats refused, missing
  // required fields refused) or, unless the shape is object_only, as an array of its fields in
  // order. `field(i)` reads field i.
  bool read_record(const RecordShape& shape, FunctionRef<bool(size_t)> field);
  // An array; `element()` reads one element per call.
  bool read_seq(FunctionRef<bool()> element, std::string_view expecting = "a sequence");
  // An array of exactly n elements, `element(i)` reading element i.
  bool read_tuple(size_t n, FunctionRef<bool(size_t)> element, std::string_view expecting);
  // An object; `member(key)` reads the value of one member. Repeats are the callback's business.
  bool read_map(FunctionRef<bool(std::string&& key)> member, std::string_view expecting = "a map");
  // An externally tagged union: {"Name": content} calls variant(i, true) to read the content; the
  // bare string "Name" calls variant(i, false), which fails unless the variant has no data.
  bool read_enum(std::span<const std::string_view> names, FunctionRef<bool(size_t, bool)> variant);

  // After the top-level value: only whitespace may follow.
  bool finish();

  // Fails the read with `message` positioned at the cursor (after the value just read).
  bool fail(std::string message);

  const JsonError& error() const { return error_; }
  size_t offset() const { return index_; }

 private:
  struct Number {
    enum Kind { kU64, kI64, kF64 } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  // The byte at the next token (whitespace skipped), or -1 at the end.
  int peek_ws() {
    const int c = index_ < size_ ? static_cast<unsigned char>(data_[index_]) : -1;
    return c > ' ' ? c : skip_ws();
  }
  int skip_ws();
  void eat() { ++index_; }
  bool at(size_t index, const char* message);
  bool here(const char* message) { return at(index_, message); }
  bool peek_error(const char* message) { return at(index_ < size_ ? index_ + 1 : size_, message); }
  bool custom(std::string message);
  bool fix(bool ok);
  bool enter();
  void leave() { ++depth_left_; }

  bool parse_ident(std::string_view rest);
  bool parse_str(std::string& out);
  bool skip_str();
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex4(uint32_t& out);
  bool parse_number(Number& out);
  bool read_number(Number& out, std::string_view expecting);
  bool invalid_type(std::string_view expecting);
  bool invalid_value(const Number& n, std::string_view expecting);
  bool open_container(char bracket, std::string_view expecting);
  bool has_next(char close, bool& first, bool& has);
  bool has_next_element(bool& first, bool& has) { return has_next(']', first, has); }
  bool has_next_key(bool& first, bool& has) { return has_next('}', first, has); }
  bool parse_colon();
  bool end_seq();
  bool end_map();
  bool close_after(bool ok, bool is_seq);
  bool parse_any(Json* out);

  const char* data_;
  size_t size_;
  size_t index_ = 0;
  int depth_left_ = kMaxDepth;
  JsonError error_;
};

// A whole document holding one JSON value.
Result<Json, JsonError> parse_json(std::string_view text);

}  // namespace quorl
