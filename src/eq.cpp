// The assertions of this unit are part of its contract: they stay active in
// release builds too.
#undef NDEBUG
#include "eq.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <syslog.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// sqrt(2) as the band layout has always used it, to the last bit.
constexpr double kSqrt2 = 1.4142135623730951;
// tan((pi - 1e-8) / 2): the width term once the width reaches half the rate.
constexpr double kWidthLimitTan = 199999998.7662006;

void eq_design_band(eq_band *band, double fs)
{
    band->applied_gain = band->gain;

    const double A = std::pow(10.0, band->gain / 40.0);

    const double q = band->freq / fs;
    double w0;
    if (q >= 0.5)
        w0 = M_PI;
    else if (band->freq <= 0)
        w0 = 0;
    else
        w0 = 2 * M_PI * q;

    const double r = band->width / fs;
    double t;
    if (r >= 0.5) {
        t = kWidthLimitTan;
    } else if (band->width <= 0) {
        band->b0 = 1;
        band->b1 = 0;
        band->b2 = 0;
        band->a1 = 0;
        band->a2 = 0;
        return;
    } else {
        t = std::tan(M_PI * r);
    }

    const double k = std::cos(w0);

    if (band->type == EQ_BAND_PEAKING) {
        const double D = t / A + 1;
        band->b0 = (A * t + 1) / D;
        band->b1 = -2 * k / D;
        band->b2 = (1 - A * t) / D;
        band->a1 = 2 * k / D;
        band->a2 = -(1 - t / A) / D;
        return;
    }

    const double s = 2 * std::sqrt(A) * t;
    const double Am1k = (A - 1) * k;
    const double Ap1k = (A + 1) * k;
    const double P = (A + 1) - Am1k;
    const double Q = (A + 1) + Am1k;
    const double X = (A - 1) - Ap1k;
    const double Y = (A - 1) + Ap1k;

    if (band->type == EQ_BAND_LOW_SHELF) {
        const double D = Q + s;
        band->b0 = A * (P + s) / D;
        band->b1 = 2 * A * X / D;
        band->b2 = A * (P - s) / D;
        band->a1 = 2 * Y / D;
        band->a2 = -(Q - s) / D;
    } else {
        const double D = P + s;
        band->b0 = A * (Q + s) / D;
        band->b1 = -2 * A * Y / D;
        band->b2 = A * (Q - s) / D;
        band->a1 = -2 * X / D;
        band->a2 = -(P - s) / D;
    }
}

// Output conversions. A filtered value that is not a number has no integer
// form; it is written as silence.
inline int16_t eq_to_s16(float v)
{
    if (std::isnan(v))
        return 0;
    if (v < -32768.0f)
        return INT16_MIN;
    if (v > 32767.0f)
        return INT16_MAX;
    return static_cast<int16_t>(std::floor(v));
}

inline int32_t eq_to_s32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v < -2147483648.0)
        return INT32_MIN;
    if (v > 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(std::floor(v));
}

template <typename Sample> struct eq_format;

template <> struct eq_format<int16_t> {
    using memory = float;
    static float in(int16_t s) { return static_cast<float>(s); }
    static int16_t out(float v) { return eq_to_s16(v); }
};

template <> struct eq_format<int32_t> {
    using memory = double;
    static double in(int32_t s) { return static_cast<double>(s); }
    static int32_t out(double v) { return eq_to_s32(v); }
};

template <> struct eq_format<float> {
    using memory = float;
    static float in(float s) { return s; }
    static float out(float v) { return v; }
};

// The direct-form-I cascade, one section per band, every channel through all
// bands. Each product and sum is its own double operation in the order
// b0, b1, b2, a1, a2; the sum is then rounded to the memory precision.
template <typename Sample>
void eq_run_cascade(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames)
{
    using Format = eq_format<Sample>;
    using Memory = typename Format::memory;

    const Sample *in = static_cast<const Sample *>(src);
    Sample *out = static_cast<Sample *>(dst);
    const uint32_t channels = eq->channels;
    const uint32_t n_bands = eq->n_bands;
    eq_band *const *bands = eq->bands;
    Memory *memory = static_cast<Memory *>(eq->filter_state);

    for (snd_pcm_uframes_t n = 0; n < frames; n++) {
        for (uint32_t j = 0; j < channels; j++) {
            const size_t pos = n * channels + j;
            Memory x = Format::in(in[pos]);
            Memory *m = memory + static_cast<size_t>(j) * n_bands * 4;
            for (uint32_t b = 0; b < n_bands; b++, m += 4) {
                const eq_band *band = bands[b];
                double acc = static_cast<double>(x) * band->b0;
                acc = acc + static_cast<double>(m[0]) * band->b1;
                acc = acc + static_cast<double>(m[1]) * band->b2;
                acc = acc + static_cast<double>(m[2]) * band->a1;
                acc = acc + static_cast<double>(m[3]) * band->a2;
                const Memory y = static_cast<Memory>(acc);
                m[1] = m[0];
                m[0] = x;
                m[3] = m[2];
                m[2] = y;
                x = y;
            }
            out[pos] = Format::out(x);
        }
    }
}

