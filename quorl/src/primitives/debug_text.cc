// Debug quoting. Non-printable beyond the C0 controls: DEL, the C1 controls, and the invisible
// format and separator characters that would hide or move text in a log line.
#include "quorl/src/primitives/debug_text.h"

#include <cstdint>

#include "quorl/src/primitives/hex.h"
#include "quorl/src/primitives/utf8.h"

namespace quorl {
namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E)) return false;
  if ((cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  return true;
}

}  // namespace

void append_debug_quoted(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(s.data() + i, len);
        } else {
          out += "\\u{";
          int shift = 28;
          while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out += kHexDigits[(cp >> shift) & 0xF];
          out += '}';
        }
    }
    i += len;
  }
  out += '"';
}

}  // namespace quorl
