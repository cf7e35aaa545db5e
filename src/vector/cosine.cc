// Scalar, AVX2 and AVX-512 forms of the ordered sums over component-interleaved tiles, the widest
// the processor has chosen at run time: each lane of a register holds one row of a tile and
// performs the very additions of the scalar loop, in the same order. Several tiles run
// interleaved so that their dependency chains overlap.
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

void cosine_scores_scalar(const float* dot, const float* squares, size_t rows, float query_norm, float* score) {
  for (size_t r = 0; r < rows; ++r) score[r] = cosine_from_parts(dot[r], query_norm, std::sqrt(squares[r]));
}

#if defined(__x86_64__)

// cosine_from_parts on eight rows at once: the square root, product and quotient are each rounded
// as the scalar ones are, and a zero norm (either sign) gives 0 where the scalar test does.
__attribute__((target("avx2"))) void cosine_scores_avx2(const float* dot, const float* squares, size_t rows,
                                                        float query_norm, float* score) {
  const __m256 qn = _mm256_set1_ps(query_norm);
  const __m256 zero = _mm256_setzero_ps();
  const bool query_zero = query_norm == 0.0f;
  size_t r = 0;
  for (; r + 8 <= rows; r += 8) {
    const __m256 sn = _mm256_sqrt_ps(_mm256_loadu_ps(squares + r));
    const __m256 quotient = _mm256_div_ps(_mm256_loadu_ps(dot + r), _mm256_mul_ps(qn, sn));
    const __m256 zero_norm = _mm256_cmp_ps(sn, zero, _CMP_EQ_OQ);
    _mm256_storeu_ps(score + r, query_zero ? zero : _mm256_blendv_ps(quotient, zero, zero_norm));
  }
  cosine_scores_scalar(dot + r, squares + r, rows - r, query_norm, score + r);
}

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

// Two tiles side by side in one 512-bit register (the first in the low half, so a register's lanes
// are the rows of the two tiles in order). Eight tiles are in flight: a scan streams its rows from
// memory, and eight streams at once draw about twice what two do from one core (while rows that
// already sit in cache run a little slower than with four).
__attribute__((target("avx512f"))) inline __m512 two_tiles(const float* low, const float* high) {
  return __builtin_shufflevector(_mm256_loadu_ps(low), _mm256_loadu_ps(high), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                 13, 14, 15);
}

__attribute__((target("avx512f"))) void tile_sums_avx512(const float* q, size_t n, const float* tiles,
                                                         size_t tile_count, float* dot, float* squares) {
  static_assert(kTileRows == 8);
  constexpr size_t kPairs = 4;
  const size_t stride = n * kTileRows;
  size_t t = 0;
  for (; t + 2 * kPairs <= tile_count; t += 2 * kPairs) {
    const float* a = tiles + t * stride;
    __m512 d[kPairs], sq[kPairs];
    for (size_t i = 0; i < kPairs; ++i) d[i] = sq[i] = _mm512_set1_ps(-0.0f);
    for (size_t c = 0; c < n; ++c) {
      const __m512 qc = _mm512_set1_ps(q[c]);
      for (size_t i = 0; i < kPairs; ++i) {
        const __m512 x = two_tiles(a + 2 * i * stride + c * kTileRows, a + (2 * i + 1) * stride + c * kTileRows);
        d[i] = _mm512_add_ps(d[i], _mm512_mul_ps(qc, x));
        sq[i] = _mm512_add_ps(sq[i], _mm512_mul_ps(x, x));
      }
    }
    for (size_t i = 0; i < kPairs; ++i) {
      _mm512_storeu_ps(dot + (t + 2 * i) * kTileRows, d[i]);
      _mm512_storeu_ps(squares + (t + 2 * i) * kTileRows, sq[i]);
    }
  }
  if (t < tile_count) {
    tile_sums_avx2(q, n, tiles + t * stride, tile_count - t, dot + t * kTileRows, squares + t * kTileRows);
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

#endif

}  // namespace

std::vector<TileKernel> available_tile_kernels() {
  std::vector<TileKernel> kernels{TileKernel::kScalar};
#if defined(__x86_64__)
  if (have_avx2()) kernels.push_back(TileKernel::kAvx2);
  if (have_avx512()) kernels.push_back(TileKernel::kAvx512);
#endif
  return kernels;
}

void tile_sums_with(TileKernel kernel, const float* q, size_t n, const float* tiles, size_t tile_count, float* dot,
                    float* squares) {
  switch (kernel) {
#if defined(__x86_64__)
    case TileKernel::kAvx512:
      if (have_avx512()) return tile_sums_avx512(q, n, tiles, tile_count, dot, squares);
      [[fallthrough]];
    case TileKernel::kAvx2:
      if (have_avx2()) return tile_sums_avx2(q, n, tiles, tile_count, dot, squares);
      [[fallthrough]];
#endif
    default: return tile_sums_scalar(q, n, tiles, tile_count, dot, squares);
  }
}

void tile_sums(const float* q, size_t n, const float* tiles, size_t tile_count, float* dot, float* squares) {
  static const TileKernel widest = available_tile_kernels().back();
  tile_sums_with(widest, q, n, tiles, tile_count, dot, squares);
}

void cosine_scores_with(TileKernel kernel, const float* dot, const float* squares, size_t rows, float query_norm,
                        float* score) {
#if defined(__x86_64__)
  if (kernel != TileKernel::kScalar && have_avx2()) return cosine_scores_avx2(dot, squares, rows, query_norm, score);
#endif
  cosine_scores_scalar(dot, squares, rows, query_norm, score);
}

void cosine_scores(const float* dot, const float* squares, size_t rows, float query_norm, float* score) {
  static const TileKernel widest = available_tile_kernels().back();
  cosine_scores_with(widest, dot, squares, rows, query_norm, score);
}

}  // namespace vessik
