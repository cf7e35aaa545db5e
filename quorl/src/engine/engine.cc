// Distinction engine: synthesis, the byte table and the byte folds.
// The fold is the hot path of every write (one SHA-256 per byte of a value's JSON text), so it
// works on fixed-size ids on the stack, uses OpenSSL's low-level SHA-256 (no per-call digest
// fetch) and, when the byte's distinction sorts first, resumes from that id's precomputed
// midstate so only the second half of the 129-byte text is compressed.
// Recording engines keep digests and pairs in binary form; a non-recording engine keeps nothing.

// The low-level SHA256_* calls are deprecated in OpenSSL 3 but are the only ones that neither
// fetch an implementation per call nor hide the midstate.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "quorl/src/engine/engine.h"

#include <openssl/sha.h>

#include <array>
#include <cassert>
#include <cstring>
#include <mutex>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/hex.h"
#include "quorl/src/primitives/sharded_map.h"

namespace quorl {
namespace {

using Digest = std::array<uint8_t, 32>;

// An identifier in fixed-size form: "0", "1" or a digest with its 64 hex digits.
struct Id {
  enum Kind : uint8_t { kZero = 0, kOne = 1, kDigest = 2 };
  uint8_t kind = kZero;
  char hex[64] = {'0'};
  Digest bin{};