// The lane kernels are written with GCC's vector extensions and x86
// builtins; another compiler (clang, for the fuzzing build) or another
// architecture runs the plain loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define EQ_LANE_KERNELS 1
#endif

#ifdef EQ_LANE_KERNELS

// Lane kernels: the cascade above, operation for operation, arranged so that
// many independent recurrences are in flight at once.
//
// The plain loop is bound by latency: a sample passes ten dependent sections,
// each a multiplication and four additions long, and the next sample of the
// channel waits for the first section's output. The lane kernels keep every
// section's arithmetic as it is (the same operations in the same order, the
// same roundings) and only interleave sections that do not depend on each
// other:
//
// - A group is one vector of W double lanes (W = 4 in the AVX2 build, 2 in
//   the baseline build). Each lane holds one channel and a segment of its
//   bands: with W channels each lane has all ten bands; with fewer, the bands
//   of a channel are cut into W / channels segments (one channel in four
//   lanes: bands 0-2, 3-5, 6-8 and 9, the two slots after band 9 idle).
// - Vector k of the group holds position k of every segment and runs one
//   frame behind vector k-1. A step therefore computes each section from
//   values of the previous step only, and the processor sees the sections of
//   a step as independent work.
// - The first band of a later segment takes the output of the segment before
//   it kWrapDelay steps late, through a small ring. With a delay of one step
//   the lane shift would chain each step of the group to the one before.
// - A vector needs its last three outputs (two for its own feedback, all
//   three as the next vector's inputs). Groups of up to five vectors keep
//   them in registers; a four-channel group's ten vectors keep the newest
//   and read the others back from a four-step ring in memory. Vectors are
//   computed from the last to the first, so that each takes its new state
//   at once; steps run four at a time.
//
// A call fills the skewed pipeline at its start and drains it at its end,
// with the lanes that have no frame of the call masked off, so the filter
// memory is exactly the plain loop's between calls.
//
// The kernels use the compiler's vector types, whose operators are the
// packed multiply, add and convert instructions themselves, and are compiled
// twice: for the x86-64 baseline (SSE2) and for AVX2. Every helper is inlined
// into those two builds. Neither enables FMA, and the project compiles with
// -ffp-contract=off: no product is ever fused with its sum.

#define EQ_LANES_INLINE [[gnu::always_inline]] inline

// The helpers take and give vectors wider than the baseline registers; they
// are inlined into the builds that have them, so no call ever passes one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The lane layout is built for the plugin's ten bands.
constexpr uint32_t kLaneBands = 10;
constexpr int kWrapDelay = 6;
constexpr int64_t kRingRows = 16;
constexpr int64_t kChunkSteps = 96;
static_assert(kWrapDelay < kRingRows);
static_assert(kChunkSteps % 4 == 0);

template <int W> struct eq_simd {
    typedef double d __attribute__((vector_size(8 * W)));
    typedef int64_t mask __attribute__((vector_size(8 * W)));
    typedef float f __attribute__((vector_size(4 * W)));
    typedef int32_t i __attribute__((vector_size(4 * W)));
    typedef int16_t s __attribute__((vector_size(2 * W)));
};

// W samples of a format.
template <int W, typename Sample>
using eq_sample_vector = std::conditional_t<
    std::is_same_v<Sample, int16_t>, typename eq_simd<W>::s,
    std::conditional_t<std::is_same_v<Sample, int32_t>, typename eq_simd<W>::i,
                       typename eq_simd<W>::f>>;

