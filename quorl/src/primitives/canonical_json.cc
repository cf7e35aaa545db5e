// Canonical compact JSON text. The traversals keep an explicit stack of frames instead of
// recursing, so a deeply nested value built in memory cannot overflow the call stack.
#include "quorl/src/primitives/canonical_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "quorl/src/primitives/hex.h"

namespace quorl {
namespace {

using Object = Json::object_t;
using Array = Json::array_t;

// 0: written unchanged; otherwise the character after the backslash ('u' for \u00xx).
constexpr auto kEscape = [] {
  // The table sits in a struct so the constexpr lambda can return it by value; all 256 entries
  // start at 0, and every byte at or above 0x80 keeps that 0, so UTF-8 text is copied through
  // without decoding.
  struct Table {
    char c[256] = {};
  } t;
  for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
  t.c['\b'] = 'b';
  t.c['\t'] = 't';
  t.c['\n'] = 'n';
  t.c['\f'] = 'f';
  t.c['\r'] = 'r';
  t.c['"'] = '"';
  t.c['\\'] = '\\';
  return t;
}();

// Only null, boolean, number and string values produce text here; objects and arrays produce
// nothing, because the frame loop in write_canonical_json writes them. discarded prints as null
// like a real null.
void write_scalar(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += v.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
    // Each number kind has its own writer. A float always comes out with a '.' or an exponent, so
    // an integer 1 and a float 1.0 stay distinct in the text, as json_equal requires.
    case Json::value_t::number_unsigned: write_json_u64(v.get_ref<const Json::number_unsigned_t&>(), out); return;
    case Json::value_t::number_integer: write_json_i64(v.get_ref<const Json::number_integer_t&>(), out); return;
    case Json::value_t::number_float: write_json_float(v.get_ref<const Json::number_float_t&>(), out); return;
    case Json::value_t::string: write_json_string(v.get_ref<const Json::string_t&>(), out); return;
    case Json::value_t::binary:
      // Not a JSON value kind of this system; written as null rather than failing the writer.
      out += "null";
      return;
    case Json::value_t::object:
    case Json::value_t::array: break;
  }
}

// One open container during a traversal.
struct WriteFrame {
  // Points into the value being written, which the traversal never changes, so the pointer stays
  // valid while its frame is on the stack.
  const Json* node;
  // Only the iterator that matches the node's kind is ever read; the other is left
  // value-initialised by open().
  Object::const_iterator obj_it;
  Array::const_iterator arr_it;
  // Cleared once the first member is taken, so a comma goes before every member except the first.
  bool first = true;
};

}  // namespace

// Unescaped bytes are copied in runs: `run` marks the first byte not yet appended and is flushed
// only when an escape is due or at the end. For "a\nb" it appends "a", then the two bytes \n,
// moves `run` to 'b', and the final append adds "b".
void write_json_string(std::string_view s, std::string& out) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const char e = kEscape.c[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      const auto b = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 15]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

