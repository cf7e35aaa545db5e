// VersionId: a write identifier, distinction id or graph node id held in 48 bytes instead of as
// text. The forms the system writes itself ("<64 hex>", "<64 hex>_<nanos>" and
// "merge_<64 hex>_<nanos>") are held as a 32-byte digest and a nanosecond count; any other text
// (tombstone ids, ids from peers or callers) is kept as given, in place up to 40 bytes, on the heap
// beyond. A text has exactly one form and converts back to the same bytes, so ids compare and hash
// by form and bytes, and what enters as text leaves as the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessik {

class VersionId {
 public:
  VersionId() noexcept : form_(Form::kInline), size_(0) {}
  explicit VersionId(std::string_view text);
  VersionId(const VersionId& other);
  VersionId(VersionId&& other) noexcept;
  VersionId& operator=(const VersionId& other);
  VersionId& operator=(VersionId&& other) noexcept;
  ~VersionId();

  // No id at all (a first version's previous one); differs from every id, the empty one included.
  static VersionId absent() noexcept {
    VersionId id;
    id.form_ = Form::kAbsent;
    return id;
  }
  bool is_absent() const noexcept { return form_ == Form::kAbsent; }
  // The id "<digest's text>_<nanos>" ("merge_" before it with `merge`), built without text; absent
  // when `digest` is not held as a bare digest.
  static VersionId timed(const VersionId& digest, int64_t nanos, bool merge) noexcept;
  // The id whose text is the 64 hex digits of `bytes`, and back: false when not held as a bare digest.
  static VersionId from_digest(const unsigned char* bytes) noexcept;
  bool digest_bytes(unsigned char* out) const noexcept;

  std::string text() const;  // empty when absent
  // The text of an id kept as given, without a copy; none for the forms held as a digest (whose
  // text is hex digits, "_", digits and "merge_") and for the absent id.
  std::optional<std::string_view> given_text() const {
    if (form_ != Form::kInline && form_ != Form::kHeap) return std::nullopt;
    return text_view();
  }
  void append_text(std::string& out) const;
  bool operator==(const VersionId& other) const noexcept;
  size_t hash() const noexcept;

 private:
  enum class Form : uint8_t { kInline, kHeap, kDigest, kDigestNanos, kMergeDigestNanos, kAbsent };
  static constexpr size_t kDigestBytes = 32;
  static constexpr size_t kInlineBytes = 40;

  struct HeapText {
    char* data;
    size_t size;
  };
  const HeapText& heap() const { return *reinterpret_cast<const HeapText*>(data_); }
  int64_t nanos() const;
  std::string_view text_view() const;  // inline and heap forms only
  void copy_from(const VersionId& other);
  void release() noexcept;

  // kDigest*: the digest, then the nanosecond count; kInline: the text; kHeap: a HeapText.
  alignas(8) unsigned char data_[kInlineBytes];
  Form form_;
  uint8_t size_;  // kInline only
};

struct VersionIdHash {
  size_t operator()(const VersionId& id) const noexcept { return id.hash(); }
};

}  // namespace vessik