  std::string_view text() const { return {hex, kind == kDigest ? size_t{64} : size_t{1}}; }
  static Id primitive(Kind k) {
    Id id;
    id.kind = k;
    id.hex[0] = k == kOne ? '1' : '0';
    return id;
  }
};

void encode_hex(Id& out) {
  out.kind = Id::kDigest;
  for (int i = 0; i < 32; ++i) std::memcpy(out.hex + 2 * i, kHexPairs[out.bin[i]].data(), 2);
}

void finish(SHA256_CTX& ctx, Id& out) {
  SHA256_Final(out.bin.data(), &ctx);
  encode_hex(out);
}

// SHA-256 of lo ":" hi, any lengths.
void hash_joined(std::string_view lo, std::string_view hi, Id& out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, lo.data(), lo.size());
  SHA256_Update(&ctx, ":", 1);
  SHA256_Update(&ctx, hi.data(), hi.size());
  finish(ctx, out);
}

// The common synthesis of two digests is a 129-byte text: 64 digits, ":", 64 digits. It is padded
// here and handed over as whole blocks, which SHA256_Update compresses in one call without
// buffering. `state` has either compressed nothing (tail = the whole text) or already the first
// 64 digits (tail = ":" and the other 64 digits, resuming a byte distinction's midstate).
void compress_tail(SHA256_CTX& state, const char* first, const char* hi, Id& out) {
  constexpr size_t kText = 129;
  alignas(16) unsigned char buf[192] = {};
  size_t n = 0;
  if (first) {
    std::memcpy(buf, first, 64);
    n = 64;
  }
  buf[n] = ':';
  std::memcpy(buf + n + 1, hi, 64);
  n += 65;
  buf[n] = 0x80;
  size_t total = n <= 128 - 9 ? 128 : 192;
  buf[total - 2] = (kText * 8) >> 8;
  buf[total - 1] = (kText * 8) & 0xff;
  SHA256_Update(&state, buf, total);
  for (int i = 0; i < 8; ++i) {
    uint32_t w = state.h[i];
    out.bin[4 * i] = static_cast<uint8_t>(w >> 24);
    out.bin[4 * i + 1] = static_cast<uint8_t>(w >> 16);
    out.bin[4 * i + 2] = static_cast<uint8_t>(w >> 8);
    out.bin[4 * i + 3] = static_cast<uint8_t>(w);
  }
  encode_hex(out);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses the three canonical forms; false for any other text.
bool parse_id(std::string_view text, Id& out) {
  if (text == "0" || text == "1") {
    out = Id::primitive(text[0] == '1' ? Id::kOne : Id::kZero);
    return true;
  }
  if (text.size() != 64) return false;
  for (int i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bin[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out.hex, text.data(), 64);
  out.kind = Id::kDigest;
  return true;
}

// The key under which an identifier is recorded. Text that is none of the canonical forms (only
// reachable through the public API) is keyed by its own SHA-256 under a separate kind.
struct IdKey {
  uint8_t kind = 0;  // Id::Kind, or kOther
  Digest d{};
  static constexpr uint8_t kOther = 3;
  bool operator==(const IdKey&) const = default;
  auto operator<=>(const IdKey&) const = default;
};

IdKey key_of(const Id& id) { return IdKey{id.kind, id.kind == Id::kDigest ? id.bin : Digest{}}; }
IdKey key_of_text(std::string_view text) {
  Id id;
  if (parse_id(text, id)) return key_of(id);
  IdKey k{IdKey::kOther, {}};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), k.d.data());
  return k;
}

uint64_t load64(const Digest& d) {
  uint64_t v;
  std::memcpy(&v, d.data(), sizeof v);
  return v;
}

struct DigestHash {
  size_t operator()(const Digest& d) const noexcept { return load64(d); }
};

// A relationship is an unordered pair; it is stored smaller key first so (x, y) and (y, x) meet.
struct PairKey {
  IdKey lo, hi;
  bool operator==(const PairKey&) const = default;
};
PairKey make_pair_key(IdKey x, IdKey y) {
  if (y < x) std::swap(x, y);
  return PairKey{x, y};
}
struct PairHash {
  size_t operator()(const PairKey& p) const noexcept {
    return (load64(p.lo.d) ^ p.lo.kind) * 0x9e3779b97f4a7c15ULL ^ (load64(p.hi.d) + p.hi.kind);
  }
};

// The 256 byte distinctions, plus for each the SHA-256 state after its 64 hex digits (exactly one
// block), from which a synthesis where it sorts first only compresses ":" and the other id.
struct ByteTable {
  Id ids[256];
  Distinction distinctions[256];
  SHA256_CTX midstate[256];
};

const ByteTable& byte_table() {
  static const ByteTable* table = [] {
    auto* t = new ByteTable;
    Engine builder(Engine::Mode::kRecording);
    for (int byte = 0; byte < 256; ++byte) {
      Distinction acc = builder.zero();
      for (int bit = 7; bit >= 0; --bit) {
        acc = builder.synthesize(acc, (byte >> bit) & 1 ? builder.one() : builder.zero());
      }
      bool ok = parse_id(acc.id, t->ids[byte]);
      assert(ok && "BYTE_DISTINCTION_CACHE must contain all 256 bytes");
      (void)ok;
      t->distinctions[byte] = acc;
      SHA256_Init(&t->midstate[byte]);
      if (t->ids[byte].kind == Id::kDigest) SHA256_Update(&t->midstate[byte], t->ids[byte].hex, 64);
    }
    return t;  // lives until the process ends, as the table must
  }();
  return *table;
}

}  // namespace

struct Engine::Impl {
  explicit Impl(Mode m) : mode(m) {
    if (recording()) relationships.insert(make_pair_key(key_of(zero_id), key_of(one_id)));
  }
  bool recording() const { return mode == Mode::kRecording; }

  // Records a new synthesis r of a and b; the distinction set decides which caller is first.
  void record(const Id& r, const IdKey& a, const IdKey& b) {
    if (!distinctions.insert(r.bin)) return;
    IdKey rk = key_of(r);
    relationships.insert(make_pair_key(rk, a));
    relationships.insert(make_pair_key(rk, b));
  }

