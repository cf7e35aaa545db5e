// The one UTF-8 decoder, encoder and validator. Strict: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF, no truncated sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorl {

// Decodes the character at s[i] (i < s.size()) into `cp`; returns its length in bytes, or 0 when
// the bytes there are not UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(char32_t cp, std::string& out);

bool is_valid_utf8(std::string_view text);

}  // namespace quorl
