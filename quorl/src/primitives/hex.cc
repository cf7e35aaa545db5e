// Lowercase hexadecimal encoding and decoding.
#include "quorl/src/primitives/hex.h"

namespace quorl {
namespace {

// Accepts a digit in either case and returns 0–15; -1 marks any other character, which hex_decode
// treats as failure.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(const uint8_t* data, size_t len) {
  // The output is sized up front at two characters per byte, high nibble first: 0xA7 becomes "a7".
  std::string out(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string hex_encode(const std::vector<uint8_t>& bytes) { return hex_encode(bytes.data(), bytes.size()); }

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // Odd lengths are refused before any work is done; an empty text decodes to an empty vector.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "Fe", hi is 15 and lo is 14, giving 0xFE.
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quorl
