// The lane kernel in AVX2: four double lanes. This unit alone is compiled
// for AVX2 (without FMA); the engine runs it only on processors that have
// it.
#undef NDEBUG
#include "eq_lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

struct avx2_lanes {
    using V = __m256d;
    using M = V;
    static constexpr int W = 4;

    static V zero() { return _mm256_setzero_pd(); }
    static V splat(double d) { return _mm256_set1_pd(d); }
    static V set(const double (&x)[W]) { return _mm256_set_pd(x[3], x[2], x[1], x[0]); }
    static V load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, V v) { _mm256_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V round_float(V v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }
    static V ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static V lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static V both(V a, V b) { return _mm256_and_pd(a, b); }
    static V select(V m, V a, V b) { return _mm256_blendv_pd(b, a, m); }

    static V load_samples(const int16_t *p)
    {
        return _mm256_cvtepi32_pd(
            _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
    }
    static V load_samples(const int32_t *p)
    {
        return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    static V load_samples(const float *p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

    // floor(v) clamped to [lo, hi], 0 where v is not a number: NaN lanes
    // become 0 first, so that the clamps see numbers only, and clamping
    // before the floor gives the same result since lo and hi are whole.
    static __m128i floor_clamp(V v, double lo, double hi)
    {
        const V number = _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q));
        const V c = _mm256_min_pd(_mm256_max_pd(number, _mm256_set1_pd(lo)), _mm256_set1_pd(hi));
        return _mm256_cvttpd_epi32(_mm256_floor_pd(c));
    }
    // An S16_LE lane holds a single-precision value, so comparing it in
    // double precision is comparing it in single precision.
    static void store_samples(int16_t *p, V v)
    {
        const __m128i i = floor_clamp(v, -32768.0, 32767.0);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packs_epi32(i, i));
    }
    static void store_samples(int32_t *p, V v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), floor_clamp(v, -2147483648.0, 2147483647.0));
    }
    static void store_samples(float *p, V v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
};

} // namespace

#include "eq_lanes_kernel.h"

const eq_lane_routines eq_lanes_avx2 = {"avx2", avx2_lanes::W, lane_s16<avx2_lanes>,
                                        lane_s32<avx2_lanes>, lane_f32<avx2_lanes>};

#endif
