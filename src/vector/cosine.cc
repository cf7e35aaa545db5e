// Scalar and AVX2 forms of the ordered sums. The AVX2 form is chosen at run time; it transposes
// 8x8 tiles so that lane l of every register holds row l, and then performs per lane the very
// additions of the scalar loop, in the same order.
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

float cosine_score(const Vector& query, const Vector& stored) {
  const auto& q = *query.data;
  const auto& s = *stored.data;
  float dot = -0.0f;
  for (size_t i = 0; i < q.size() && i < s.size(); ++i) dot += q[i] * s[i];
  return cosine_from_parts(dot, vector_norm(query), vector_norm(stored));
}

namespace {

void dot_and_squares_scalar(const float* q, const float* const* rows, size_t count, size_t n, float* dot,
                            float* squares) {
  for (size_t l = 0; l < count; ++l) {
    const float* s = rows[l];
    float d = -0.0f, sq = -0.0f;
    for (size_t i = 0; i < n; ++i) {
      d += q[i] * s[i];
      sq += s[i] * s[i];
    }
    dot[l] = d;
    squares[l] = sq;
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4,
                                                       __m256& r5, __m256& r6, __m256& r7) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r0 = _mm256_permute2f128_ps(u0, u4, 0x20);
  r1 = _mm256_permute2f128_ps(u1, u5, 0x20);
  r2 = _mm256_permute2f128_ps(u2, u6, 0x20);
  r3 = _mm256_permute2f128_ps(u3, u7, 0x20);
  r4 = _mm256_permute2f128_ps(u0, u4, 0x31);
  r5 = _mm256_permute2f128_ps(u1, u5, 0x31);
  r6 = _mm256_permute2f128_ps(u2, u6, 0x31);
  r7 = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// One group of 8 rows; two groups run interleaved so that their two dependency chains overlap.
struct Group {
  const float* r[8];
  __m256 dot, sq;

  __attribute__((target("avx2"))) void start(const float* const* rows) {
    for (int l = 0; l < 8; ++l) r[l] = rows[l];
    dot = _mm256_set1_ps(-0.0f);
    sq = _mm256_set1_ps(-0.0f);
  }

  // The additions of components i..i+7, in order.
  __attribute__((target("avx2"))) void tile(const float* q, size_t i) {
    __m256 c0 = _mm256_loadu_ps(r[0] + i), c1 = _mm256_loadu_ps(r[1] + i), c2 = _mm256_loadu_ps(r[2] + i),
           c3 = _mm256_loadu_ps(r[3] + i), c4 = _mm256_loadu_ps(r[4] + i), c5 = _mm256_loadu_ps(r[5] + i),
           c6 = _mm256_loadu_ps(r[6] + i), c7 = _mm256_loadu_ps(r[7] + i);
    transpose8(c0, c1, c2, c3, c4, c5, c6, c7);
    step(q[i], c0);
    step(q[i + 1], c1);
    step(q[i + 2], c2);
    step(q[i + 3], c3);
    step(q[i + 4], c4);
    step(q[i + 5], c5);
    step(q[i + 6], c6);
    step(q[i + 7], c7);
  }

  __attribute__((target("avx2"))) void single(const float* q, size_t i) {
    step(q[i], _mm256_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], r[5][i], r[6][i], r[7][i]));
  }

  __attribute__((target("avx2"))) void step(float qi, __m256 c) {
    dot = _mm256_add_ps(dot, _mm256_mul_ps(_mm256_set1_ps(qi), c));
    sq = _mm256_add_ps(sq, _mm256_mul_ps(c, c));
  }

  __attribute__((target("avx2"))) void finish(float* d, float* s) const {
    _mm256_storeu_ps(d, dot);
    _mm256_storeu_ps(s, sq);
  }
};

__attribute__((target("avx2"))) void dot_and_squares_avx2(const float* q, const float* const* rows, size_t count,
                                                          size_t n, float* dot, float* squares) {
  // Missing rows repeat the first one; their lanes are never reported.
  const float* padded[kScoreLanes];
  for (size_t l = 0; l < kScoreLanes; ++l) padded[l] = l < count ? rows[l] : rows[0];
  Group a, b;
  a.start(padded);
  b.start(padded + 8);
  size_t i = 0;
  if (count > 8) {
    for (; i + 8 <= n; i += 8) {
      a.tile(q, i);
      b.tile(q, i);
    }
    for (; i < n; ++i) {
      a.single(q, i);
      b.single(q, i);
    }
  } else {
    for (; i + 8 <= n; i += 8) a.tile(q, i);
    for (; i < n; ++i) a.single(q, i);
  }
  float d[kScoreLanes], s[kScoreLanes];
  a.finish(d, s);
  b.finish(d + 8, s + 8);
  for (size_t l = 0; l < count; ++l) {
    dot[l] = d[l];
    squares[l] = s[l];
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

}  // namespace

void dot_and_squares(const float* q, const float* const* rows, size_t count, size_t n, float* dot, float* squares) {
  if (count == 0) return;
#if defined(__x86_64__)
  if (have_avx2()) return dot_and_squares_avx2(q, rows, count, n, dot, squares);
#endif
  dot_and_squares_scalar(q, rows, count, n, dot, squares);
}

}  // namespace vessik
