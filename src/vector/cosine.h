// Cosine scoring in 32-bit floats with one fixed order of operations: every sum starts from
// negative zero and adds its terms in component order, each product rounded before it is added
// (no fused multiply-add: this component is built with -ffp-contract=off and without fast-math),
// and the score is dot / (query norm * stored norm), the product taken first. The vector kernel
// gives each stored vector a lane of its own and walks the components in order, so it returns
// exactly the scalar results.
#pragma once

#include <cstddef>

#include "vector/vector.h"

namespace vessik {

// The Euclidean norm: the cached one when present, else sqrt of the ordered sum of squares.
float vector_norm(const Vector& v);

// The score of one stored vector from its dot product with the query and the two norms; 0 when
// either norm is 0.
inline float cosine_from_parts(float dot, float query_norm, float stored_norm) {
  if (query_norm == 0.0f || stored_norm == 0.0f) return 0.0f;
  return dot / (query_norm * stored_norm);
}

// Cosine similarity of two vectors of one length.
float cosine_score(const Vector& query, const Vector& stored);

// Up to kScoreLanes stored rows of length n at once: dot[l] = sum of q[i] * rows[l][i] and
// squares[l] = sum of rows[l][i]^2, both in order from negative zero. Rows past `count` are not
// read and their outputs are unspecified.
inline constexpr size_t kScoreLanes = 16;
void dot_and_squares(const float* q, const float* const* rows, size_t count, size_t n, float* dot, float* squares);

}  // namespace vessik
