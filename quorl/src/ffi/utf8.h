// Strict UTF-8 validation for text that arrives from C callers: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no truncated sequences.
#pragma once

#include <string_view>

namespace quorl {

bool is_valid_utf8(std::string_view text);

}  // namespace quorl