// The section output in memory precision, widened back (exactly) for the
// next operations.
template <typename Memory, typename V> EQ_LANES_INLINE void eq_lanes_round(V &acc)
{
    if constexpr (std::is_same_v<Memory, float>) {
        // The instructions themselves: the generic conversions of these
        // vector sizes go through memory or through wider registers.
        if constexpr (sizeof(V) == 32)
            acc = __builtin_ia32_cvtps2pd256(__builtin_ia32_cvtpd2ps256(acc));
        else
            acc = __builtin_ia32_cvtps2pd(__builtin_ia32_cvtpd2ps(acc));
    }
}

// floor(v) clamped to [lo, hi], and 0 in a lane that is not a number: the
// scalar conversions lane by lane. Clamping before the floor gives the same
// result, since lo and hi are whole numbers. AVX has the floor itself; the
// baseline takes the truncation towards zero, less one where that rose above
// the value.
template <int W>
EQ_LANES_INLINE typename eq_simd<W>::i eq_lanes_floor(const typename eq_simd<W>::d &v,
                                                      double lo, double hi)
{
    using V = typename eq_simd<W>::d;
    using I = typename eq_simd<W>::i;
    using M = typename eq_simd<W>::mask;
    const V low = lo - V{};
    const V high = hi - V{};
    // NaN lanes become 0 first; the clamps then see numbers only.
    const V number = reinterpret_cast<V>(reinterpret_cast<M>(v) & (v == v));
    if constexpr (W == 4) {
        const V c = __builtin_ia32_minpd256(__builtin_ia32_maxpd256(number, low), high);
        return __builtin_ia32_cvttpd2dq256(__builtin_ia32_roundpd256(c, 0x09));
    } else {
        const V c = __builtin_ia32_minpd(__builtin_ia32_maxpd(number, low), high);
        const I whole = __builtin_convertvector(c, I);
        const M rose = __builtin_convertvector(whole, V) > c;
        return whole + __builtin_convertvector(rose, I);
    }
}

// Output samples of W lanes. An S16_LE lane holds a single-precision value,
// so comparing it in double precision is comparing it in single precision.
template <typename Sample, int W>
EQ_LANES_INLINE eq_sample_vector<W, Sample> eq_lanes_out(const typename eq_simd<W>::d &v)
{
    if constexpr (std::is_same_v<Sample, int16_t>)
        return __builtin_convertvector(eq_lanes_floor<W>(v, -32768.0, 32767.0),
                                       eq_sample_vector<W, Sample>);
    else if constexpr (std::is_same_v<Sample, int32_t>)
        return eq_lanes_floor<W>(v, -2147483648.0, 2147483647.0);
    else
        return __builtin_convertvector(v, typename eq_simd<W>::f);
}

// Memory x1 and x2 of every band after the first equal y1 and y2 of the band
// before it: a band's input is the previous band's output. The lane kernels
// rely on it (a band reads its input history from the previous band's output
// history); it holds after any two frames of processing.
template <typename Memory> bool eq_memory_is_chained(const eq_state *eq)
{
    const Memory *m = static_cast<const Memory *>(eq->filter_state);
    for (uint32_t j = 0; j < eq->channels; j++, m += 4 * eq->n_bands)
        for (uint32_t b = 1; b < eq->n_bands; b++)
            if (std::memcmp(m + 4 * b, m + 4 * (b - 1) + 2, 2 * sizeof(Memory)) != 0)
                return false;
    return true;
}

// How Cg channels sit in W lanes.
template <int W, int Cg> struct eq_lane_layout {
    static constexpr int segments = W / Cg;
    static constexpr int depth = (kLaneBands + segments - 1) / segments;
    static constexpr int segment_skew = depth - 1 + kWrapDelay;
    static constexpr int last_segment = (kLaneBands - 1) / depth;
    static constexpr int last_depth = (kLaneBands - 1) % depth;
    // The lane of the last band of the group's first channel.
    static constexpr int out_lane = last_segment * Cg;
    // Steps from reading a frame to finishing it.
    static constexpr int latency = last_segment * segment_skew + last_depth;
    // A vector needs its outputs of the last three steps (the last two for
    // its own feedback, all three as the next vector's inputs). The newest
    // `held` of them stay in registers, the others are read back from a
    // ring in memory: sixteen registers hold the state of a few vectors
    // only.
    static constexpr int held = depth <= 5 ? 3 : 1;
};

