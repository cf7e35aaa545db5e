// The strict reader. Syntax errors are positioned where they are found; semantic errors (invalid
// type, value or length, missing or duplicate field, a caller's fail()) are positioned by the
// innermost read_* boundary that sees them, after that boundary has consumed what it could.
#include "quorl/src/primitives/json_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/debug_text.h"
#include "quorl/src/primitives/utf8.h"

namespace quorl {
namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";

// These four are exactly the whitespace characters JSON allows; any other byte, form feed
// included, is not skipped.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run of a string's bytes from `i` that need no decoding, up to a quote, a backslash, a
// control character or the end of the text, tested eight bytes at once: where it ends, and
// whether every byte of it is ASCII (such a run needs no UTF-8 check).
struct PlainRun {
  size_t end;
  bool ascii;
};

PlainRun plain_run(const char* data, size_t i, size_t size) {
  // Multiplying a byte by kOnes copies it into all eight lanes. Subtracting 0x20 in every lane and
  // masking with ~w marks lanes below 0x20 but never a byte at or above 0x80, whose high bit ~w
  // clears. XOR with a copied quote or backslash turns matching bytes into zeros for zero_bytes.
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // The high bit of each byte that is zero. A borrow may also mark bytes above a zero one, never
  // below it, so the lowest mark is exact.
  auto zero_bytes = [](uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  uint64_t highs = 0;
  // Written as `size - i >= 8` rather than `i + 8 <= size`, so the test cannot wrap.
  while (size - i >= 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;  // bytes below 0x20, as above
    const uint64_t found = control | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
    if (found) {
      if constexpr (std::endian::native == std::endian::little) {
        // On little-endian, the lowest set bit lies in the first byte that stops the run. For a
        // lowest mark at bit 23, stop is 2. Only the bytes before `stop` add their high bits to
        // `highs`.
        const int stop = std::countr_zero(found) / 8;
        highs |= w & kHighs & ((uint64_t{1} << (8 * stop)) - 1);
        return {i + static_cast<size_t>(stop), highs == 0};
      }
      // On other byte orders, the loop below rescans this word one byte at a time from `i`.
      break;
    }
    // The whole word is plain: its high bits are kept for the ASCII answer, and the scan moves on.
    highs |= w & kHighs;
    i += 8;
  }
  // Handles the tail of fewer than eight bytes, or the rescan, byte by byte with the same stopping
  // set.
  while (i < size) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    highs |= c & 0x80;
    ++i;
  }
  return {i, highs == 0};
}

// Shortest digits, as the reader's messages show floats: "1.5", "1e16", "1.5e-7".
std::string float_text(double d) {
  std::string s;
  write_json_float(d, s);
  // Reuses the canonical float text and drops the '+' from the exponent, so "1e+16" becomes
  // "1e16"; "1.0" keeps its ".0".
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  return s;
}

size_t array_length(const RecordShape& shape) {
  // Zero means every field. Otherwise the count is capped at the number of fields: with 5 fields,
  // array_fields 3 gives 3 and array_fields 9 gives 5.
  return shape.array_fields ? std::min(shape.array_fields, shape.fields.size()) : shape.fields.size();
}

std::string length_text(const RecordShape& shape) {
  std::string s(shape.expecting);
  s += " with ";
  s += std::to_string(array_length(shape));
  s += array_length(shape) == 1 ? " element" : " elements";
  return s;
}

}  // namespace

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- positions and errors -------------------------------------------------------------------

bool JsonReader::at(size_t index, const char* message) {
  // Recomputes the line by scanning from the start of the text, which costs time linear in
  // `index`; this runs only when an error is reported. Only '\n' starts a new line.
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (data_[i] == '\n') ++line, line_start = i + 1;
  }
  error_ = {message, line, index - line_start};
  return false;
}

bool JsonReader::custom(std::string message) {
  error_ = {std::move(message), 0, 0};
  return false;
}

