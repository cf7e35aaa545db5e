// Conversions of VersionId between text and its binary forms. A text is taken as binary only when
// writing it back gives the very same bytes (lowercase digits, a canonical decimal count), so no
// id ever changes on its way through the store.
#include "types/version_id.h"

#include <charconv>
#include <cstring>
#include <functional>

namespace vessik {
namespace {

// append_text writes the same prefix, so parsing and printing agree.
constexpr std::string_view kMergePrefix = "merge_";
constexpr size_t kHexDigits = 64;
constexpr char kHex[] = "0123456789abcdef";

// Only lowercase digits count, so text with uppercase hex is kept as given and prints back
// unchanged.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 32 bytes of 64 lowercase hexadecimal digits, or false.
bool decode_digest(std::string_view text, unsigned char* out) {
  if (text.size() != kHexDigits) return false;
  for (size_t i = 0; i < kHexDigits / 2; ++i) {
    const int hi = lower_hex_value(text[2 * i]);
    const int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The high digit comes first: "a3" gives 10<<4 | 3 = 163.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// A decimal int64 exactly as std::to_string writes it, or false.
bool decode_nanos(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars rejects "+5". The round trip below also rejects "007" and "-0", whose numbers write
  // back as "7" and "0".
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || ptr != end) return false;
  // 24 bytes hold the 20 characters of the most negative int64.
  char back[24];
  auto written = std::to_chars(back, back + sizeof back, out);
  return std::string_view(back, static_cast<size_t>(written.ptr - back)) == text;
}

}  // namespace

// Forms are tried in order: bare digest, digest with count (with or without the merge prefix),
// inline text, heap text. A "merge_" text without a valid count falls through to kept text.
VersionId::VersionId(std::string_view text) {
  int64_t nanos = 0;
  std::string_view rest = text;
  Form timed = Form::kDigestNanos;
  if (rest.starts_with(kMergePrefix)) {
    rest.remove_prefix(kMergePrefix.size());
    timed = Form::kMergeDigestNanos;
  }
  if (timed == Form::kDigestNanos && decode_digest(text, data_)) {
    form_ = Form::kDigest;
    // The count is stored as 0, so operator== and hash, which read those bytes, see a fixed value.
    std::memcpy(data_ + kDigestBytes, &nanos, sizeof nanos);
    return;
  }
  // The size test ensures at least one digit after '_'. A failed digest decode may leave bytes in
  // data_, but the inline or heap branch then rewrites data_ and sets the form.
  if (rest.size() > kHexDigits + 1 && rest[kHexDigits] == '_' && decode_nanos(rest.substr(kHexDigits + 1), nanos) &&
      decode_digest(rest.substr(0, kHexDigits), data_)) {
    form_ = timed;
    std::memcpy(data_ + kDigestBytes, &nanos, sizeof nanos);
    return;
  }
  if (text.size() <= kInlineBytes) {
    form_ = Form::kInline;
    size_ = static_cast<uint8_t>(text.size());
    std::memcpy(data_, text.data(), text.size());
    return;
  }
  form_ = Form::kHeap;
  // The id owns a new[] copy; the HeapText is stored in data_'s bytes and read back through
  // heap().
  HeapText h{new char[text.size()], text.size()};
  std::memcpy(h.data, text.data(), text.size());
  std::memcpy(data_, &h, sizeof h);
}

// Only a bare digest can be timed; any other form gives an absent id.
VersionId VersionId::timed(const VersionId& digest, int64_t nanos, bool merge) noexcept {
  VersionId id;
  if (digest.form_ != Form::kDigest) {
    id.form_ = Form::kAbsent;
    return id;
  }
  std::memcpy(id.data_, digest.data_, kDigestBytes);
  std::memcpy(id.data_ + kDigestBytes, &nanos, sizeof nanos);
  id.form_ = merge ? Form::kMergeDigestNanos : Form::kDigestNanos;
  return id;
}

VersionId VersionId::from_digest(const unsigned char* bytes) noexcept {
  VersionId id;
  const int64_t nanos = 0;
  std::memcpy(id.data_, bytes, kDigestBytes);
  std::memcpy(id.data_ + kDigestBytes, &nanos, sizeof nanos);
  id.form_ = Form::kDigest;
  return id;
}

bool VersionId::digest_bytes(unsigned char* out) const noexcept {
  if (form_ != Form::kDigest) return false;
  std::memcpy(out, data_, kDigestBytes);
  return true;
}

VersionId::VersionId(const VersionId& other) { copy_from(other); }

// The source becomes an empty inline id, so its destructor will not delete heap text that now
// belongs here.
VersionId::VersionId(VersionId&& other) noexcept {
  std::memcpy(data_, other.data_, sizeof data_);
  form_ = other.form_;
  size_ = other.size_;
  other.form_ = Form::kInline;  // the heap text, if any, now belongs to this id
  other.size_ = 0;
}

VersionId& VersionId::operator=(const VersionId& other) {
  if (this != &other) {
    // The old heap text is freed before copying. The self check keeps this from freeing the
    // source's own text.
    release();
    copy_from(other);
  }
  return *this;
}

VersionId& VersionId::operator=(VersionId&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(data_, other.data_, sizeof data_);
    form_ = other.form_;
    size_ = other.size_;
    other.form_ = Form::kInline;
    other.size_ = 0;
  }
  return *this;
}

VersionId::~VersionId() { release(); }

void VersionId::copy_from(const VersionId& other) {
  form_ = other.form_;
  size_ = other.size_;
  if (other.form_ != Form::kHeap) {
    std::memcpy(data_, other.data_, sizeof data_);
    return;
  }
  // Heap text is copied deeply, so each id deletes only its own buffer.
  HeapText h{new char[other.heap().size], other.heap().size};
  std::memcpy(h.data, other.heap().data, h.size);
  std::memcpy(data_, &h, sizeof h);
}

void VersionId::release() noexcept {
  if (form_ == Form::kHeap) delete[] heap().data;
  form_ = Form::kInline;
  size_ = 0;
}

// Meaningful only for the digest forms; a bare digest reads back 0.
int64_t VersionId::nanos() const {
  int64_t n;
  std::memcpy(&n, data_ + kDigestBytes, sizeof n);
  return n;
}

std::string_view VersionId::text_view() const {
  if (form_ == Form::kHeap) return {heap().data, heap().size};
  return {reinterpret_cast<const char*>(data_), size_};
}

void VersionId::append_text(std::string& out) const {
  if (form_ == Form::kAbsent) return;
  if (form_ == Form::kInline || form_ == Form::kHeap) {
    out += text_view();
    return;
  }
  if (form_ == Form::kMergeDigestNanos) out += kMergePrefix;
  const size_t at = out.size();
  out.resize(at + kHexDigits);
  // Each byte gives two digits, high half first, matching decode_digest.
  for (size_t i = 0; i < kDigestBytes; ++i) {
    out[at + 2 * i] = kHex[data_[i] >> 4];
    out[at + 2 * i + 1] = kHex[data_[i] & 15];
  }
  if (form_ == Form::kDigest) return;
  out += '_';
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, nanos());
  out.append(digits, written.ptr);
}