// The state of one group while it runs: the newest outputs of each vector
// and the last two inputs of vector 0, whose input comes from outside the
// group, in registers; every vector's outputs of the last four steps in a
// ring (slot t % 4 for step t) when not all of them are held.
template <int W, int Cg> struct eq_lane_state {
    using V = typename eq_simd<W>::d;
    using Layout = eq_lane_layout<W, Cg>;
    static constexpr int depth = Layout::depth;
    static constexpr int held = Layout::held;

    V y[depth][held];
    V x1, x2;
    V *ring; // [4][depth]

    // Output of vector k, back steps before step t (back = 1, 2 or 3).
    template <int T> EQ_LANES_INLINE const V &out(int k, int back) const
    {
        if (back <= held)
            return y[k][back - 1];
        return ring[((T - back) & 3) * depth + k];
    }
};

// Step t of a group, T = t % 4: every vector computes one section per lane
// from the previous steps' values. Masked steps leave the lanes that have no
// frame of this call as they were.
template <typename Memory, int W, int Cg, int T, bool Masked>
EQ_LANES_INLINE void eq_lane_step(eq_lane_state<W, Cg> &s, const typename eq_simd<W>::d (*coef)[5],
                                  const typename eq_simd<W>::mask *skew, int64_t t,
                                  int64_t frames, const typename eq_simd<W>::d &x,
                                  typename eq_simd<W>::d &tail, typename eq_simd<W>::d &last)
{
    using V = typename eq_simd<W>::d;
    using M = typename eq_simd<W>::mask;
    constexpr int depth = eq_lane_layout<W, Cg>::depth;
    constexpr int held = eq_lane_layout<W, Cg>::held;

    V *now = s.ring + (T & 3) * depth;
    V *back1 = s.ring + ((T - 1) & 3) * depth;
    V *back2 = s.ring + ((T - 2) & 3) * depth;
    // From the last vector to the first: a vector's old outputs are read by
    // the next vector only, which has then already run, so each vector can
    // take its new state at once.
#pragma GCC unroll 16
    for (int k = depth - 1; k >= 0; k--) {
        const V x0 = k == 0 ? x : s.template out<T>(k - 1, 1);
        const V x1 = k == 0 ? s.x1 : s.template out<T>(k - 1, 2);
        const V x2 = k == 0 ? s.x2 : s.template out<T>(k - 1, 3);
        V acc = x0 * coef[k][0];
        acc = acc + x1 * coef[k][1];
        acc = acc + x2 * coef[k][2];
        acc = acc + s.template out<T>(k, 1) * coef[k][3];
        acc = acc + s.template out<T>(k, 2) * coef[k][4];
        eq_lanes_round<Memory>(acc);
        if (k == depth - 1)
            tail = acc;
        if (k == eq_lane_layout<W, Cg>::last_depth)
            last = acc;

        if constexpr (Masked) {
            // A lane that is off keeps its outputs, each moved one step on.
            const M since = t - skew[k];
            const M on = (since >= 0) & (since < frames);
            const V y1 = s.template out<T>(k, 1), y2 = s.template out<T>(k, 2),
                    y3 = s.template out<T>(k, 3);
            const V n1 = on ? acc : y1, n2 = on ? y1 : y2, n3 = on ? y2 : y3;
            s.y[k][0] = n1;
            if constexpr (held > 1)
                s.y[k][1] = n2;
            if constexpr (held > 2)
                s.y[k][2] = n3;
            if constexpr (held < 3) {
                now[k] = n1;
                back1[k] = n2;
                back2[k] = n3;
            }
            if (k == 0) {
                const V x1 = s.x1, x2 = s.x2;
                s.x1 = on ? x : x1;
                s.x2 = on ? x1 : x2;
            }
        } else {
#pragma GCC unroll 4
            for (int j = held - 1; j > 0; j--)
                s.y[k][j] = s.y[k][j - 1];
            s.y[k][0] = acc;
            if constexpr (held < 3)
                now[k] = acc;
            if (k == 0) {
                s.x2 = s.x1;
                s.x1 = x;
            }
        }
    }
}

