// The content embedding: any JSON value becomes 128 32-bit floats, built from its compact JSON
// text (a byte fold of the first 64 bytes and the text repeated cyclically), from statistics of
// its shape, and from SipHash-1-3 (both keys zero) of its first 32 top-level keys, then scaled to
// unit length. Equal compact texts always give equal embeddings; no learned model takes part.
#pragma once

#include <array>
#include <cstdint>

#include "vector/vector.h"

namespace vessik {

inline constexpr const char* kSynthesisModel = "distinction-synthesis-v1";
inline constexpr size_t kSynthesisDimensions = 128;

// Always 128 components with the model "distinction-synthesis-v1", whatever `dimension` says.
Vector synthesize_embedding(const Json& content, uint64_t dimension = kSynthesisDimensions);

// Adds the value's contribution (the root at `depth`) to the sixteen shape statistics. Walks the
// value with an explicit stack, so any nesting depth is safe.
void structure_features(const Json& value, uint64_t depth, std::array<float, 16>& stats);

}  // namespace vessik
