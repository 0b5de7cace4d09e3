// The assertions of this unit are part of its contract: they stay active in
// release builds too.
#undef NDEBUG
#include "eq.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <syslog.h>

#include "eq_lanes.h"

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

// Output conversion to an integer sample, in the precision of the format's
// memory (float for S16, double for S32): values past either end are held at
// it, and a filtered value that is not a number has no integer form, so it
// is written as silence. Both ends are exact in that precision.
template <typename Integer, typename Real> inline Integer eq_to_integer(Real v)
{
    constexpr Real lowest = static_cast<Real>(std::numeric_limits<Integer>::min());
    constexpr Real highest = static_cast<Real>(std::numeric_limits<Integer>::max());
    static_assert(static_cast<Integer>(highest) == std::numeric_limits<Integer>::max());
    if (std::isnan(v))
        return 0;
    if (v < lowest)
        return std::numeric_limits<Integer>::min();
    if (v > highest)
        return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(std::floor(v));
}

template <typename Sample> struct eq_format;

template <> struct eq_format<int16_t> {
    using memory = float;
    static float in(int16_t s) { return static_cast<float>(s); }
    static int16_t out(float v) { return eq_to_integer<int16_t>(v); }
};

template <> struct eq_format<int32_t> {
    using memory = double;
    static double in(int32_t s) { return static_cast<double>(s); }
    static int32_t out(double v) { return eq_to_integer<int32_t>(v); }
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

// How long the input must have been digital zero before the memory is
// cleared, in seconds of the stream, by format. The slowest section within
// the band controls' range (-24 to +12 dB) is the 63 Hz band at +12 dB: its
// poles decay with a time constant of 14.3 ms at every rate from 8 to
// 192 kHz (684 frames at 48 kHz, 2737 at 192 kHz), so the count is a time.
// A full-scale input of any shape leaves a memory whose whole further
// output, summed in magnitude over the slowest settings, stays below half
// the output's last bit after 0.183 s for S16_LE, 0.272 s for FLOAT_LE
// (whose last bit is taken as that of a full-scale value of 1.0, 2^-23)
// and 0.340 s for S32_LE (test_eq_silence derives these). The counts
// below leave a margin of a half or more above those, and stay below the
// time at which the single-precision memory of S16_LE and FLOAT_LE starts
// to hold subnormal numbers, which is what makes silence cost more than
// sound: about 0.5 s at ordinary settings (0.47 s for FLOAT_LE with a
// loudness curve), 0.2 s only with every band cut by 24 dB, where the last
// moments before the clear hold a few of them.
//
// Left out of that reckoning: a band at or above half the rate (the top
// bands at 8 to 22.05 kHz), designed at w0 = pi, has a pole on the unit
// circle at -1 or, with the width at its limit, within 10^-8 of +-1, each
// cancelled (or all but) by a zero; what its memory keeps there is the
// rounding of the arithmetic and the input's content within hours of a
// cycle of DC or of half the rate, which no count of frames short of hours
// would let die away. Clearing drops it with the rest.
constexpr double kSilenceSecondsS16 = 0.25;
constexpr double kSilenceSecondsFloat = 0.35;
constexpr double kSilenceSecondsS32 = 0.5;

uint64_t eq_silence_frames_for(snd_pcm_format_t format, uint32_t rate)
{
    const double seconds = format == SND_PCM_FORMAT_S32_LE     ? kSilenceSecondsS32
                           : format == SND_PCM_FORMAT_FLOAT_LE ? kSilenceSecondsFloat
                                                               : kSilenceSecondsS16;
    const double frames = std::ceil(seconds * rate);
    return frames < 1 ? 1 : static_cast<uint64_t>(frames);
}

size_t eq_block_bytes(const eq_state *eq)
{
    return static_cast<size_t>(eq->channels) * eq->n_bands * eq->filter_state_size;
}

uint64_t *eq_silent_run_at(const eq_state *eq)
{
    return reinterpret_cast<uint64_t *>(static_cast<unsigned char *>(eq->filter_state) +
                                        eq_block_bytes(eq));
}

// Bytes of digital zero from the start of [p, p + n) (Backward false), or
// up to its end. Silence is read through once per frame of it, so the scan
// tests whole 128-byte runs where it can: vectors or-ed together, of the
// widest size the build gives it (the vector type keeps the compiler from
// going through the stack with them).
template <typename Vector, bool Backward>
inline size_t eq_zero_run(const unsigned char *p, size_t n)
{
    constexpr size_t kRun = 128;
    constexpr size_t kLanes = sizeof(Vector) / sizeof(uint64_t);
    size_t i = 0;
    for (; i + kRun <= n; i += kRun) {
        const unsigned char *at = Backward ? p + n - i - kRun : p + i;
        Vector any = {};
        for (size_t k = 0; k < kRun; k += sizeof(Vector)) {
            Vector v;
            std::memcpy(&v, at + k, sizeof v);
            any |= v;
        }
        uint64_t bits = 0;
        for (size_t l = 0; l < kLanes; l++)
            bits |= any[l];
        if (bits)
            break;
    }
    for (uint64_t word; i + sizeof word <= n; i += sizeof word) {
        std::memcpy(&word, Backward ? p + n - i - sizeof word : p + i, sizeof word);
        if (word)
            break;
    }
    while (i < n && (Backward ? p[n - i - 1] : p[i]) == 0)
        i++;
    return i;
}

typedef uint64_t eq_u64x2 __attribute__((vector_size(16)));
// Apart from the AVX2 scan below, so that it stays in the baseline
// instructions.
template <bool Backward>
[[gnu::noinline]] size_t eq_zero_run_plain(const unsigned char *p, size_t n)
{
    return eq_zero_run<eq_u64x2, Backward>(p, n);
}
#if defined(__x86_64__)
// Twice the bytes per load where the processor has AVX2; the generic scan
// takes over at the first run that holds a nonzero byte.
template <bool Backward>
[[gnu::target("avx2")]] size_t eq_zero_run_avx2(const unsigned char *p, size_t n)
{
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const unsigned char *at = Backward ? p + n - i - 128 : p + i;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 96));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (!_mm256_testz_si256(any, any))
            break;
    }
    return i + eq_zero_run_plain<Backward>(Backward ? p : p + i, n - i);
}
#endif