// Runs channels first .. first + count - 1 (count <= Cg) through the cascade
// as one group.
template <typename Sample, int W, int Cg>
EQ_LANES_INLINE void eq_run_lane_group(eq_state *eq, const Sample *in, Sample *out,
                                       snd_pcm_uframes_t n_frames, uint32_t first,
                                       uint32_t count)
{
    using Format = eq_format<Sample>;
    using Memory = typename Format::memory;
    using V = typename eq_simd<W>::d;
    using M = typename eq_simd<W>::mask;
    using Samples = eq_sample_vector<W, Sample>;
    using Layout = eq_lane_layout<W, Cg>;
    constexpr int depth = Layout::depth;
    constexpr int64_t latency = Layout::latency;

    const uint32_t channels = eq->channels;
    const uint32_t n_bands = eq->n_bands;
    const int64_t frames = static_cast<int64_t>(n_frames);
    Memory *memory = static_cast<Memory *>(eq->filter_state);
    auto block = [&](int l, int k) {
        const uint32_t b = (l / Cg) * depth + k;
        return memory + (static_cast<size_t>(first + l % Cg) * n_bands + b) * 4;
    };
    auto used = [&](int l, int k) {
        return (l / Cg) * depth + k < static_cast<int>(n_bands) &&
               static_cast<uint32_t>(l % Cg) < count;
    };

    // Coefficients lane by lane, zero in idle slots; the step at which each
    // slot takes frame 0; the memory as outputs and inputs of the steps
    // before step 0.
    V ring[4][depth];
    eq_lane_state<W, Cg> s;
    s.ring = &ring[0][0];
    // Hidden from the optimizer, so that the ring stays in memory rather
    // than taking registers from the newest outputs.
    asm("" : "+r"(s.ring));
    V coef[depth][5];
    M skew[depth];
    M from_input = {};
    for (int k = 0; k < depth; k++) {
        V y1 = {}, y2 = {}, x1 = {}, x2 = {};
        for (int l = 0; l < W; l++) {
            const uint32_t b = (l / Cg) * depth + k;
            const eq_band *band = b < n_bands ? eq->bands[b] : nullptr;
            coef[k][0][l] = band ? band->b0 : 0;
            coef[k][1][l] = band ? band->b1 : 0;
            coef[k][2][l] = band ? band->b2 : 0;
            coef[k][3][l] = band ? band->a1 : 0;
            coef[k][4][l] = band ? band->a2 : 0;
            skew[k][l] = (l / Cg) * Layout::segment_skew + k;
            if (used(l, k)) {
                const Memory *m = block(l, k);
                x1[l] = m[0];
                x2[l] = m[1];
                y1[l] = m[2];
                y2[l] = m[3];
            }
        }
        ring[3][k] = y1;
        ring[2][k] = y2;
        ring[1][k] = y2;
        ring[0][k] = V{};
        for (int j = 0; j < Layout::held; j++)
            s.y[k][j] = ring[(3 - j) & 3][k];
        if (k == 0) {
            s.x1 = x1;
            s.x2 = x2;
        }
    }
    for (int l = 0; l < Cg; l++)
        from_input[l] = -1;

    // The first band keeps the input samples themselves as x1 and x2 (a
    // float input that is a signalling NaN stays one there); they are taken
    // before an in-place call overwrites them.
    Memory raw[2][W];
    for (uint32_t c = 0; c < count; c++) {
        raw[0][c] = Format::in(in[(n_frames - 1) * channels + first + c]);
        raw[1][c] = Format::in(in[(n_frames - 2) * channels + first + c]);
    }

    // Outputs of the last vector, read back kWrapDelay steps later shifted
    // by Cg lanes into the next segments; the row in front is the landing
    // room of the shift for the first row. The finished samples of a chunk
    // of steps wait, Cg per step, until they are converted W at a time.
    alignas(32) double wrap[(kRingRows + 1) * W] = {};
    alignas(32) double done[kChunkSteps * Cg + W] = {};

    auto advance = [&]<int T, bool Masked>(int64_t t, int64_t t0) __attribute__((always_inline))
    {
        // The samples are gathered into a register lane by lane: writing
        // part of a vector in memory and reading it whole would wait for the
        // stores at every step.
        V fresh = {};
        if (!Masked || t < frames) {
            const Sample *at = in + t * channels + first;
            if constexpr (Cg == W) {
                Samples v;
                if (count == Cg) {
                    std::memcpy(&v, at, sizeof v);
                } else {
                    v = Samples{};
                    for (uint32_t c = 0; c < count; c++)
                        v[c] = at[c];
                }
                fresh = __builtin_convertvector(v, V);
            } else {
#pragma GCC unroll 4
                for (int c = 0; c < Cg; c++)
                    fresh[c] = static_cast<double>(at[c]);
            }
        }
        V x = fresh;
        if constexpr (Cg < W) {
            V wrapped;
            const int64_t row = (t - kWrapDelay) & (kRingRows - 1);
            std::memcpy(&wrapped, wrap + (row + 1) * W - Cg, sizeof wrapped);
            x = from_input ? fresh : wrapped;
        }
        V tail, last;
        eq_lane_step<Memory, W, Cg, T, Masked>(s, coef, skew, t, frames, x, tail, last);
        std::memcpy(done + (t - t0) * Cg, reinterpret_cast<const double *>(&last) + Layout::out_lane,
                    Cg * sizeof(double));
        if constexpr (Cg < W) {
            const int64_t row = t & (kRingRows - 1);
            std::memcpy(wrap + (row + 1) * W, &tail, sizeof tail);
        }
    };

    // Converts the finished frames of steps e0 .. e1 - 1 of the chunk at t0,
    // W / Cg frames at a time.
    auto emit = [&](int64_t e0, int64_t e1, int64_t t0) __attribute__((always_inline))
    {
        constexpr int per = W / Cg;
        for (int64_t e = e0; e < e1; e += per) {
            V v;
            std::memcpy(&v, done + (e - t0) * Cg, sizeof v);
            const Samples samples = eq_lanes_out<Sample, W>(v);
            Sample *at = out + (e - latency) * channels + first;
            if (e + per <= e1 && channels == Cg && count == Cg) {
                std::memcpy(at, &samples, sizeof samples);
            } else {
                Sample lanes[W];
                std::memcpy(lanes, &samples, sizeof lanes);
                for (int j = 0; j < per && e + j < e1; j++)
                    for (uint32_t c = 0; c < count; c++)
                        at[j * channels + c] = lanes[j * Cg + c];
            }
        }
    };

    // Four steps at a time; those in which every lane has a frame of this
    // call run unmasked.
    const int64_t steps = frames + latency;
    for (int64_t t0 = 0; t0 < steps; t0 += kChunkSteps) {
        const int64_t t1 = std::min(t0 + kChunkSteps, steps);
        auto masked = [&](int64_t t) __attribute__((always_inline))
        {
            advance.template operator()<0, true>(t, t0);
            if (t + 1 < t1)
                advance.template operator()<1, true>(t + 1, t0);
            if (t + 2 < t1)
                advance.template operator()<2, true>(t + 2, t0);
            if (t + 3 < t1)
                advance.template operator()<3, true>(t + 3, t0);
        };
        int64_t t = t0;
        for (; t < t1 && (t < latency || t + 4 > frames); t += 4)
            masked(t);
        for (; t + 4 <= t1 && t + 4 <= frames; t += 4) {
            advance.template operator()<0, false>(t, t0);
            advance.template operator()<1, false>(t + 1, t0);
            advance.template operator()<2, false>(t + 2, t0);
            advance.template operator()<3, false>(t + 3, t0);
        }
        for (; t < t1; t += 4)
            masked(t);
        emit(std::max(t0, latency), t1, t0);
    }

    // Back to the memory blocks, as seen from the step after the last.
    auto store = [&]<int T>() __attribute__((always_inline))
    {
        for (int k = 0; k < depth; k++) {
            const V y1 = s.template out<T>(k, 1), y2 = s.template out<T>(k, 2);
            const V x1 = k == 0 ? s.x1 : s.template out<T>(k - 1, 1);
            const V x2 = k == 0 ? s.x2 : s.template out<T>(k - 1, 2);
            for (int l = 0; l < W; l++) {
                if (!used(l, k))
                    continue;
                Memory *m = block(l, k);
                if (l < Cg && k == 0) {
                    m[0] = raw[0][l];
                    m[1] = raw[1][l];
                } else {
                    m[0] = static_cast<Memory>(x1[l]);
                    m[1] = static_cast<Memory>(x2[l]);
                }
                m[2] = static_cast<Memory>(y1[l]);
                m[3] = static_cast<Memory>(y2[l]);
            }
        }
    };
    switch (steps & 3) {
    case 0:
        store.template operator()<0>();
        break;
    case 1:
        store.template operator()<1>();
        break;
    case 2:
        store.template operator()<2>();
        break;
    default:
        store.template operator()<3>();
        break;
    }
}

