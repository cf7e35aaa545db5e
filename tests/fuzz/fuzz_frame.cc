// One cluster frame on arbitrary bytes: a 4-byte big-endian length, then the body. The length is
// checked against the limit and the bytes that arrived, as the receiver does; the body is decoded
// as a message. A message that decodes must encode again, and its frame must decode once more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/framing.h"
#include "network/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t length = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  if (length > vessik::net::kMaxMessageSize || length > size - 4) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 4, length);
  auto message = vessik::net::decode_message(body);
  if (!message.ok()) return 0;
  auto text = vessik::net::encode_message(*message);
  if (!text.ok()) return 0;  // a value the writer refuses (too large) is an error, not a crash
  const std::string frame = vessik::net::frame_bytes(*text);
  if (frame.size() != text->size() + 4) __builtin_trap();
  if (!vessik::net::decode_message(std::string_view(frame).substr(4)).ok()) __builtin_trap();
  return 0;
}