// 24 bytes hold the 20 digits of UINT64_MAX, so to_chars cannot run out of room and r.ptr is used
// without checking r.ec.
void write_json_u64(uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_json_i64(int64_t v, std::string& out) {
  // The widest int64 text is a sign plus 19 digits, which fits the same 24-byte buffer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_json_float(double d, std::string& out) {
  // Non-finite values print as null, which matches what normalize_json turns them into.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
  char sci[40];
  // With no precision argument, to_chars gives the shortest digits that read back to the same
  // double, always in the form d[.ddd]e±xx. For example, 1234.5 becomes "1.2345e+03". At most 17
  // significant digits come out, so digits[20] holds them.
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  // Collects the significant digits and drops the point. For "1.2345e+03" this gives digits
  // "12345" and n = 5, and leaves p on the 'e'.
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so the '+' is stepped over; a '-' is parsed as part
  // of the number. "e+03" gives 3 and "e-07" gives -7.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);

  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      // The number has exp + 1 integer digits, padded with zeros when the digits run out. For
      // 1e15, digits "1" gives "1" followed by 15 zeros and ".0". For 1234.5, exp 3 gives "1234",
      // then ".", then "5".
      const int int_digits = exp + 1;
      for (int i = 0; i < int_digits; ++i) out += i < n ? digits[i] : '0';
      out += '.';
      if (n > int_digits) {
        out.append(digits + int_digits, n - int_digits);
      } else {
        out += '0';
      }
    } else {
      // A negative exponent puts -exp - 1 zeros after the point. For 1.5e-3 this writes "0.", then
      // "00", then "15", giving "0.0015".
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  // Outside [-5, 15] the first digit is written, then the others after a point only when there are
  // more, then an exponent with its leading zeros dropped. "1e+16" stays "1e+16", and "1.5e-07"
  // becomes "1.5e-7". -0.0 arrives as "-0e+00" and takes the fixed branch, giving "-0.0".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += exp < 0 ? "e-" : "e+";
  write_json_u64(static_cast<uint64_t>(exp < 0 ? -exp : exp), out);
}

// Scalars are written directly. For a container, each turn of the loop handles one step of the
// innermost open frame: it closes the frame when its iterator is exhausted, or it writes the
// separator, the key for objects, and then either the scalar child or a new frame for a structured
// child. Object members follow the map's own key order.
void write_canonical_json(const Json& v, std::string& out) {
  if (!v.is_structured()) {
    write_scalar(v, out);
    return;
  }
  std::vector<WriteFrame> stack;
  // Eight is only the starting capacity; deeper nesting grows the vector.
  stack.reserve(8);
  // Writes the opening bracket and pushes a frame at the first member. The matching close is then
  // written by the loop once the iterator reaches end, so an empty container comes out as "{}" or
  // "[]".
  auto open = [&](const Json& node) {
    if (node.is_object()) {
      out += '{';
      stack.push_back({&node, node.get_ref<const Object&>().begin(), {}});
    } else {
      out += '[';
      stack.push_back({&node, {}, node.get_ref<const Array&>().begin()});
    }
  };
  open(v);
  while (!stack.empty()) {
    // `f` refers into `stack`, so every update to it (advancing the iterator, clearing `first`)
    // happens before open(), whose push_back may reallocate the vector.
    WriteFrame& f = stack.back();
    const Json* child;
    if (f.node->is_object()) {
      const Object& obj = f.node->get_ref<const Object&>();
      if (f.obj_it == obj.end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (!f.first) out += ',';
      write_json_string(f.obj_it->first, out);
      out += ':';
      child = &f.obj_it->second;
      ++f.obj_it;
    } else {
      const Array& arr = f.node->get_ref<const Array&>();
      if (f.arr_it == arr.end()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (!f.first) out += ',';
      child = &*f.arr_it;
      ++f.arr_it;
    }
    f.first = false;
    if (child->is_structured()) {
      open(*child);  // may reallocate `stack`; `f` is not used after this
    } else {
      write_scalar(*child, out);
    }
  }
}

std::string canonical_json(const Json& v) {
  std::string out;
  out.reserve(128);
  write_canonical_json(v, out);
  return out;
}

namespace {

// Visits every value of `v` (containers before their children) without recursion.
template <class J, class F>
void for_each_value(J& v, F&& fn) {
  // Works depth-first from a LIFO vector: siblings are pushed in order and popped in reverse, and
  // nothing here depends on that order. A node's children are collected only after `fn` has run on
  // it, so a node that `fn` rewrites is walked in its new form. When `fn` returns false, the whole
  // walk stops.
  std::vector<J*> todo{&v};
  while (!todo.empty()) {
    J* node = todo.back();
    todo.pop_back();
    if (!fn(*node)) return;
    if (node->is_object()) {
      // The reference type follows the constness of J, so one template serves both the mutable
      // walk in normalize_json and the const walk in is_normalized_json.
      for (auto& [k, child] : node->template get_ref<std::conditional_t<std::is_const_v<J>, const Object&, Object&>>())
        todo.push_back(&child);
    } else if (node->is_array()) {
      for (auto& child : node->template get_ref<std::conditional_t<std::is_const_v<J>, const Array&, Array&>>())
        todo.push_back(&child);
    }
  }
}

}  // namespace

void normalize_json(Json& v) {
  for_each_value(v, [](Json& node) {
    // In nlohmann::json, is_number_integer is also true for unsigned values, hence the second
    // test. A signed 5 becomes unsigned 5, while a signed -5 is left as it is.
    if (node.is_number_integer() && !node.is_number_unsigned()) {
      const auto i = node.get<Json::number_integer_t>();
      if (i >= 0) node = static_cast<Json::number_unsigned_t>(i);
    } else if (node.is_number_float() && !std::isfinite(node.get<double>())) {
      node = nullptr;
    }
    return true;
  });
}

Json normalize_json(Json&& v) {
  // Takes the caller's value by move, normalises it in place, and returns it.
  Json out = std::move(v);
  normalize_json(out);
  return out;
}

bool is_normalized_json(const Json& v) {
  bool ok = true;
  for_each_value(v, [&](const Json& node) {
    // Uses the same tests as normalize_json; returning `ok` stops the walk at the first value that
    // breaks an invariant.
    if (node.is_number_integer() && !node.is_number_unsigned() && node.get<Json::number_integer_t>() >= 0) ok = false;
    if (node.is_number_float() && !std::isfinite(node.get<double>())) ok = false;
    return ok;
  });
  return ok;
}

namespace {

// The integer value of a signed or unsigned number as (negative?, magnitude).
bool same_integer(const Json& a, const Json& b) {
  auto split = [](const Json& j, bool& neg, uint64_t& mag) {
    if (j.is_number_unsigned()) {
      neg = false;
      mag = j.get<uint64_t>();
    } else {
      const int64_t i = j.get<int64_t>();
      neg = i < 0;
      // Negating in unsigned arithmetic gives INT64_MIN the magnitude 2^63 without signed
      // overflow.
      mag = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    }
  };
  bool na, nb;
  uint64_t ma, mb;
  split(a, na, ma);
  split(b, nb, mb);
  // Comparing sign and magnitude makes an unsigned 5 equal to a signed 5, and keeps any negative
  // from equalling an unsigned value.
  return na == nb && ma == mb;
}

bool scalar_equal(const Json& a, const Json& b) {
  // An integer equals only another integer of either signedness, so 1 and 1.0 differ even though
  // they are numerically equal.
  if (a.is_number_integer() || b.is_number_integer()) {
    return a.is_number_integer() && b.is_number_integer() && same_integer(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    // Uses plain double comparison, so NaN differs from itself while 0.0 equals -0.0.
    case Json::value_t::number_float: return a.get<double>() == b.get<double>();
    case Json::value_t::string: return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::binary: return a.get_binary() == b.get_binary();
    // The types already match here, so two nulls, or two discarded values, compare equal.
    default: return true;  // null, discarded
  }
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // Compares with an explicit work list of node pairs instead of recursion. The first mismatch in
  // kind, size, key or scalar value returns false at once; true means every pair was visited.
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_object()) {
      if (!y->is_object()) return false;
      const Object& ox = x->get_ref<const Object&>();
      const Object& oy = y->get_ref<const Object&>();
      if (ox.size() != oy.size()) return false;
      // Walking both maps in step works because their sizes match and both keep keys sorted. Any
      // key set that differs therefore shows up as a key mismatch at the first position where the
      // two maps diverge.
      for (auto ix = ox.begin(), iy = oy.begin(); ix != ox.end(); ++ix, ++iy) {
        if (ix->first != iy->first) return false;
        todo.emplace_back(&ix->second, &iy->second);
      }
    } else if (x->is_array()) {
      if (!y->is_array()) return false;
      const Array& ax = x->get_ref<const Array&>();
      const Array& ay = y->get_ref<const Array&>();
      if (ax.size() != ay.size()) return false;
      for (size_t i = 0; i < ax.size(); ++i) todo.emplace_back(&ax[i], &ay[i]);
    } else if (y->is_structured() || !scalar_equal(*x, *y)) {
      return false;
    }
  }
  return true;
}

}  // namespace quorl