bool JsonReader::fix(bool ok) {
  // Gives an error that has no position the current position of index_ and keeps its message; at()
  // overwrites the whole error, hence the message is saved first. An error that already has a
  // position is left alone, so the innermost read_* boundary wins.
  if (!ok && error_.line == 0) {
    std::string message = std::move(error_.message);
    at(index_, "");
    error_.message = std::move(message);
  }
  return ok;
}

bool JsonReader::fail(std::string message) {
  custom(std::move(message));
  return fix(false);
}

bool JsonReader::enter() {
  // Spends one unit of the depth budget. When the budget would reach zero, the unit is given back
  // before reporting the error, so a failure leaves the budget as it was. Each successful enter()
  // is matched by the caller's leave().
  if (--depth_left_ == 0) {
    ++depth_left_;
    return peek_error("recursion limit exceeded");
  }
  return true;
}

int JsonReader::skip_ws() {
  while (index_ < size_ && is_ws(data_[index_])) ++index_;
  // Returns the next byte as 0–255, or -1 at the end. The unsigned char cast keeps bytes at or
  // above 0x80 from looking like the end.
  return index_ < size_ ? static_cast<unsigned char>(data_[index_]) : -1;
}

bool JsonReader::finish() {
  // After the top-level value, only whitespace may remain.
  if (peek_ws() >= 0) return peek_error(kTrailingCharacters);
  return true;
}

// ---- scalars ----------------------------------------------------------------------------------

bool JsonReader::parse_ident(std::string_view rest) {
  // The caller has already consumed the first letter. Each byte is consumed before it is compared,
  // so "nul" at the end of the text gives the EOF error, while "nux" gives expected ident.
  for (char expected : rest) {
    if (index_ == size_) return here(kEofValue);
    if (data_[index_++] != expected) return here(kExpectedIdent);
  }
  return true;
}

bool JsonReader::decode_hex4(uint32_t& out) {
  if (size_ - index_ < 4) {
    // With fewer than four bytes left, the cursor moves to the end of the text, so the EOF error
    // points there.
    index_ = size_;
    return here(kEofString);
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = data_[index_ + k];
    uint32_t v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // A bad digit skips all four bytes before reporting, so the error position is the same
      // whichever digit was wrong.
      index_ += 4;
      return here(kInvalidEscape);
    }
    out = out * 16 + v;
  }
  index_ += 4;
  return true;
}

bool JsonReader::parse_unicode_escape(std::string& out) {
  constexpr const char* kLone = "lone leading surrogate in hex escape";
  constexpr const char* kEnd = "unexpected end of hex escape";
  uint32_t n;
  if (!decode_hex4(n)) return false;
  // A low surrogate may only follow a high one; on its own it is refused.
  if (n >= 0xDC00 && n <= 0xDFFF) return here(kLone);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(n, out);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ == size_) return here(kEofString);
    if (data_[index_++] != expected) return here(kEnd);
  }
  uint32_t n2;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return here(kLone);
  // Combines the surrogate pair: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
  append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
  return true;
}

bool JsonReader::parse_escape(std::string& out) {
  if (index_ == size_) return here(kEofString);
  const char c = data_[index_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    // JSON allows an escaped solidus; it decodes to a plain '/'.
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': return parse_unicode_escape(out);
    default: return here(kInvalidEscape);
  }
}

// At the byte after the opening quote.
bool JsonReader::parse_str(std::string& out) {
  // Each turn copies one plain run, then handles the byte that stopped it: a closing quote, an
  // escape, or a control character. `ascii` accumulates over all runs, so the UTF-8 check runs
  // only when some raw byte was at or above 0x80.
  out.clear();
  bool ascii = true;
  for (;;) {
    const size_t start = index_;
    const PlainRun run = plain_run(data_, index_, size_);
    index_ = run.end;
    ascii = ascii && run.ascii;
    // Reaching the end inside a string is reported as EOF; the pending run is not copied, since
    // the string is failing anyway.
    if (index_ == size_) return here(kEofString);
    out.append(data_ + start, index_ - start);
    const char c = data_[index_++];
    if (c == '"') {
      // An escape adds a whole character: only bytes taken as they stand can break the UTF-8.
      if (!ascii && !is_valid_utf8(out)) return here("invalid unicode code point");
      return true;
    }
    // plain_run stops only on a quote, a backslash, a control byte or the end, so anything other
    // than a backslash here is a control byte.
    if (c != '\\') return here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
  }
}

