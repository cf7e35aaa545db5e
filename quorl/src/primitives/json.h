// The JSON value type shared by every component.
// Invariants held at every construction: non-negative integers are number_unsigned, negative ones
// number_integer, floats finite; objects keep their keys in byte order (std::map).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

namespace quorl {

using Json = nlohmann::json;
using JsonPtr = std::shared_ptr<const Json>;

}  // namespace quorl