template <bool Backward> size_t eq_zero_bytes(const unsigned char *p, size_t n)
{
#if defined(__x86_64__)
    if (n >= 256 && __builtin_cpu_supports("avx2"))
        return eq_zero_run_avx2<Backward>(p, n);
#endif
    return eq_zero_run_plain<Backward>(p, n);
}

size_t eq_zero_prefix(const unsigned char *p, size_t n)
{
    return eq_zero_bytes<false>(p, n);
}
size_t eq_zero_suffix(const unsigned char *p, size_t n)
{
    return eq_zero_bytes<true>(p, n);
}

// The frames of one eq_process call, as seen by the silence rule: frame i
// is silent when all its sample bytes are zero.
struct eq_silence_scan {
    const unsigned char *src;
    size_t frame_bytes;
    uint64_t frames;

    bool silent(uint64_t i) const
    {
        return eq_zero_prefix(src + i * frame_bytes, frame_bytes) == frame_bytes;
    }
    // Silent frames from frame i on, at most limit.
    uint64_t lead(uint64_t i, uint64_t limit) const
    {
        return eq_zero_prefix(src + i * frame_bytes, limit * frame_bytes) / frame_bytes;
    }
    // Silent frames just before frame i, at most limit.
    uint64_t trail(uint64_t i, uint64_t limit) const
    {
        return eq_zero_suffix(src + (i - limit) * frame_bytes, limit * frame_bytes) / frame_bytes;
    }
};

struct eq_silence_end {
    uint64_t frame; // the first frame after the stretch
    uint64_t run;   // silent frames in a row up to it
};