// What parse_str checks, with the same errors; a string without escapes is checked where it lies.
bool JsonReader::skip_str() {
  const size_t start = index_;
  // Fast path: when the first run ends on the closing quote, the string is checked where it lies
  // and nothing is copied. Otherwise (an escape, a control byte or the end) it falls back to
  // parse_str from the same start, which index_ still holds, so the errors are identical.
  const PlainRun run = plain_run(data_, start, size_);
  if (run.end == size_ || data_[run.end] != '"') {
    std::string decoded;
    return parse_str(decoded);
  }
  index_ = run.end + 1;
  if (!run.ascii && !is_valid_utf8(std::string_view(data_ + start, run.end - start))) {
    return here("invalid unicode code point");
  }
  return true;
}

// At '-' or a digit.
bool JsonReader::parse_number(Number& out) {
  const size_t start = index_;
  // The grammar is an optional '-', then '0' or a nonzero digit followed by digits, then an
  // optional fraction and an optional exponent.
  const bool positive = data_[index_] != '-';
  if (!positive) eat();
  if (index_ == size_) return here(kEofValue);
  const char first = data_[index_++];
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero followed by another digit, as in "01", is refused.
    if (index_ < size_ && is_digit(data_[index_])) return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (index_ < size_ && is_digit(data_[index_])) {
      const auto digit = static_cast<uint64_t>(data_[index_] - '0');
      // significand * 10 + digit would exceed UINT64_MAX exactly when significand > (UINT64_MAX -
      // digit) / 10. After that, digits are still consumed, and the number is parsed as a float.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return here(kInvalidNumber);
  }
  bool is_float = overflow;
  if (index_ < size_ && data_[index_] == '.') {
    is_float = true;
    eat();
    const size_t digits = index_;
    while (index_ < size_ && is_digit(data_[index_])) eat();
    // "1." with no digits after the point is an invalid number when another byte follows, and an
    // EOF error when the text ends there.
    if (index_ == digits) return index_ < size_ ? peek_error(kInvalidNumber) : peek_error(kEofValue);
  }
  if (index_ < size_ && (data_[index_] == 'e' || data_[index_] == 'E')) {
    is_float = true;
    eat();
    if (index_ < size_ && (data_[index_] == '+' || data_[index_] == '-')) eat();
    if (index_ == size_) return here(kEofValue);
    // An exponent needs at least one digit: "1e" at the end gives EOF, and "1e+x" gives invalid
    // number.
    if (!is_digit(data_[index_++])) return here(kInvalidNumber);
    while (index_ < size_ && is_digit(data_[index_])) eat();
  }
  if (!is_float) {
    if (positive) {
      out = {Number::kU64, significand};
    } else if (significand == 0) {
      // A non-negative integer is kept as u64, so only negative integers become kI64. This is how
      // read_value keeps the unsigned invariant.
      out = {Number::kF64, 0, 0, -0.0};  // "-0" has no integer form of its own
    } else if (significand <= (uint64_t{1} << 63)) {
      // Magnitudes up to 2^63 fit in an int64: 0 - 2^63 wraps to 2^63 in unsigned arithmetic and
      // converts to INT64_MIN. Anything more negative falls back to a double.
      out = {Number::kI64, 0, static_cast<int64_t>(0 - significand)};
    } else {
      out = {Number::kF64, 0, 0, -static_cast<double>(significand)};
    }
    return true;
  }
  double d = 0;
  // from_chars reads the whole token, sign included; it reports result_out_of_range for both
  // overflow and underflow.
  const auto r = std::from_chars(data_ + start, data_ + index_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first significant digit.
    const char* p = data_ + start + (positive ? 0 : 1);
    const char* end = data_ + index_;
    // Works out the decimal exponent of the first significant digit from the digits as written.
    // For "123.4e400", int_digits is 3, so lead is 2 and lead + exp is 402, which is out of range.
    // For "0.00012e-400", three zeros after the point give lead -4, so the sum is negative and the
    // value underflows to a signed zero.
    int64_t lead = 0;  // exponent of the first significant digit, before the written exponent
    bool seen = false, after_point = false;
    int64_t int_digits = 0, zeros_after_point = 0;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
      } else if (!seen && *p == '0') {
        if (after_point) ++zeros_after_point;
      } else {
        if (!seen) seen = true, lead = after_point ? -(zeros_after_point + 1) : 0;
        if (!after_point) ++int_digits;
      }
    }
    if (int_digits > 0) lead = int_digits - 1;
    int64_t exp = 0;
    if (p != end) {
      ++p;
      const bool neg = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // The exponent stops growing once it passes 10^9, so a very long exponent cannot overflow
      // int64 while still deciding the sign correctly.
      for (; p != end; ++p) exp = exp < 1'000'000'000 ? exp * 10 + (*p - '0') : exp;
      if (neg) exp = -exp;
    }
    if (lead + exp > 0) return here("number out of range");
    d = positive ? 0.0 : -0.0;
  }
  out = {Number::kF64, 0, 0, d};
  return true;
}

