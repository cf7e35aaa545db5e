// Cosine scoring in 32-bit floats with one fixed order of operations: every sum starts from
// negative zero and adds its terms in component order, each product rounded before it is added
// (no fused multiply-add: this component is built with -ffp-contract=off and without fast-math),
// and the score is dot / (query norm * stored norm), the product taken first. The vector kernel
// gives each stored vector a lane of its own and walks the components in order, so it returns
// exactly the scalar results.
#pragma once

#include <cstddef>
#include <vector>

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

// Stored rows are kept in tiles of kTileRows rows of one length n, component-interleaved: component
// c of row l of tile t is at tiles[(t * n + c) * kTileRows + l]. For every row r of `tile_count`
// tiles: dot[r] = sum of q[c] * row[c] and squares[r] = sum of row[c]^2, both in component order
// from negative zero.
inline constexpr size_t kTileRows = 8;
// Uses the widest kernel the processor has.
void tile_sums(const float* q, size_t n, const float* tiles, size_t tile_count, float* dot, float* squares);

// score[r] = cosine_from_parts(dot[r], query_norm, sqrt(squares[r])) for every r < rows, to the bit.
void cosine_scores(const float* dot, const float* squares, size_t rows, float query_norm, float* score);

// The kernels, for tests that check each one the processor can run against the scalar forms.
enum class TileKernel { kScalar, kAvx2, kAvx512 };
std::vector<TileKernel> available_tile_kernels();  // the scalar one first, the widest last
void tile_sums_with(TileKernel kernel, const float* q, size_t n, const float* tiles, size_t tile_count, float* dot,
                    float* squares);
void cosine_scores_with(TileKernel kernel, const float* dot, const float* squares, size_t rows, float query_norm,
                        float* score);

}  // namespace vessik