// From frame i, with `run` silent frames in a row before it (fewer than
// `limit`): the stretch up to and including the frame at which the run
// reaches `limit`, or to the end of the call. A run of `limit` frames holds
// one of the frames probed `limit` apart after the last loud one, so music
// costs a probe per `limit` frames and one look at each end.
eq_silence_end eq_find_silence(const eq_silence_scan &s, uint64_t i, uint64_t run, uint64_t limit)
{
    const uint64_t first = s.lead(i, std::min(s.frames - i, limit - run));
    if (run + first == limit)
        return {i + first, limit};
    if (i + first == s.frames)
        return {s.frames, run + first};
    uint64_t loud = i + first;
    for (uint64_t p = loud + limit; p < s.frames; p = loud + limit) {
        if (!s.silent(p)) {
            loud = p;
            continue;
        }
        const uint64_t start = p - s.trail(p, p - loud - 1);
        const uint64_t ahead = s.lead(p, std::min(s.frames - p, start + limit - p));
        if (p + ahead == start + limit)
            return {start + limit, limit};
        if (p + ahead == s.frames)
            return {s.frames, s.frames - start};
        loud = p + ahead;
    }
    return {s.frames, s.trail(s.frames, s.frames - loud - 1)};
}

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
        eq->sample_bytes = sizeof(int32_t);
        eq->kernel = eq_process_s32;
        break;
    case SND_PCM_FORMAT_FLOAT_LE:
        eq->filter_state_size = 4 * sizeof(float);
        eq->sample_bytes = sizeof(float);
        eq->kernel = eq_process_float;
        break;
    case SND_PCM_FORMAT_S16_LE:
        eq->filter_state_size = 4 * sizeof(float);
        eq->sample_bytes = sizeof(int16_t);
        eq->kernel = eq_process_s16;
        break;
    default:
        free(eq);
        return NULL;
    }
    // The same cascade with its sections in vector lanes, where this
    // processor has the instructions for it.
    if (const eq_kernel fast = eq_lanes_pick(format, n_bands))
        eq->kernel = fast;

    eq->silence_frames = eq_silence_frames_for(format, rate);
    // The blocks, then the count of silent input frames.
    eq->filter_state = calloc(1, eq_block_bytes(eq) + sizeof(uint64_t));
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

size_t eq_memory_bytes(const eq_state *eq)
{
    assert(eq);
    return eq_block_bytes(eq) + sizeof(uint64_t);
}

uint64_t eq_silent_run(const eq_state *eq)
{
    assert(eq);
    return *eq_silent_run_at(eq);
}

// The format's routine runs over every frame but those after the
// silence_frames-th all-zero input frame in a row: at that frame the memory
// is cleared, and those after it, up to the next frame that is not all
// zero, are written as zero without the routine. Counted frame by frame
// across calls, so that the output does not depend on how a stream is cut
// into calls, nor on which routine runs.
void eq_process(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames)
{
    assert(eq);
    assert(src);
    assert(dst);
    if (eq->dirty)
        eq_update_coefficients(eq, 0);

    const size_t frame_bytes = static_cast<size_t>(eq->sample_bytes) * eq->channels;
    const eq_silence_scan scan{static_cast<const unsigned char *>(src), frame_bytes, frames};
    unsigned char *out = static_cast<unsigned char *>(dst);
    const uint64_t limit = eq->silence_frames;
    uint64_t &run = *eq_silent_run_at(eq);
    uint64_t i = 0;
    while (i < frames) {
        if (run >= limit) {
            const uint64_t quiet = scan.lead(i, frames - i);
            std::memset(out + i * frame_bytes, 0, quiet * frame_bytes);
            i += quiet;
            if (i == frames)
                break;
            run = 0;
        }
        const eq_silence_end end = eq_find_silence(scan, i, run, limit);
        eq->kernel(eq, scan.src + i * frame_bytes, out + i * frame_bytes, end.frame - i);
        i = end.frame;
        run = end.run;
        if (run >= limit)
            std::memset(eq->filter_state, 0, eq_block_bytes(eq));
    }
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

} // extern "C"