bool JsonReader::invalid_type(std::string_view expecting) {
  std::string what;
  // Consumes the offending scalar so that fix() places the error after it; nothing is consumed for
  // '[' or '{'. If reading that scalar fails, its syntax error is reported instead. At the end of
  // the text, `c` is 0 and leads to expected value.
  const int c = index_ < size_ ? static_cast<unsigned char>(data_[index_]) : 0;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      what = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      what = "string ";
      append_debug_quoted(s, what);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return peek_error(kExpectedValue);
      Number n;
      if (!parse_number(n)) return false;
      if (n.kind == Number::kF64) {
        what = "floating point `" + float_text(n.f) + "`";
      } else {
        // The message keeps the number's kind: "-3" is reported as integer `-3`, while "1.5" and
        // an overflowing integer are reported as floating point.
        what = "integer `" + (n.kind == Number::kU64 ? std::to_string(n.u) : std::to_string(n.i)) + "`";
      }
    }
  }
  custom("invalid type: " + what + ", expected " + std::string(expecting));
  return fix(false);
}

bool JsonReader::invalid_value(const Number& n, std::string_view expecting) {
  // Used only for integer kinds. The error is placed at the cursor, just after the number.
  const std::string v = n.kind == Number::kU64 ? std::to_string(n.u) : std::to_string(n.i);
  return fail("invalid value: integer `" + v + "`, expected " + std::string(expecting));
}

bool JsonReader::read_number(Number& out, std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  // A value that does not start a number is reported as an invalid type against `expecting`, and
  // the value is consumed.
  if (c != '-' && !is_digit(static_cast<char>(c))) return invalid_type(expecting);
  return parse_number(out);
}

bool JsonReader::read_u64(uint64_t& out, std::string_view expecting) {
  Number n;
  if (!read_number(n, expecting)) return false;
  // A float is a type error, while a negative integer is a value error: -1 gives "invalid value:
  // integer `-1`, expected …".
  if (n.kind == Number::kF64)
    return fail("invalid type: floating point `" + float_text(n.f) + "`, expected " + std::string(expecting));
  if (n.kind == Number::kI64) return invalid_value(n, expecting);
  out = n.u;
  return true;
}

bool JsonReader::read_u32(uint32_t& out) {
  uint64_t v;
  if (!read_u64(v, "u32")) return false;
  // For example, 4294967296 is reported as an invalid value for u32.
  if (v > UINT32_MAX) return invalid_value({Number::kU64, v}, "u32");
  out = static_cast<uint32_t>(v);
  return true;
}

bool JsonReader::read_i64(int64_t& out) {
  Number n;
  if (!read_number(n, "i64")) return false;
  if (n.kind == Number::kF64) return fail("invalid type: floating point `" + float_text(n.f) + "`, expected i64");
  // Negative values are already kI64; only an unsigned value above INT64_MAX is refused.
  if (n.kind == Number::kU64 && n.u > static_cast<uint64_t>(INT64_MAX)) return invalid_value(n, "i64");
  out = n.kind == Number::kU64 ? static_cast<int64_t>(n.u) : n.i;
  return true;
}

