// The lane kernel on the x86-64 baseline: two double lanes in SSE2.
#undef NDEBUG
#include "eq_lanes.h"

#if defined(__x86_64__)
#include <cstring>

#include <immintrin.h>

namespace {

struct sse2_lanes {
    using V = __m128d;
    using M = V;
    static constexpr int W = 2;

    static V zero() { return _mm_setzero_pd(); }
    static V splat(double d) { return _mm_set1_pd(d); }
    static V set(const double (&x)[W]) { return _mm_set_pd(x[1], x[0]); }
    static V load(const double *p) { return _mm_loadu_pd(p); }
    static void store(double *p, V v) { _mm_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V round_float(V v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); }
    static V ge(V a, V b) { return _mm_cmpge_pd(a, b); }
    static V lt(V a, V b) { return _mm_cmplt_pd(a, b); }
    static V both(V a, V b) { return _mm_and_pd(a, b); }
    static V select(V m, V a, V b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }

    static V load_samples(const int16_t *p)
    {
        int32_t two;
        std::memcpy(&two, p, sizeof two);
        const __m128i i = _mm_cvtsi32_si128(two);
        return _mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(i, i), 16));
    }
    static V load_samples(const int32_t *p)
    {
        return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
    }
    static V load_samples(const float *p)
    {
        return _mm_cvtps_pd(
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
    }

    // floor(v) clamped to [lo, hi], 0 where v is not a number: NaN lanes
    // become 0 first, so that the clamps see numbers only, and clamping
    // before the floor gives the same result since lo and hi are whole.
    // The floor is the truncation towards zero, less one where that rose
    // above the value.
    static __m128i floor_clamp(V v, double lo, double hi)
    {
        const V number = _mm_and_pd(v, _mm_cmpeq_pd(v, v));
        const V c = _mm_min_pd(_mm_max_pd(number, _mm_set1_pd(lo)), _mm_set1_pd(hi));
        const __m128i whole = _mm_cvttpd_epi32(c);
        const V rose = _mm_cmpgt_pd(_mm_cvtepi32_pd(whole), c);
        return _mm_add_epi32(whole,
                             _mm_shuffle_epi32(_mm_castpd_si128(rose), _MM_SHUFFLE(3, 3, 2, 0)));
    }
    // An S16_LE lane holds a single-precision value, so comparing it in
    // double precision is comparing it in single precision.
    static void store_samples(int16_t *p, V v)
    {
        const __m128i i = floor_clamp(v, -32768.0, 32767.0);
        const int32_t two = _mm_cvtsi128_si32(_mm_packs_epi32(i, i));
        std::memcpy(p, &two, sizeof two);
    }
    static void store_samples(int32_t *p, V v)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), floor_clamp(v, -2147483648.0, 2147483647.0));
    }
    static void store_samples(float *p, V v)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
    }
};

} // namespace

#include "eq_lanes_kernel.h"

const eq_lane_routines eq_lanes_sse2 = {"sse2", sse2_lanes::W, lane_s16<sse2_lanes>,
                                        lane_s32<sse2_lanes>, lane_f32<sse2_lanes>};

#endif