  // One step of a fold: acc = synthesize(acc, byte distinction of `byte`), acc canonical.
  void fold_step(Id& acc, uint8_t byte) {
    const ByteTable& t = byte_table();
    const Id& b = t.ids[byte];
    const std::string_view at = acc.text(), bt = b.text();
    if (at == bt) return;
    Id next;
    if (acc.kind == Id::kDigest && b.kind == Id::kDigest) {
      SHA256_CTX state;
      if (bt < at) {
        state = t.midstate[byte];
        compress_tail(state, nullptr, acc.hex, next);
      } else {
        SHA256_Init(&state);
        compress_tail(state, acc.hex, b.hex, next);
      }
    } else if (bt < at) {
      hash_joined(bt, at, next);
    } else {
      hash_joined(at, bt, next);
    }
    if (recording()) record(next, key_of(acc), key_of(b));
    acc = next;
  }

  Mode mode;
  const Id zero_id = Id::primitive(Id::kZero);
  const Id one_id = Id::primitive(Id::kOne);
  Distinction zero{"0"};
  Distinction one{"1"};
  // "0" and "1" are never the result of a synthesis, so only digests are kept; the count adds 2.
  ShardedSet<Digest, DigestHash> distinctions;
  ShardedSet<PairKey, PairHash> relationships;
};

Engine::Engine(Mode mode) : impl_(std::make_unique<Impl>(mode)) {}
Engine::~Engine() = default;

const Distinction& Engine::zero() const { return impl_->zero; }
const Distinction& Engine::one() const { return impl_->one; }
bool Engine::recording() const { return impl_->recording(); }

Distinction Engine::synthesize(const Distinction& a, const Distinction& b) {
  if (a.id == b.id) return a;
  const std::string& lo = a.id < b.id ? a.id : b.id;
  const std::string& hi = a.id < b.id ? b.id : a.id;
  Id r;
  hash_joined(lo, hi, r);
  if (impl_->recording()) impl_->record(r, key_of_text(a.id), key_of_text(b.id));
  return Distinction{std::string(r.text())};
}

Distinction Engine::fold_bytes(const Distinction& start, std::span<const uint8_t> bytes) {
  size_t i = 0;
  Id acc;
  if (!parse_id(start.id, acc)) {
    // Only a start outside the canonical forms lands here; its first synthesis makes a digest.
    if (bytes.empty()) return start;
    Distinction first = synthesize(start, byte_distinction(bytes[0]));
    parse_id(first.id, acc);
    i = 1;
  }
  for (; i < bytes.size(); ++i) impl_->fold_step(acc, bytes[i]);
  return Distinction{std::string(acc.text())};
}

Distinction Engine::fold_bytes(const Distinction& start, std::string_view bytes) {
  return fold_bytes(start, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Distinction Engine::bytes_to_distinction(std::string_view bytes) { return fold_bytes(impl_->zero, bytes); }

Distinction Engine::value_to_distinction(const Json& value) {
  // One buffer per thread, so a fold allocates nothing once the buffer has grown; an unusually
  // large value does not pin its buffer for the life of the thread.
  constexpr size_t kKeepCapacity = size_t{1} << 20;
  thread_local std::string text;
  text.clear();
  text.reserve(128);
  write_canonical_json(value, text);
  Distinction d = identify_text(text);
  if (text.capacity() > kKeepCapacity) std::string().swap(text);
  return d;
}

ValueIdentity Engine::identify_value(const Json& value) {
  std::string text = value_text(value);
  Distinction d = identify_text(text);
  return ValueIdentity{std::move(d), std::move(text)};
}

std::string Engine::value_text(const Json& value) { return canonical_json(value); }

Distinction Engine::identify_text(std::string_view value_text) { return bytes_to_distinction(value_text); }

uint64_t Engine::distinction_count() const { return impl_->recording() ? 2 + impl_->distinctions.size() : 2; }
uint64_t Engine::relationship_count() const { return impl_->recording() ? impl_->relationships.size() : 1; }

const Distinction& byte_distinction(uint8_t byte) { return byte_table().distinctions[byte]; }

}  // namespace quorl
