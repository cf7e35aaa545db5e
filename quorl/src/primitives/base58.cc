// Base-58 by repeated division of a big-endian number held as bytes: quadratic in the length,
// which is fine for keys and identifiers of a few dozen bytes.
#include "quorl/src/primitives/base58.h"

#include <vector>

namespace quorl {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

std::string base58_encode(const uint8_t* data, size_t len) {
  size_t zeros = 0;
  while (zeros < len && data[zeros] == 0) ++zeros;
  // Digits in base 58, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((len - zeros) * 137 / 100 + 1);
  for (size_t i = zeros; i < len; ++i) {
    uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::string base58_encode(const std::vector<uint8_t>& bytes) { return base58_encode(bytes.data(), bytes.size()); }

std::string base58_encode(std::string_view bytes) {
  return base58_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace quorl
