// Embeddings: a model name and a non-empty, shared, immutable array of 32-bit floats. Copies share
// the components, which are never written after construction, so any thread reads them without a
// lock. Also the stored description of an embedding (the JSON object kept as the key's value) and
// its reading back when the index is rebuilt at opening.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/records.h"

namespace vessik {

struct Vector {
  std::string model;
  std::optional<float> norm;                       // a cache no constructor fills
  std::shared_ptr<const std::vector<float>> data;  // never empty
};

// Throws std::invalid_argument("Vector data cannot be empty") for an empty list: callers check
// their input before building one, so an empty list is a broken invariant, not bad input.
Vector vector_new(std::vector<float> data, std::string model);

// {"dimensions", "metadata" (only when given), "model", "vector"}; each component widened exactly
// to a double, a non-finite one written as null.
Json vector_to_json(const Vector& vector, const std::optional<Json>& metadata);

// The Vector of a stored description: an object holding exactly "dimensions" (an unsigned integer
// equal to the component count, at least 1), "model" (a string), "vector" (numbers or nulls) and
// optionally "metadata". None for any other value. A null component (a non-finite one when it was
// stored) reads back as NaN, which scores like the lost value against every query: never a hit
// unless the query's norm is zero.
std::optional<Vector> vector_from_description(const Json& value);

}  // namespace vessik