std::string VersionId::text() const {
  std::string out;
  if (form_ == Form::kInline || form_ == Form::kHeap) return std::string(text_view());
  // 96 covers the longest text: "merge_" (6), 64 digits, "_" and 20 digits, 91 in all.
  if (form_ != Form::kAbsent) out.reserve(96);
  append_text(out);
  return out;
}

bool VersionId::operator==(const VersionId& other) const noexcept {
  if (form_ != other.form_) return false;
  if (form_ == Form::kAbsent) return true;
  if (form_ == Form::kInline || form_ == Form::kHeap) return text_view() == other.text_view();
  // Digest forms compare the digest and the count together; a bare digest's count is always 0, so
  // two equal bare digests compare equal.
  return std::memcmp(data_, other.data_, sizeof data_) == 0;
}

size_t VersionId::hash() const noexcept {
  if (form_ == Form::kAbsent) return 0;
  if (form_ == Form::kInline || form_ == Form::kHeap) return std::hash<std::string_view>{}(text_view());
  // The digest is already uniform; the count and the form only separate versions of one content.
  uint64_t h;
  std::memcpy(&h, data_, sizeof h);
  // Multiplying the count by the constant spreads nearby counts across all bits before they are
  // mixed with the digest.
  return static_cast<size_t>(h ^ (static_cast<uint64_t>(nanos()) * 0x9e3779b97f4a7c15ULL) ^
                             static_cast<uint64_t>(form_));
}

}  // namespace vessik
