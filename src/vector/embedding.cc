// Content embedding. All arithmetic is 32-bit, in the order written: a byte or count is made a
// float before it is divided, and the normalising sum runs over the components in index order.
#include "vector/embedding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/siphash.h"

namespace vessik {

void structure_features(const Json& value, uint64_t depth, std::array<float, 16>& s) {
  struct Item {
    const Json* value;
    uint64_t depth;
  };
  // Children are pushed in reverse so that they are visited in order; float sums depend on it.
  std::vector<Item> stack{{&value, depth}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const Json& v = *item.value;
    switch (v.type()) {
      case Json::value_t::null: s[0] += 1.0f; break;
      case Json::value_t::boolean: s[1] += 1.0f; break;
      case Json::value_t::number_integer: s[2] += 1.0f; break;
      case Json::value_t::number_unsigned:
        if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          s[2] += 1.0f;
        else
          s[3] += 1.0f;
        break;
      case Json::value_t::number_float: s[3] += 1.0f; break;
      case Json::value_t::string:
        s[4] += 1.0f;
        s[5] += static_cast<float>(v.get_ref<const std::string&>().size()) / 100.0f;
        break;
      case Json::value_t::array: {
        const auto& items = v.get_ref<const Json::array_t&>();
        s[6] += 1.0f;
        s[7] += static_cast<float>(items.size()) / 10.0f;
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({&*it, item.depth + 1});
        break;
      }
      case Json::value_t::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        s[8] += 1.0f;
        s[9] += static_cast<float>(members.size()) / 10.0f;
        s[10] += static_cast<float>(item.depth) / 5.0f;
        for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back({&it->second, item.depth + 1});
        break;
      }
      default: break;
    }
  }
}

Vector synthesize_embedding(const Json& content, uint64_t /*dimension*/) {
  std::vector<float> d(kSynthesisDimensions, 0.0f);
  std::string text;
  text.reserve(128);
  quorl::write_canonical_json(content, text);
  const auto byte = [&](size_t i) { return static_cast<float>(static_cast<uint8_t>(text[i])) / 255.0f; };

  // Byte fold: components 0..31 each take at most two of the first 64 bytes.
  for (size_t i = 0; i < std::min<size_t>(text.size(), 64); ++i) d[i % 32] += byte(i);

  std::array<float, 16> stats{};
  structure_features(content, 0, stats);
  for (size_t j = 0; j < 16; ++j) d[32 + j] = std::min(stats[j] / 10.0f, 1.0f);

  if (content.is_object()) {
    size_t i = 0;
    for (const auto& [key, unused] : content.get_ref<const Json::object_t&>()) {
      if (i == 32) break;
      std::string bytes = key;
      bytes.push_back('\xFF');
      const uint64_t h = quorl::siphash13(0, 0, bytes);
      d[48 + i] = static_cast<float>(h % 256) / 255.0f;
      ++i;
    }
  }

  // A JSON text is never empty; were it so, the cyclic region would stay zero.
  if (!text.empty()) {
    for (size_t i = 0; i < 48; ++i) d[80 + i] = byte(i % text.size());
  }

  float sum = -0.0f;
  for (float x : d) sum += x * x;
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : d) x = x / norm;
  }
  return vector_new(std::move(d), kSynthesisModel);
}

}  // namespace vessik
