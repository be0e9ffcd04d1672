// Vector exponential of the trajectory affinities: the same float as the
// math library's double exp, eight lanes at a time.
#ifndef CLUSTERING_EXP_LANES_H
#define CLUSTERING_EXP_LANES_H

// GCC 12's AVX-512 intrinsics start results from an undefined register,
// which its own uninitialised-use check reports inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace NAffinity {

// static_cast<float>(std::exp(static_cast<double>(-p))) for 0 <= p < 3,
// lane by lane: exp in double by a polynomial within 2^-45 of the exact
// value (relative), which rounds to the same float as the library's exp
// (within 2^-52 of it) wherever every value within 2^-40 of it rounds alike.
// The lanes where that fails (about one in 60000) are marked unsure and
// must take the library's exp.
__attribute__((target("avx512f"))) inline __m256 expOfNegative(__m256 p, __mmask8& unsure) {
  const __m512d x = _mm512_sub_pd(_mm512_setzero_pd(), _mm512_cvtps_pd(p));
  // x = k ln 2 + r, |r| <= ln 2 / 2; ln 2 in two parts, k ln2Hi exact.
  const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(1.4426950408889634)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d r = _mm512_sub_pd(_mm512_sub_pd(x, _mm512_mul_pd(k, _mm512_set1_pd(0x1.62e42fee00000p-1))),
                                  _mm512_mul_pd(k, _mm512_set1_pd(0x1.a39ef35793c76p-33)));
  // Taylor series to r^11: the remainder is below 2^-46 of the result.
  const double c[12] = {1.0,
                        1.0,
                        1.0 / 2,
                        1.0 / 6,
                        1.0 / 24,
                        1.0 / 120,
                        1.0 / 720,
                        1.0 / 5040,
                        1.0 / 40320,
                        1.0 / 362880,
                        1.0 / 3628800,
                        1.0 / 39916800};
  __m512d y = _mm512_set1_pd(c[11]);
  for (int i = 10; i >= 0; --i) y = _mm512_add_pd(_mm512_mul_pd(y, r), _mm512_set1_pd(c[i]));
  y = _mm512_scalef_pd(y, k);
  const __m256 f = _mm512_cvtpd_ps(y);
  const __m256 below = _mm512_cvtpd_ps(_mm512_mul_pd(y, _mm512_set1_pd(1.0 - 0x1p-40)));
  const __m256 above = _mm512_cvtpd_ps(_mm512_mul_pd(y, _mm512_set1_pd(1.0 + 0x1p-40)));
  unsure = static_cast<__mmask8>(~(_mm512_cmpeq_epi32_mask(_mm512_castsi256_si512(_mm256_castps_si256(below)),
                                                            _mm512_castsi256_si512(_mm256_castps_si256(above))) &
                                   0xFF));
  return f;
}

}  // namespace NAffinity

#endif  // CLUSTERING_EXP_LANES_H
