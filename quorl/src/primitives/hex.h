// Lowercase hexadecimal text for byte strings (digests, distinctions, checksums).
// Decoding accepts either case and refuses odd lengths and non-hex characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

// The digits of every lowercase hexadecimal text the system writes.
inline constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex_encode(const uint8_t* data, size_t len);
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const std::vector<uint8_t>& bytes);

// None when the text has an odd length or a character outside [0-9a-fA-F].
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// True when every character is a lowercase hexadecimal digit (an empty text is true).
bool is_lower_hex(std::string_view text);

}  // namespace quorl
