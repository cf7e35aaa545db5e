// Base-58 text with the Bitcoin alphabet (no 0, O, I, l): each leading zero byte is one '1'.
// Used for identifiers that people copy by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

std::string base58_encode(const uint8_t* data, size_t len);
std::string base58_encode(const std::vector<uint8_t>& bytes);
std::string base58_encode(std::string_view bytes);

}  // namespace quorl