// The lane kernel of one format: channels in groups of W, the rest in one
// smaller group. A call of fewer than two frames, and a call on memory that
// is not chained (only possible if it was written from outside), starts with
// the plain loop.
template <typename Sample, int W>
EQ_LANES_INLINE void eq_run_lanes(eq_state *eq, const void *src, void *dst,
                                  snd_pcm_uframes_t frames)
{
    using Memory = typename eq_format<Sample>::memory;
    const Sample *in = static_cast<const Sample *>(src);
    Sample *out = static_cast<Sample *>(dst);
    const uint32_t channels = eq->channels;

    snd_pcm_uframes_t plain = eq_memory_is_chained<Memory>(eq) ? 0 : 2;
    if (frames < plain + 2)
        plain = frames;
    if (plain) {
        eq_run_cascade<Sample>(eq, in, out, plain);
        in += plain * channels;
        out += plain * channels;
        frames -= plain;
    }
    if (frames == 0)
        return;

    uint32_t first = 0;
    for (; channels - first >= W; first += W)
        eq_run_lane_group<Sample, W, W>(eq, in, out, frames, first, W);
    const uint32_t rest = channels - first;
    if constexpr (W == 4) {
        if (rest == 3)
            eq_run_lane_group<Sample, 4, 4>(eq, in, out, frames, first, 3);
        else if (rest == 2)
            eq_run_lane_group<Sample, 4, 2>(eq, in, out, frames, first, 2);
    }
    if (rest == 1)
        eq_run_lane_group<Sample, W, 1>(eq, in, out, frames, first, 1);
}

