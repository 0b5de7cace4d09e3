// The lane kernel in arm64 NEON: two double lanes. NEON is part of every
// arm64 processor. No fused or chained multiply-add intrinsic is used, and
// the engine is compiled with -ffp-contract=off, so the compiler fuses none.
#undef NDEBUG
#include "eq_lanes.h"

#if defined(__aarch64__)
#include <arm_neon.h>

namespace {

struct neon_lanes {
    using V = float64x2_t;
    using M = V;
    static constexpr int W = 2;

    static V zero() { return vdupq_n_f64(0.0); }
    static V splat(double d) { return vdupq_n_f64(d); }
    static V set(const double (&x)[W]) { return vsetq_lane_f64(x[1], vdupq_n_f64(x[0]), 1); }
    static V load(const double *p) { return vld1q_f64(p); }
    static void store(double *p, V v) { vst1q_f64(p, v); }
    static V add(V a, V b) { return vaddq_f64(a, b); }
    static V sub(V a, V b) { return vsubq_f64(a, b); }
    static V mul(V a, V b) { return vmulq_f64(a, b); }
    static V round_float(V v) { return vcvt_f64_f32(vcvt_f32_f64(v)); }
    static V ge(V a, V b) { return vreinterpretq_f64_u64(vcgeq_f64(a, b)); }
    static V lt(V a, V b) { return vreinterpretq_f64_u64(vcltq_f64(a, b)); }
    static V both(V a, V b)
    {
        return vreinterpretq_f64_u64(vandq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
    }
    static V select(V m, V a, V b) { return vbslq_f64(vreinterpretq_u64_f64(m), a, b); }

    static V load_samples(const int16_t *p)
    {
        const double lanes[2] = {static_cast<double>(p[0]), static_cast<double>(p[1])};
        return vld1q_f64(lanes);
    }
    static V load_samples(const int32_t *p) { return vcvtq_f64_s64(vmovl_s32(vld1_s32(p))); }
    static V load_samples(const float *p) { return vcvt_f64_f32(vld1_f32(p)); }

    // floor(v) clamped to [lo, hi], 0 where v is not a number: NaN lanes
    // become 0 first, so that the clamps see numbers only, and clamping
    // before the floor gives the same result since lo and hi are whole.
    static int32x2_t floor_clamp(V v, double lo, double hi)
    {
        const V number = vbslq_f64(vceqq_f64(v, v), v, zero());
        const V c = vminq_f64(vmaxq_f64(number, vdupq_n_f64(lo)), vdupq_n_f64(hi));
        return vmovn_s64(vcvtq_s64_f64(vrndmq_f64(c)));
    }
    // An S16_LE lane holds a single-precision value, so comparing it in
    // double precision is comparing it in single precision.
    static void store_samples(int16_t *p, V v)
    {
        const int32x2_t i = floor_clamp(v, -32768.0, 32767.0);
        p[0] = static_cast<int16_t>(vget_lane_s32(i, 0));
        p[1] = static_cast<int16_t>(vget_lane_s32(i, 1));
    }
    static void store_samples(int32_t *p, V v)
    {
        vst1_s32(p, floor_clamp(v, -2147483648.0, 2147483647.0));
    }
    static void store_samples(float *p, V v) { vst1_f32(p, vcvt_f32_f64(v)); }
};

} // namespace

#include "eq_lanes_kernel.h"

const eq_lane_routines eq_lanes_neon = {"neon", neon_lanes::W, lane_s16<neon_lanes>,
                                        lane_s32<neon_lanes>, lane_f32<neon_lanes>};

#endif