bool JsonReader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  // Any number kind is accepted; integers are converted, which can round above 2^53.
  out = n.kind == Number::kF64 ? n.f : n.kind == Number::kU64 ? static_cast<double>(n.u) : static_cast<double>(n.i);
  return true;
}

bool JsonReader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  // The first letter is consumed, then the rest is checked, so "tx" gives expected ident.
  if (c == 't' || c == 'f') {
    eat();
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  return invalid_type("a boolean");
}

bool JsonReader::read_null() {
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != 'n') return invalid_type("unit");
  eat();
  return parse_ident("ull");
}

bool JsonReader::read_string(std::string& out, std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '"') return invalid_type(expecting);
  eat();
  return parse_str(out);
}

bool JsonReader::read_timestamp(Timestamp& out) {
  std::string text;
  if (!read_string(text, "an RFC 3339 formatted date and time string")) return false;
  std::string error;
  auto t = Timestamp::parse_rfc3339(text, &error);
  // Timestamp's own message is positioned after the string that was read.
  if (!t) return fail(std::move(error));
  out = *t;
  return true;
}

bool JsonReader::read_null_or_value(bool& is_null) {
  // Consumes only a null, and leaves the cursor on anything else for the caller's own read. At the
  // end, -1 is not 'n', so the caller's read reports the EOF.
  is_null = peek_ws() == 'n';
  if (!is_null) return true;
  eat();
  return parse_ident("ull");
}

bool JsonReader::read_optional_string(std::optional<std::string>& out) {
  bool is_null;
  if (!read_null_or_value(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

// ---- containers -------------------------------------------------------------------------------

// Steps inside a container that must open with `bracket`; the caller later leaves it and closes it
// with close_after().
bool JsonReader::open_container(char bracket, std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  // Depth is checked before the bracket is consumed.
  if (c != bracket) return invalid_type(expecting);
  if (!enter()) return false;
  eat();
  return true;
}

// Whether another element (close `]`) or key (close `}`) follows, consuming the comma before it.
// On a key, the cursor is left on its opening quote.
bool JsonReader::has_next(char close, bool& first, bool& has) {
  // The first element needs no comma; each later one needs a comma and then a value. "[1,]" gives
  // trailing comma, and "[1 2]" gives expected `,` or `]`. For objects, the quote is left for the
  // caller to consume.
  const bool keys = close == '}';
  const int c = peek_ws();
  if (c < 0) return peek_error(keys ? kEofObject : kEofList);
  if (c == close) {
    has = false;
    return true;
  }
  has = true;
  int next = c;
  if (first) {
    first = false;
  } else {
    if (c != ',') return peek_error(keys ? "expected `,` or `}`" : "expected `,` or `]`");
    eat();
    next = peek_ws();
    if (next == close) return peek_error(kTrailingComma);
    if (next < 0) return peek_error(kEofValue);
  }
  return !keys || next == '"' ? true : peek_error("key must be a string");
}

bool JsonReader::parse_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return c < 0 ? peek_error(kEofObject) : peek_error("expected `:`");
}

bool JsonReader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  // Reached after a fixed number of elements: "[1,2,3]" read as two elements gives trailing
  // characters, while "[1,2,]" gives trailing comma.
  if (c == ',') {
    eat();
    return peek_ws() == ']' ? peek_error(kTrailingComma) : peek_error(kTrailingCharacters);
  }
  return c < 0 ? peek_error(kEofList) : peek_error(kTrailingCharacters);
}

bool JsonReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  // A comma is reported as a trailing comma without looking past it.
  if (c == ',') return peek_error(kTrailingComma);
  return c < 0 ? peek_error(kEofObject) : peek_error(kTrailingCharacters);
}

// The closing bracket is consumed even after a failed body, so that a body's positionless error
// points past it; the body's error wins over the closing one.
bool JsonReader::close_after(bool ok, bool is_seq) {
  if (ok) return is_seq ? end_seq() : end_map();
  // The attempt to close may move the cursor, and its own error is discarded, so an error without
  // a position lands after the closing bracket. For example, a missing field in {"a":1} is
  // reported after the '}'.
  JsonError body = std::move(error_);
  is_seq ? end_seq() : end_map();
  error_ = std::move(body);
  return fix(false);
}

