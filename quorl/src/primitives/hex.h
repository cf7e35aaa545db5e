// Lowercase hexadecimal text for byte strings (digests, distinctions, checksums).
// Decoding accepts either case and refuses odd lengths and non-hex characters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

// The digits of every lowercase hexadecimal text the system writes.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Both digits of every byte value, for encoders on hot paths.
inline constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = {kHexDigits[i >> 4], kHexDigits[i & 15]};
  return t;
}();

std::string hex_encode(const uint8_t* data, size_t len);
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const std::vector<uint8_t>& bytes);

// None when the text has an odd length or a character outside [0-9a-fA-F].
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// True when every character is a lowercase hexadecimal digit (an empty text is true).
bool is_lower_hex(std::string_view text);

}  // namespace quorl
