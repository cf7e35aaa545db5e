// Debug quoting of text: the form in which record debug texts and reader error messages show a
// string. Printable characters pass unchanged; quote, backslash and control characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace quorl {

// Appends `"s"`: \" \\ \t \r \n \0, other non-printable characters as \u{hex}, every other
// character (non-ASCII letters included) unchanged. Bytes that are not UTF-8 show as U+FFFD.
void append_debug_quoted(std::string_view s, std::string& out);

}  // namespace quorl
