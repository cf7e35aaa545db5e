// Encoding and folding of action records. The encoding is sized exactly by a first pass and then
// written in one pass into a buffer of that size. JSON fields are walked with an explicit stack,
// so nesting depth costs heap, never call stack.
#include "actions/actions.h"

#include <bit>
#include <cstring>
#include <utility>

namespace vessik {
namespace {

// Counts bytes.
struct SizeSink {
  // Total byte count of the first pass; `encode_action` allocates exactly this many bytes for the
  // second pass.
  size_t n = 0;
  void raw(const void*, size_t len) { n += len; }
};

// Writes into a buffer sized by SizeSink beforehand.
struct WriteSink {
  // Write cursor, advanced past each chunk. Both passes must call `raw` with the same lengths, or
  // this pass overruns or underfills the buffer.
  char* p;
  void raw(const void* data, size_t len) {
    // `memcpy` with a null pointer is undefined even for zero length, and an empty view may carry
    // a null `data()`.
    if (len) std::memcpy(p, data, len);
    p += len;
  }
};

template <class Sink>
void put_u32(Sink& s, uint32_t v) {
  unsigned char b[4];
  // Least significant byte first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  s.raw(b, 4);
}

template <class Sink>
void put_u64(Sink& s, uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  s.raw(b, 8);
}

template <class Sink>
void put_text(Sink& s, std::string_view t) {
  // Length prefix, then raw bytes: "ab" takes 8 + 2 = 10 bytes.
  put_u64(s, t.size());
  s.raw(t.data(), t.size());
}

// One JSON node's own bytes (containers: their count). False for kinds with no encoding.
template <class Sink>
bool put_json_head(Sink& s, const Json& j) {
  switch (j.type()) {
    // Null contributes no bytes, so it is distinguishable only by position.
    case Json::value_t::null: return true;
    case Json::value_t::boolean: {
      unsigned char b = j.get<bool>() ? 1 : 0;
      s.raw(&b, 1);
      return true;
    }
    // A non-negative integer held signed has the same two's-complement bytes as held unsigned.
    case Json::value_t::number_unsigned: put_u64(s, j.get<uint64_t>()); return true;
    case Json::value_t::number_integer: put_u64(s, static_cast<uint64_t>(j.get<int64_t>())); return true;
    // The double's raw IEEE bits, so 0.0 and -0.0 encode differently.
    case Json::value_t::number_float: put_u64(s, std::bit_cast<uint64_t>(j.get<double>())); return true;
    case Json::value_t::string: put_text(s, j.get_ref<const std::string&>()); return true;
    case Json::value_t::array:
    // Only the element count; `put_json` emits the children after this head.
    case Json::value_t::object: put_u64(s, j.size()); return true;
    case Json::value_t::binary:
    // Returning false makes `encode_action` yield none, and `action_distinction` then returns "0".
    case Json::value_t::discarded: return false;
  }
  // Reached only for a type value outside the listed cases.
  return false;
}

// Objects iterate in key byte order: the object type is a std::map of std::string.
template <class Sink>
bool put_json(Sink& s, const Json& root) {
  struct Frame {
    Json::const_iterator it, end;
    bool object;
  };
  if (!put_json_head(s, root)) return false;
  // A scalar or empty container is fully encoded by its head; [] is just an 8-byte zero count.
  if (!root.is_structured() || root.empty()) return true;
  std::vector<Frame> stack;
  // Depth-first, pre-order: each child's head is written before its own children.
  stack.push_back({root.cbegin(), root.cend(), root.is_object()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.end) {
      stack.pop_back();
      continue;
    }
    // Object members emit the key text before the value.
    if (top.object) put_text(s, top.it.key());
    const Json& child = *top.it;
    ++top.it;  // before push_back, which may move `top`
    if (!put_json_head(s, child)) return false;
    // For {"a":[1]} this yields: count 1, text "a", count 1, then 1 as 8 bytes.
    if (child.is_structured() && !child.empty()) {
      stack.push_back({child.cbegin(), child.cend(), child.is_object()});
    }
  }
  return true;
}

template <class Sink>
bool put_field(Sink& s, const std::string& v) {
  put_text(s, v);
  return true;
}
template <class Sink>
bool put_field(Sink& s, const std::vector<std::string>& v) {
  put_u64(s, v.size());
  for (const auto& t : v) put_text(s, t);
  return true;
}
template <class Sink>
bool put_field(Sink& s, uint64_t v) {
  put_u64(s, v);
  return true;
}
template <class Sink>
bool put_field(Sink& s, float v) {
  put_u32(s, std::bit_cast<uint32_t>(v));
  return true;
}
template <class Sink>
bool put_field(Sink& s, Level v) {
  put_u32(s, static_cast<uint32_t>(v));
  return true;
}
template <class Sink>
bool put_field(Sink& s, const Timestamp& v) {
  put_text(s, v.to_rfc3339_z());
  return true;
}
template <class Sink>
bool put_field(Sink& s, const Json& v) {
  return put_json(s, v);
}

template <class Sink, class Action>
bool put_action(Sink& s, const Action& action) {
  put_u32(s, static_cast<uint32_t>(action.index()));
  return std::visit(
      [&](const auto& variant) {
        // The fold over `&&` stops at the first field that fails to encode.
        return std::apply([&](const auto&... field) { return (put_field(s, field) && ...); }, variant.fields());
      },
      action);
}

}  // namespace

template <class Action>
std::optional<std::string> encode_action(const Action& action) {
  SizeSink size;
  // The sizing pass also detects unencodable JSON, so the write pass below sees the same data and
  // cannot fail; its result is ignored.
  if (!put_action(size, action)) return std::nullopt;
  std::string out(size.n, '\0');
  WriteSink write{out.data()};
  put_action(write, action);
  return out;
}

template <class Action>
Distinction action_distinction(Engine& engine, const Action& action) {
  std::optional<std::string> bytes = encode_action(action);
  // An unencodable action folds to "0", the same value every unencodable action gets.
  if (!bytes) return engine.zero();
  return engine.bytes_to_distinction(*bytes);
}

Distinction record_graph_action(Engine& engine, const Distinction& root, RunningDistinction& state,
                                const CausalGraphAction& action) {
  if (!engine.recording()) return root;
  Distinction d = action_distinction(engine, action);
  // The returned value is `root` combined with `d`, while `state` is advanced by `d` alone, not by
  // `result`.
  Distinction result = engine.synthesize(root, d);
  state.advance(engine, d);
  return result;
}

Distinction record_identity_action(Engine& engine, RunningDistinction& state, const IdentityAction& action) {
  // No engine work and no state change; the current state is read under its lock.
  if (!engine.recording()) return state.get();
  return state.advance(engine, action_distinction(engine, action));
}

// Explicit instantiations pairing with the extern declarations in the header; a new action type
// needs an entry in both lists.
#define VESSIK_DEFINE_ACTION(Action)                                        \
  template std::optional<std::string> encode_action<Action>(const Action&); \
  template Distinction action_distinction<Action>(Engine&, const Action&);
VESSIK_DEFINE_ACTION(HotMemoryAction)
VESSIK_DEFINE_ACTION(WarmMemoryAction)
VESSIK_DEFINE_ACTION(ColdMemoryAction)
VESSIK_DEFINE_ACTION(DeepMemoryAction)
VESSIK_DEFINE_ACTION(CausalGraphAction)
VESSIK_DEFINE_ACTION(IdentityAction)
VESSIK_DEFINE_ACTION(ViewAction)
VESSIK_DEFINE_ACTION(GraphQueryAction)
VESSIK_DEFINE_ACTION(SimilarPairsAction)
VESSIK_DEFINE_ACTION(RandomWalkAction)
#undef VESSIK_DEFINE_ACTION

}  // namespace vessik