bool JsonReader::read_record(const RecordShape& shape, FunctionRef<bool(size_t)> field) {
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  // Accepts the object form, or the array form unless shape.object_only is set.
  if (c != '{' && (c != '[' || shape.object_only)) return invalid_type(shape.expecting);
  if (!enter()) return false;
  eat();
  const size_t n = shape.fields.size();
  bool ok = true, first = true, has = false;
  if (c == '[') {
    // The array form fills fields by position for the first array_length(shape) elements. A
    // shorter array gives "invalid length i", and a longer one fails in end_seq.
    for (size_t i = 0; ok && i < array_length(shape); ++i) {
      ok = has_next_element(first, has);
      if (ok && !has) ok = custom("invalid length " + std::to_string(i) + ", expected " + length_text(shape));
      if (ok) ok = field(i);
    }
    leave();
    return close_after(ok, true);
  }
  // Bit i is set once field i has been read.
  uint64_t seen = 0;
  std::string key;
  while (ok && (ok = has_next_key(first, has)) && has) {
    eat();
    if (!(ok = parse_str(key))) break;
    size_t i = 0;
    while (i < n && shape.fields[i] != key) ++i;
    if (i < n && (seen >> i & 1)) {
      // A duplicate is caught before its colon; the error has no position, so close_after places
      // it.
      ok = custom("duplicate field `" + key + "`");
      break;
    }
    if (!(ok = parse_colon())) break;
    if (i < n) {
      seen |= uint64_t{1} << i;
      ok = field(i);
    } else {
      ok = skip_value();
    }
  }
  // Required fields are checked after all members, in declaration order, so the first missing one
  // is reported; bit i of optional_mask exempts field i.
  for (size_t i = 0; ok && i < n; ++i) {
    if (!(seen >> i & 1) && !(shape.optional_mask >> i & 1)) {
      ok = custom("missing field `" + std::string(shape.fields[i]) + "`");
    }
  }
  leave();
  return close_after(ok, false);
}

bool JsonReader::read_seq(FunctionRef<bool()> element, std::string_view expecting) {
  if (!open_container('[', expecting)) return false;
  bool ok = true, first = true, has = false;
  while (ok && (ok = has_next_element(first, has)) && has) ok = element();
  leave();
  return close_after(ok, true);
}

bool JsonReader::read_tuple(size_t n, FunctionRef<bool(size_t)> element, std::string_view expecting) {
  if (!open_container('[', expecting)) return false;
  bool ok = true, first = true, has = false;
  for (size_t i = 0; ok && i < n; ++i) {
    ok = has_next_element(first, has);
    // Exactly n elements are required: fewer give "invalid length i", and more fail in end_seq.
    if (ok && !has) ok = custom("invalid length " + std::to_string(i) + ", expected " + std::string(expecting));
    if (ok) ok = element(i);
  }
  leave();
  return close_after(ok, true);
}

bool JsonReader::read_map(FunctionRef<bool(std::string&&)> member, std::string_view expecting) {
  if (!open_container('{', expecting)) return false;
  bool ok = true, first = true, has = false;
  std::string key;
  while (ok && (ok = has_next_key(first, has)) && has) {
    eat();
    // The key is moved into the callback, which decides what to do with duplicates; parse_str
    // clears `key` before filling it, so the moved-from string can be reused.
    ok = parse_str(key) && parse_colon() && member(std::move(key));
  }
  leave();
  return close_after(ok, false);
}

