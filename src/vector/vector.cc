// Vector records and their stored description.
#include "vector/vector.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vessik {

Vector vector_new(std::vector<float> data, std::string model) {
  if (data.empty()) throw std::invalid_argument("Vector data cannot be empty");
  return Vector{std::move(model), std::nullopt, std::make_shared<const std::vector<float>>(std::move(data))};
}

Json vector_to_json(const Vector& vector, const std::optional<Json>& metadata) {
  Json components = Json::array();
  components.get_ref<Json::array_t&>().reserve(vector.data->size());
  for (float f : *vector.data) {
    // Both infinities and NaN become null, so a stored +inf reads back as NaN, not as infinity.
    if (std::isfinite(f))
      components.push_back(static_cast<double>(f));
    else
      components.push_back(nullptr);
  }
  Json out = Json::object();
  // Written as an unsigned integer so that the is_number_unsigned check in vector_from_description
  // accepts it.
  out["dimensions"] = static_cast<uint64_t>(vector.data->size());
  if (metadata) out["metadata"] = *metadata;
  out["model"] = vector.model;
  out["vector"] = std::move(components);
  return out;
}

std::optional<Vector> vector_from_description(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const size_t members = value.size();
  // With four members one must be "metadata", so the other three can only be the required keys.
  // With three, an extra key such as "foo" takes a required key's place and is refused by the
  // lookups below.
  if (members != 3 && !(members == 4 && value.contains("metadata"))) return std::nullopt;
  auto dims = value.find("dimensions");
  auto model = value.find("model");
  auto components = value.find("vector");
  if (dims == value.end() || model == value.end() || components == value.end()) return std::nullopt;
  if (!dims->is_number_unsigned() || !model->is_string() || !components->is_array()) return std::nullopt;
  const auto& items = components->get_ref<const Json::array_t&>();
  // An empty array is refused here, before vector_new would throw on it.
  if (items.empty() || dims->get<uint64_t>() != items.size()) return std::nullopt;
  std::vector<float> data;
  data.reserve(items.size());
  for (const Json& item : items) {
    if (item.is_null()) {
      data.push_back(std::numeric_limits<float>::quiet_NaN());
    } else if (item.is_number()) {
      // Stored components are 32-bit floats widened exactly, so narrowing gives them back.
      data.push_back(static_cast<float>(item.get<double>()));
    } else {
      // One component of any other type, such as a string, rejects the whole description.
      return std::nullopt;
    }
  }
  // The norm stays unset, because the description never stores it.
  return vector_new(std::move(data), model->get<std::string>());
}

}  // namespace vessik
