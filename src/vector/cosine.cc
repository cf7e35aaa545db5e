// Scalar and AVX2 forms of the ordered sums over component-interleaved tiles. The AVX2 form is
// chosen at run time: lane l of every register holds row l of a tile, and each lane performs the
// very additions of the scalar loop, in the same order. Two tiles run interleaved so that their
// dependency chains overlap.
#include "vector/cosine.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vessik {

float vector_norm(const Vector& v) {
  if (v.norm) return *v.norm;
  float sum = -0.0f;
  for (float x : *v.data) sum += x * x;
  return std::sqrt(sum);
}

namespace {

void tile_sums_scalar(const float* q, size_t n, const float* tiles, size_t tile_count, float* dot, float* squares) {
  for (size_t t = 0; t < tile_count; ++t) {
    const float* tile = tiles + t * n * kTileRows;
    for (size_t l = 0; l < kTileRows; ++l) {
      float d = -0.0f, sq = -0.0f;
      for (size_t c = 0; c < n; ++c) {
        const float x = tile[c * kTileRows + l];
        d += q[c] * x;
        sq += x * x;
      }
      dot[t * kTileRows + l] = d;
      squares[t * kTileRows + l] = sq;
    }
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) void tile_sums_avx2(const float* q, size_t n, const float* tiles, size_t tile_count,
                                                    float* dot, float* squares) {
  static_assert(kTileRows == 8);
  const size_t stride = n * kTileRows;
  size_t t = 0;
  for (; t + 2 <= tile_count; t += 2) {
    const float* a = tiles + t * stride;
    const float* b = a + stride;
    __m256 da = _mm256_set1_ps(-0.0f), sa = da, db = da, sb = da;
    for (size_t c = 0; c < n; ++c) {
      const __m256 qc = _mm256_set1_ps(q[c]);
      const __m256 xa = _mm256_loadu_ps(a + c * kTileRows);
      const __m256 xb = _mm256_loadu_ps(b + c * kTileRows);
      da = _mm256_add_ps(da, _mm256_mul_ps(qc, xa));
      sa = _mm256_add_ps(sa, _mm256_mul_ps(xa, xa));
      db = _mm256_add_ps(db, _mm256_mul_ps(qc, xb));
      sb = _mm256_add_ps(sb, _mm256_mul_ps(xb, xb));
    }
    _mm256_storeu_ps(dot + t * kTileRows, da);
    _mm256_storeu_ps(squares + t * kTileRows, sa);
    _mm256_storeu_ps(dot + (t + 1) * kTileRows, db);
    _mm256_storeu_ps(squares + (t + 1) * kTileRows, sb);
  }
  for (; t < tile_count; ++t) {
    const float* a = tiles + t * stride;
    __m256 da = _mm256_set1_ps(-0.0f), sa = da;
    for (size_t c = 0; c < n; ++c) {
      const __m256 xa = _mm256_loadu_ps(a + c * kTileRows);
      da = _mm256_add_ps(da, _mm256_mul_ps(_mm256_set1_ps(q[c]), xa));
      sa = _mm256_add_ps(sa, _mm256_mul_ps(xa, xa));
    }
    _mm256_storeu_ps(dot + t * kTileRows, da);
    _mm256_storeu_ps(squares + t * kTileRows, sa);
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

}  // namespace

void tile_sums(const float* q, size_t n, const float* tiles, size_t tile_count, float* dot, float* squares) {
#if defined(__x86_64__)
  if (have_avx2()) return tile_sums_avx2(q, n, tiles, tile_count, dot, squares);
#endif
  tile_sums_scalar(q, n, tiles, tile_count, dot, squares);
}

}  // namespace vessik