bool JsonReader::read_enum(std::span<const std::string_view> names, FunctionRef<bool(size_t, bool)> variant) {
  // A variant is either a bare string, which calls variant(index, false), or a one-member object
  // {"name": value}, which calls variant(index, true) so the callback reads the value.
  auto read_name = [&](size_t& index) {
    std::string name;
    if (!read_string(name, "variant identifier")) return false;
    for (index = 0; index < names.size(); ++index) {
      if (names[index] == name) return true;
    }
    std::string message = "unknown variant `" + name + "`, ";
    if (names.empty()) {
      message += "there are no variants";
    } else {
      // Two names read "expected `a` or `b`"; three or more read "expected one of `a`, `b`, `c`".
      message += names.size() <= 2 ? "expected " : "expected one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) message += names.size() == 2 ? " or " : ", ";
        message += '`';
        message += names[i];
        message += '`';
      }
    }
    return fail(std::move(message));
  };
  const int c = peek_ws();
  if (c == '"') {
    size_t index;
    return read_name(index) && variant(index, false);
  }
  if (c != '{') return c < 0 ? peek_error(kEofValue) : peek_error(kExpectedValue);
  if (!enter()) return false;
  eat();
  size_t index;
  const bool ok = read_name(index) && parse_colon() && variant(index, true);
  leave();
  if (!ok) return false;
  const int close = peek_ws();
  if (close == '}') {
    eat();
    return true;
  }
  // The object must hold exactly one member; anything other than '}' after it is reported as
  // expected value.
  return close < 0 ? here(kEofObject) : here(kExpectedValue);
}

// ---- free values --------------------------------------------------------------------------------

// Builds into `out` unless it is null (then only validates). Nesting is bounded by enter().
bool JsonReader::parse_any(Json* out) {
  // One routine both builds and validates. A null `out` only checks the text, and strings are then
  // checked with skip_str so nothing is copied. Nesting goes through recursive parse_any calls,
  // bounded by enter().
  const int c = peek_ws();
  if (c < 0) return peek_error(kEofValue);
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      if (out) *out = nullptr;
      return true;
    case 't':
    case 'f':
      eat();
      if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
      if (out) *out = c == 't';
      return true;
    case '"': {
      eat();
      if (!out) return skip_str();
      std::string s;
      if (!parse_str(s)) return false;
      *out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      if (out) *out = Json::array();
      bool ok = true, first = true, has = false;
      while (ok && (ok = has_next_element(first, has)) && has) {
        if (out) {
          Json item;
          ok = parse_any(&item);
          // Each item is parsed into a local and moved in only on success.
          if (ok) out->get_ref<Json::array_t&>().push_back(std::move(item));
        } else {
          ok = parse_any(nullptr);
        }
      }
      leave();
      return close_after(ok, true);
    }
    case '{': {
      if (!enter()) return false;
      eat();
      if (out) *out = Json::object();
      bool ok = true, first = true, has = false;
      std::string key;
      while (ok && (ok = has_next_key(first, has)) && has) {
        eat();
        if (!(ok = parse_str(key) && parse_colon())) break;
        if (out) {
          Json item;
          ok = parse_any(&item);
          // insert_or_assign keeps the last value of a repeated key.
          if (ok) out->get_ref<Json::object_t&>().insert_or_assign(std::move(key), std::move(item));
        } else {
          ok = parse_any(nullptr);
        }
      }
      leave();
      return close_after(ok, false);
    }
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return peek_error(kExpectedValue);
      Number n;
      if (!parse_number(n)) return false;
      if (out) {
        // kU64 is stored as number_unsigned and kI64 as number_integer, which is negative by
        // construction, so parsed values satisfy the unsigned invariant; "-0" arrives as the float
        // -0.0.
        if (n.kind == Number::kU64) {
          *out = n.u;
        } else if (n.kind == Number::kI64) {
          *out = n.i;
        } else {
          *out = n.f;
        }
      }
      return true;
    }
  }
}

// Both entry points pass through fix(), so any error without a position gets the cursor's
// position.
bool JsonReader::read_value(Json& out) { return fix(parse_any(&out)); }
bool JsonReader::skip_value() { return fix(parse_any(nullptr)); }

Result<Json, JsonError> parse_json(std::string_view text) {
  JsonReader r(text);
  Json v;
  // The text must hold one value followed only by whitespace; otherwise the reader's error is
  // returned.
  if (!r.read_value(v) || !r.finish()) return make_unexpected(r.error());
  return v;
}

}  // namespace quorl
