// The strict JSON reader on arbitrary bytes: it must refuse or accept without crashing, and what it
// accepts must come back unchanged through the canonical writer and a second read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/json_reader.h"

namespace {

bool read_whole(std::string_view text, quorl::Json& out) {
  quorl::JsonReader reader(text);
  return reader.read_value(out) && reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorl::Json value;
  if (!read_whole(input, value)) return 0;
  const std::string text = quorl::canonical_json(value);
  quorl::Json again;
  if (!read_whole(text, again)) __builtin_trap();              // the writer's text must read back
  if (quorl::canonical_json(again) != text) __builtin_trap();  // and be a fixed point
  return 0;
}
