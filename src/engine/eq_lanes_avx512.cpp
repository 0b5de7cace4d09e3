// The lane kernel in AVX-512: eight double lanes, with the lane masks in
// mask registers. This unit alone is compiled for AVX-512F (without fused
// multiply-add); the engine runs it only on processors that have it.
#undef NDEBUG

#include "eq_lanes.h"

#if defined(__x86_64__)
#include <cstring>

#include <immintrin.h>

namespace {

// GCC 12's unmasked forms of these pass an undefined vector for the lanes
// that are off, which its -Wmaybe-uninitialized takes for a read of an
// uninitialised value; the masked forms with every lane on are the same
// instructions.
constexpr __mmask8 kAll = 0xff;
inline __m512d max_pd(__m512d a, __m512d b) { return _mm512_mask_max_pd(a, kAll, a, b); }
inline __m512d min_pd(__m512d a, __m512d b) { return _mm512_mask_min_pd(a, kAll, a, b); }
inline __m256 cvtpd_ps(__m512d v) { return _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), kAll, v); }
inline __m512d cvtps_pd(__m256 v) { return _mm512_mask_cvtps_pd(_mm512_setzero_pd(), kAll, v); }
inline __m512d cvtepi32_pd(__m256i v)
{
    return _mm512_mask_cvtepi32_pd(_mm512_setzero_pd(), kAll, v);
}

struct avx512_lanes {
    using V = __m512d;
    using M = __mmask8;
    static constexpr int W = 8;

    static V zero() { return _mm512_setzero_pd(); }
    static V splat(double d) { return _mm512_set1_pd(d); }
    static V set(const double (&x)[W])
    {
        return _mm512_set_pd(x[7], x[6], x[5], x[4], x[3], x[2], x[1], x[0]);
    }
    static V load(const double *p) { return _mm512_loadu_pd(p); }
    static void store(double *p, V v) { _mm512_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V round_float(V v) { return cvtps_pd(cvtpd_ps(v)); }
    static M ge(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M both(M a, M b) { return static_cast<M>(a & b); }
    static V select(M m, V a, V b) { return _mm512_mask_blend_pd(m, b, a); }

    static V load_samples(const int16_t *p)
    {
        return cvtepi32_pd(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
    }
    static V load_samples(const int32_t *p)
    {
        return cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    }
    static V load_samples(const float *p) { return cvtps_pd(_mm256_loadu_ps(p)); }

    // The groups of one, two and four channels read only their own
    // samples, in the narrower registers; the lanes above are the wrap's
    // (the kernel selects them), so the casts leave them unset.
    template <int N> static V load_first(const int16_t *p)
    {
        if constexpr (N == 4) {
            return _mm512_castpd256_pd512(_mm256_cvtepi32_pd(
                _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)))));
        } else if constexpr (N == 2) {
            int32_t two;
            std::memcpy(&two, p, sizeof two);
            return _mm512_castpd128_pd512(
                _mm_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_cvtsi32_si128(two))));
        } else {
            static_assert(N == 1);
            return _mm512_castpd128_pd512(_mm_set_sd(p[0]));
        }
    }
    template <int N> static V load_first(const int32_t *p)
    {
        if constexpr (N == 4) {
            return _mm512_castpd256_pd512(
                _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
        } else if constexpr (N == 2) {
            return _mm512_castpd128_pd512(
                _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
        } else {
            static_assert(N == 1);
            return _mm512_castpd128_pd512(_mm_set_sd(p[0]));
        }
    }
    template <int N> static V load_first(const float *p)
    {
        if constexpr (N == 4) {
            return _mm512_castpd256_pd512(_mm256_cvtps_pd(_mm_loadu_ps(p)));
        } else if constexpr (N == 2) {
            return _mm512_castpd128_pd512(_mm_cvtps_pd(
                _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)))));
        } else {
            static_assert(N == 1);
            return _mm512_castpd128_pd512(_mm_set_sd(p[0]));
        }
    }

    // floor(v) clamped to [lo, hi], 0 where v is not a number: NaN lanes
    // become 0 first, so that the clamps see numbers only, and clamping
    // before the floor gives the same result since lo and hi are whole. The
    // conversion itself rounds towards minus infinity.
    static __m256i floor_clamp(V v, double lo, double hi)
    {
        const V number = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(v, v, _CMP_ORD_Q), v);
        const V c = min_pd(max_pd(number, _mm512_set1_pd(lo)), _mm512_set1_pd(hi));
        return _mm512_mask_cvt_roundpd_epi32(_mm256_setzero_si256(), kAll, c,
                                             _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
    // An S16_LE lane holds a single-precision value, so comparing it in
    // double precision is comparing it in single precision. The values are
    // within range already, so the saturating pack only narrows them.
    static void store_samples(int16_t *p, V v)
    {
        const __m256i i = floor_clamp(v, -32768.0, 32767.0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p),
                         _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1)));
    }
    static void store_samples(int32_t *p, V v)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p),
                            floor_clamp(v, -2147483648.0, 2147483647.0));
    }
    static void store_samples(float *p, V v) { _mm256_storeu_ps(p, cvtpd_ps(v)); }
};

} // namespace

#include "eq_lanes_kernel.h"

const eq_lane_routines eq_lanes_avx512 = {"avx512", avx512_lanes::W, lane_s16<avx512_lanes>,
                                          lane_s32<avx512_lanes>, lane_f32<avx512_lanes>};

#endif