#pragma GCC diagnostic pop

#endif // EQ_LANE_KERNELS

// The kernel of a new state: the lane kernels for the ten-band layout, in
// their AVX2 build when the processor has it; the plain loop otherwise.
#ifdef EQ_LANE_KERNELS
#define EQ_FAST_KERNELS(format) eq_process_##format##_lanes, eq_process_##format##_avx2
eq_kernel eq_pick_kernel(uint32_t n_bands, eq_kernel plain, eq_kernel lanes, eq_kernel avx2)
{
    if (n_bands != kLaneBands)
        return plain;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? avx2 : lanes;
}
#else
#define EQ_FAST_KERNELS(format) nullptr, nullptr
eq_kernel eq_pick_kernel(uint32_t, eq_kernel plain, eq_kernel, eq_kernel)
{
    return plain;
}
#endif

} // namespace

extern "C" {

void eq_update_coefficients(eq_state *eq, int force)
{
    const double fs = eq->rate;
    for (uint32_t i = 0; i < eq->n_bands; i++) {
        eq_band *band = eq->bands[i];
        if (!force && band->gain == band->applied_gain)
            continue;
        eq_design_band(band, fs);
    }
    eq->dirty = 0;
}

void eq_process_s16(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames)
{
    eq_run_cascade<int16_t>(eq, src, dst, frames);
}

void eq_process_s32(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames)
{
    eq_run_cascade<int32_t>(eq, src, dst, frames);
}

void eq_process_float(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames)
{
    eq_run_cascade<float>(eq, src, dst, frames);
}

#ifdef EQ_LANE_KERNELS
void eq_process_s16_lanes(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames)
{
    eq_run_lanes<int16_t, 2>(eq, src, dst, frames);
}

void eq_process_s32_lanes(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames)
{
    eq_run_lanes<int32_t, 2>(eq, src, dst, frames);
}

void eq_process_float_lanes(eq_state *eq, const void *src, void *dst,
                            snd_pcm_uframes_t frames)
{
    eq_run_lanes<float, 2>(eq, src, dst, frames);
}

__attribute__((target("avx2"))) void eq_process_s16_avx2(eq_state *eq, const void *src,
                                                         void *dst, snd_pcm_uframes_t frames)
{
    eq_run_lanes<int16_t, 4>(eq, src, dst, frames);
}

__attribute__((target("avx2"))) void eq_process_s32_avx2(eq_state *eq, const void *src,
                                                         void *dst, snd_pcm_uframes_t frames)
{
    eq_run_lanes<int32_t, 4>(eq, src, dst, frames);
}

__attribute__((target("avx2"))) void eq_process_float_avx2(eq_state *eq, const void *src,
                                                           void *dst, snd_pcm_uframes_t frames)
{
    eq_run_lanes<float, 4>(eq, src, dst, frames);
}
#endif

eq_state *eq_new_eq_state(snd_pcm_format_t format, uint32_t channels, uint32_t rate,
                          const double *freqs, uint32_t n_bands)
{
    assert(n_bands);
    assert(freqs);
    assert(channels);
    // The lowest band takes its width from the next band's centre.
    assert(n_bands >= 2);

    eq_state *eq = static_cast<eq_state *>(calloc(1, sizeof(eq_state)));
    assert(eq);
    eq->rate = rate;
    eq->channels = channels;
    eq->n_bands = n_bands;

    switch (format) {
    case SND_PCM_FORMAT_S32_LE:
        eq->filter_state_size = 4 * sizeof(double);
        eq->kernel = eq_pick_kernel(n_bands, eq_process_s32, EQ_FAST_KERNELS(s32));
        break;
    case SND_PCM_FORMAT_FLOAT_LE:
        eq->filter_state_size = 4 * sizeof(float);
        eq->kernel = eq_pick_kernel(n_bands, eq_process_float, EQ_FAST_KERNELS(float));
        break;
    case SND_PCM_FORMAT_S16_LE:
        eq->filter_state_size = 4 * sizeof(float);
        eq->kernel = eq_pick_kernel(n_bands, eq_process_s16, EQ_FAST_KERNELS(s16));
        break;
    default:
        free(eq);
        return NULL;
    }

    eq->filter_state = calloc(static_cast<size_t>(channels) * n_bands, eq->filter_state_size);
    assert(eq->filter_state);
    eq->bands = static_cast<eq_band **>(calloc(n_bands, sizeof(eq_band *)));
    assert(eq->bands);

    for (uint32_t i = 0; i < n_bands; i++) {
        eq_band *band = static_cast<eq_band *>(calloc(1, sizeof(eq_band)));
        assert(band);
        eq->bands[i] = band;

        const double f = freqs[i];
        const double lower = f / kSqrt2;
        const double upper = f * kSqrt2;
        if (i == 0) {
            band->type = EQ_BAND_LOW_SHELF;
            band->freq = upper;
            band->width = freqs[1];
        } else if (i == n_bands - 1) {
            band->type = EQ_BAND_HIGH_SHELF;
            band->freq = lower;
            band->width = f / 1.55;
        } else {
            band->type = EQ_BAND_PEAKING;
            band->freq = f;
            band->width = upper - lower;
        }
        band->applied_gain = 0.0;
        syslog(LOG_DEBUG, "band[%2d] = %lf(%lf .. %lf)", static_cast<int>(i), band->freq,
               lower, upper);
    }

    eq->dirty = 1;
    eq_update_coefficients(eq, 1);
    return eq;
}

void eq_free_eq_state(eq_state *eq)
{
    assert(eq);
    for (uint32_t i = 0; i < eq->n_bands; i++)
        free(eq->bands[i]);
    free(eq->bands);
    free(eq->filter_state);
    free(eq);
}

void eq_set_band_gain(eq_state *eq, uint32_t band, double gain)
{
    assert(eq);
    assert(band < eq->n_bands);
    eq_band *b = eq->bands[band];
    b->gain = gain;
    if (gain != b->applied_gain)
        eq->dirty = 1;
}

void eq_set_band_gain_int(eq_state *eq, uint32_t band, int32_t gain)
{
    eq_set_band_gain(eq, band, static_cast<double>(gain));
}

void eq_set_band_gains(eq_state *eq, const double *gains)
{
    assert(eq);
    assert(gains);
    for (uint32_t i = 0; i < eq->n_bands; i++)
        eq_set_band_gain(eq, i, gains[i]);
}

void eq_set_band_gains_int(eq_state *eq, const int32_t *gains)
{
    assert(eq);
    assert(gains);
    for (uint32_t i = 0; i < eq->n_bands; i++)
        eq_set_band_gain_int(eq, i, gains[i]);
}

void eq_process(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames)
{
    assert(eq);
    assert(src);
    assert(dst);
    if (eq->dirty)
        eq_update_coefficients(eq, 0);
    eq->kernel(eq, src, dst, frames);
}

} // extern "C"
