// Every processing routine of the engine against a plain transcription of the
// cascade kept here: random gains inside and beyond the control range, random
// signals (full scale, silence, tones, impulses and, for floats, values that
// are not finite), every format, one to seventeen channels, random block splits
// and in-place calls. Every output byte and the filter memory after every call
// must be identical.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "eq.h"
#include "eq_handle.h"
#include "eq_lanes.h"
#include "support/band_names.h"

namespace {

using corvalune_test::kBands;
using corvalune_test::kGainMax;
using corvalune_test::kGainMin;

const double *const kCentres = corvalune_test::band_centres().data();

using state_ptr = corvalune::eq_state_ptr;

// The cascade as its definition reads, one sample at a time.
template <typename Sample> struct reference_format;

template <> struct reference_format<int16_t> {
    using memory = float;
    static constexpr snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    static float in(int16_t s) { return static_cast<float>(s); }
    static int16_t out(float v)
    {
        if (v != v)
            return 0;
        if (v < -32768.0f)
            return -32768;
        if (v > 32767.0f)
            return 32767;
        return static_cast<int16_t>(std::floor(v));
    }
};

template <> struct reference_format<int32_t> {
    using memory = double;
    static constexpr snd_pcm_format_t format = SND_PCM_FORMAT_S32_LE;
    static double in(int32_t s) { return static_cast<double>(s); }
    static int32_t out(double v)
    {
        if (v != v)
            return 0;
        if (v < -2147483648.0)
            return std::numeric_limits<int32_t>::min();
        if (v > 2147483647.0)
            return std::numeric_limits<int32_t>::max();
        return static_cast<int32_t>(std::floor(v));
    }
};

template <> struct reference_format<float> {
    using memory = float;
    static constexpr snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
    static float in(float s) { return s; }
    static float out(float v) { return v; }
};

template <typename Sample>
void reference_process(const eq_state *coefficients, typename reference_format<Sample>::memory *memory,
                       const Sample *in, Sample *out, size_t frames)
{
    using F = reference_format<Sample>;
    using Memory = typename F::memory;
    const uint32_t channels = coefficients->channels;
    const uint32_t n_bands = coefficients->n_bands;
    for (size_t n = 0; n < frames; n++) {
        for (uint32_t j = 0; j < channels; j++) {
            Memory x = F::in(in[n * channels + j]);
            for (uint32_t b = 0; b < n_bands; b++) {
                const eq_band &band = *coefficients->bands[b];
                Memory *m = memory + (static_cast<size_t>(j) * n_bands + b) * 4;
                double acc = static_cast<double>(x) * band.b0;
                acc += static_cast<double>(m[0]) * band.b1;
                acc += static_cast<double>(m[1]) * band.b2;
                acc += static_cast<double>(m[2]) * band.a1;
                acc += static_cast<double>(m[3]) * band.a2;
                const Memory y = static_cast<Memory>(acc);
                m[1] = m[0];
                m[0] = x;
                m[3] = m[2];
                m[2] = y;
                x = y;
            }
            out[n * channels + j] = F::out(x);
        }
    }
}

struct kernel_case {
    std::string name;
    eq_kernel kernel; // NULL: the one eq_new_eq_state chose
};

// The format's routine of one row of fast routines.
template <typename Sample> eq_kernel routine_of(const eq_lane_routines &r)
{
    if constexpr (std::is_same_v<Sample, int16_t>)
        return r.s16;
    else if constexpr (std::is_same_v<Sample, int32_t>)
        return r.s32;
    else
        return r.f32;
}

// The chosen routine, the plain loop, and every fast routine that this
// build has and this processor runs.
template <typename Sample> std::vector<kernel_case> kernels()
{
    std::vector<kernel_case> all = {{"chosen", nullptr}};
    if constexpr (std::is_same_v<Sample, int16_t>)
        all.push_back({"eq_process_s16", eq_process_s16});
    else if constexpr (std::is_same_v<Sample, int32_t>)
        all.push_back({"eq_process_s32", eq_process_s32});
    else
        all.push_back({"eq_process_float", eq_process_float});
    for (const eq_lane_routines *r : eq_lanes_available())
        all.push_back({r->name, routine_of<Sample>(*r)});
    return all;
}

// Centre frequencies for n bands: the plugin's ten, or random ones in
// rising order over the audible range.
std::vector<double> centres(uint32_t n_bands, std::mt19937 &rng)
{
    if (n_bands == kBands)
        return std::vector<double>(kCentres, kCentres + kBands);
    std::vector<double> freqs(n_bands);
    for (double &f : freqs)
        f = 20 * std::pow(1000.0, std::uniform_real_distribution<double>(0, 1)(rng));
    std::sort(freqs.begin(), freqs.end());
    return freqs;
}

// Gains: mostly the control range in whole decibels, then fractions, values
// beyond the range, and a few so large that coefficients overflow.
double random_gain(std::mt19937 &rng)
{
    const int kind = std::uniform_int_distribution<int>(0, 19)(rng);
    if (kind < 12)
        return std::uniform_int_distribution<int>(kGainMin, kGainMax)(rng);
    if (kind < 15)
        return std::uniform_real_distribution<double>(-40, 30)(rng);
    if (kind < 17)
        return std::uniform_real_distribution<double>(-300, 300)(rng);
    if (kind == 17)
        return -0.0;
    if (kind == 18)
        return 1e6; // A overflows: coefficients that are not finite
    return -1e6;
}

template <typename Sample> Sample full_scale()
{
    if constexpr (std::is_same_v<Sample, float>)
        return 1.0f;
    else
        return std::numeric_limits<Sample>::max();
}

template <typename Sample> Sample clamp_sample(double v)
{
    if constexpr (std::is_same_v<Sample, float>) {
        return static_cast<float>(v);
    } else {
        const double lo = std::numeric_limits<Sample>::min();
        const double hi = std::numeric_limits<Sample>::max();
        return static_cast<Sample>(std::floor(v < lo ? lo : v > hi ? hi : v));
    }
}

// One channel's samples of a block: each channel draws its own kind.
template <typename Sample>
void fill_channel(std::vector<Sample> &buf, size_t frames, uint32_t channels, uint32_t j,
                  std::mt19937 &rng)
{
    const double scale = full_scale<Sample>();
    const int kind = std::uniform_int_distribution<int>(0, 8)(rng);
    const double freq = std::uniform_real_distribution<double>(10, 20000)(rng);
    const double amp = scale * std::pow(10.0, -std::uniform_real_distribution<double>(0, 5)(rng));
    std::uniform_real_distribution<double> unit(-1, 1);
    for (size_t n = 0; n < frames; n++) {
        Sample &s = buf[n * channels + j];
        switch (kind) {
        case 0: // silence
            s = 0;
            break;
        case 1: // full-scale noise, extremes included
            if constexpr (std::is_same_v<Sample, float>)
                s = static_cast<float>(unit(rng));
            else
                s = static_cast<Sample>(std::uniform_int_distribution<int64_t>(
                    std::numeric_limits<Sample>::min(), std::numeric_limits<Sample>::max())(rng));
            break;
        case 2: // full-scale square
            s = clamp_sample<Sample>(((n / 37) % 2 ? -1.0 : 1.0) * scale * 1.01);
            break;
        case 3: // tone
            s = clamp_sample<Sample>(amp * std::sin(2 * M_PI * freq * n / 48000.0));
            break;
        case 4: // impulses
            s = clamp_sample<Sample>(n % 97 == 0 ? scale : 0);
            break;
        case 5: // a few steps of the smallest sample
            if constexpr (std::is_same_v<Sample, float>)
                s = static_cast<float>(std::uniform_int_distribution<int>(-3, 3)(rng)) * 1e-30f;
            else
                s = static_cast<Sample>(std::uniform_int_distribution<int>(-3, 3)(rng));
            break;
        case 6: // low-level noise
            s = clamp_sample<Sample>(amp * 1e-3 * unit(rng));
            break;
        case 7: // values far outside the usual range (floats only)
            if constexpr (std::is_same_v<Sample, float>) {
                const float specials[] = {std::numeric_limits<float>::infinity(),
                                          -std::numeric_limits<float>::infinity(),
                                          std::numeric_limits<float>::quiet_NaN(),
                                          std::numeric_limits<float>::signaling_NaN(),
                                          std::numeric_limits<float>::denorm_min(),
                                          -std::numeric_limits<float>::max(),
                                          3e38f, -0.0f, 1.5f, -2.0f};
                s = n % 11 == 0 ? specials[std::uniform_int_distribution<int>(0, 9)(rng)]
                                : static_cast<float>(unit(rng) * 1e30);
            } else {
                s = clamp_sample<Sample>(scale * unit(rng));
            }
            break;
        default: // noise at a random level
            s = clamp_sample<Sample>(amp * unit(rng));
            break;
        }
    }
}

// Equal bytes, except that two NaNs count as equal whatever their sign and
// payload: which operand's NaN a sum or a product passes on is the
// processor's choice, and the compiler may order the operands of either
// way, in the plain loop as much as in any other.
template <typename T> bool same_value(const T &a, const T &b)
{
    if constexpr (std::is_floating_point_v<T>)
        if (a != a && b != b)
            return true;
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T> bool same_values(const T *a, const T *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!same_value(a[i], b[i]))
            return false;
    return true;
}

template <typename Sample> std::string first_difference(const std::vector<Sample> &a,
                                                        const std::vector<Sample> &b,
                                                        uint32_t channels)
{
    for (size_t i = 0; i < a.size(); i++)
        if (std::memcmp(&a[i], &b[i], sizeof(Sample)) != 0)
            return "frame " + std::to_string(i / channels) + " channel " +
                   std::to_string(i % channels) + ": " + std::to_string(a[i]) + " instead of " +
                   std::to_string(b[i]);
    return "";
}

// The engine's exported functions that a trial calls: this build's own, or
// those of a built module.
struct engine_calls {
    std::string name; // of the module; empty for this build's own
    eq_state *(*new_state)(snd_pcm_format_t, uint32_t, uint32_t, const double *, uint32_t);
    void (*free_state)(eq_state *);
    void (*set_gains)(eq_state *, const double *);
    void (*process)(eq_state *, const void *, void *, snd_pcm_uframes_t);
};

const engine_calls kThisBuild = {"", eq_new_eq_state, eq_free_eq_state, eq_set_band_gains,
                                 eq_process};

// One random run: the same gains and blocks through every routine and the
// reference. With outside_memory the filter memory starts as random values
// written from outside, as a caller of the engine may do. With a module's
// engine the states are the module's, running the routine it chose.
template <typename Sample>
void run_trial(uint32_t seed, uint32_t channels, bool outside_memory, uint32_t n_bands = kBands,
               const engine_calls &engine = kThisBuild)
{
    using F = reference_format<Sample>;
    using Memory = typename F::memory;
    std::mt19937 rng(seed);
    const uint32_t rate =
        plugin_rates[std::uniform_int_distribution<int>(0, PLUGIN_N_RATES - 1)(rng)];
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << channels << " channels, "
                                    << n_bands << " bands, " << rate << " Hz"
                                    << (outside_memory ? ", outside memory" : ""));

    const std::vector<double> freqs = centres(n_bands, rng);
    state_ptr reference(eq_new_eq_state(F::format, channels, rate, freqs.data(), n_bands));
    ASSERT_NE(reference, nullptr);
    const size_t memory_size = static_cast<size_t>(channels) * n_bands * 4;
    std::vector<Memory> memory(memory_size, 0);
    if (outside_memory)
        for (auto &m : memory)
            m = static_cast<Memory>(std::uniform_real_distribution<double>(-1, 1)(rng) *
                                    full_scale<Sample>());

    const auto cases =
        engine.name.empty() ? kernels<Sample>() : std::vector<kernel_case>{{engine.name, nullptr}};
    std::vector<std::unique_ptr<eq_state, void (*)(eq_state *)>> states;
    for (const auto &c : cases) {
        states.emplace_back(engine.new_state(F::format, channels, rate, freqs.data(), n_bands),
                            engine.free_state);
        ASSERT_NE(states.back(), nullptr);
        if (c.kernel)
            states.back()->kernel = c.kernel;
        std::memcpy(states.back()->filter_state, memory.data(), memory.size() * sizeof(Memory));
    }

    const int calls = std::uniform_int_distribution<int>(4, 12)(rng);
    for (int call = 0; call < calls; call++) {
        // New gains now and then: they take effect at the next call, with
        // the filter memory untouched.
        if (call == 0 || std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
            std::vector<double> gains(n_bands);
            for (double &g : gains)
                g = random_gain(rng);
            eq_set_band_gains(reference.get(), gains.data());
            for (auto &s : states)
                engine.set_gains(s.get(), gains.data());
        }
        if (reference->dirty)
            eq_update_coefficients(reference.get(), 0);

        const int size_kind = std::uniform_int_distribution<int>(0, 9)(rng);
        const size_t frames = size_kind == 0   ? std::uniform_int_distribution<size_t>(0, 3)(rng)
                              : size_kind < 4 ? std::uniform_int_distribution<size_t>(4, 64)(rng)
                                              : std::uniform_int_distribution<size_t>(65, 1500)(rng);
        std::vector<Sample> in(frames * channels);
        for (uint32_t j = 0; j < channels; j++)
            fill_channel(in, frames, channels, j, rng);

        std::vector<Sample> expected(in.size());
        reference_process<Sample>(reference.get(), memory.data(), in.data(), expected.data(),
                                  frames);

        const bool in_place = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        for (size_t k = 0; k < cases.size(); k++) {
            SCOPED_TRACE(testing::Message() << cases[k].name << ", call " << call << ", "
                                            << frames << " frames"
                                            << (in_place ? " in place" : ""));
            // Guard samples around the block show writes outside it.
            std::vector<Sample> buffer(in.size() + 2 * channels, clamp_sample<Sample>(12345));
            std::vector<Sample> source = buffer;
            std::copy(in.begin(), in.end(), source.begin() + channels);
            if (in_place)
                buffer = source;
            // Apart from the buffer, the source is an allocation of exactly
            // its size: a read past it is AddressSanitizer's.
            const std::vector<Sample> exact = in;
            const Sample *src = in_place  ? buffer.data() + channels
                                : frames ? exact.data()
                                         : source.data() + channels;
            engine.process(states[k].get(), src, buffer.data() + channels, frames);

            std::vector<Sample> got(buffer.begin() + channels, buffer.end() - channels);
            ASSERT_TRUE(same_values(got.data(), expected.data(), got.size()))
                << first_difference(got, expected, channels);
            for (uint32_t j = 0; j < channels; j++) {
                ASSERT_EQ(std::memcmp(&buffer[j], &source[j], sizeof(Sample)), 0);
                ASSERT_EQ(std::memcmp(&buffer[buffer.size() - channels + j],
                                      &source[source.size() - channels + j], sizeof(Sample)),
                          0);
            }
            ASSERT_TRUE(same_values(static_cast<const Memory *>(states[k]->filter_state),
                                    memory.data(), memory.size()))
                << "filter memory differs";
            for (uint32_t b = 0; b < n_bands; b++) {
                const eq_band &got_band = *states[k]->bands[b], &want = *reference->bands[b];
                ASSERT_TRUE(same_value(got_band.b0, want.b0) && same_value(got_band.b1, want.b1) &&
                            same_value(got_band.b2, want.b2) && same_value(got_band.a1, want.a1) &&
                            same_value(got_band.a2, want.a2))
                    << "band " << b << "'s coefficients differ";
            }
        }
    }
}

template <typename Sample> void run_trials(uint32_t first_seed, int trials_per_count)
{
    for (uint32_t channels = 1; channels <= 8; channels++)
        for (int trial = 0; trial < trials_per_count; trial++) {
            run_trial<Sample>(first_seed + channels * 1000 + trial, channels, false);
            if (testing::Test::HasFatalFailure())
                return;
        }
}

TEST(EqEquivalence, S16MatchesThePlainCascade) { run_trials<int16_t>(16000000, 6); }

TEST(EqEquivalence, S32MatchesThePlainCascade) { run_trials<int32_t>(32000000, 6); }

TEST(EqEquivalence, FloatMatchesThePlainCascade) { run_trials<float>(14000000, 6); }

// Beyond the widest vector's eight lanes: full groups and then a smaller one
// (every size of it), or full groups only.
TEST(EqEquivalence, ChannelsBeyondOneGroupMatch)
{
    for (uint32_t channels : {9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u}) {
        run_trial<int16_t>(16100000 + channels, channels, false);
        run_trial<int32_t>(32100000 + channels, channels, false);
        run_trial<float>(14100000 + channels, channels, false);
        if (testing::Test::HasFatalFailure())
            return;
    }
}

// Every band count runs the same routines: the lane layout (segments, skew,
// rings) follows the band count, and counts whose vectors do not fit the
// fixed builds take the general one.
template <typename Sample> void run_band_counts(uint32_t first_seed)
{
    for (uint32_t n_bands : {2u, 3u, 4u, 5u, 7u, 11u, 16u, 21u, 32u, 64u, 65u})
        for (uint32_t channels = 1; channels <= 8; channels++) {
            run_trial<Sample>(first_seed + n_bands * 100 + channels, channels, false, n_bands);
            if (testing::Test::HasFatalFailure())
                return;
        }
}

TEST(EqEquivalence, S16MatchesThePlainCascadeForEveryBandCount) { run_band_counts<int16_t>(1600); }

TEST(EqEquivalence, S32MatchesThePlainCascadeForEveryBandCount) { run_band_counts<int32_t>(3200); }

TEST(EqEquivalence, FloatMatchesThePlainCascadeForEveryBandCount) { run_band_counts<float>(1400); }

// Filter memory written from outside need not hold the chain of a cascade
// (each band's input history being the previous band's output history).
TEST(EqEquivalence, MemoryWrittenFromOutsideIsProcessedAsItStands)
{
    for (uint32_t channels : {1u, 2u, 3u, 8u}) {
        run_trial<int16_t>(77 + channels, channels, true);
        run_trial<int32_t>(78 + channels, channels, true);
        run_trial<float>(79 + channels, channels, true);
        run_trial<int16_t>(80 + channels, channels, true, 7);
        run_trial<int32_t>(81 + channels, channels, true, 16);
    }
}

// A loud tone and then silence: the memory decays into subnormal numbers and
// on to zero, through every routine alike. The routines themselves, called
// directly: eq_process clears the memory long before (test_eq_silence), but
// a routine still meets such memory where a caller wrote it.
template <typename Sample> void expect_decay_matches(uint32_t channels)
{
    using F = reference_format<Sample>;
    using Memory = typename F::memory;
    SCOPED_TRACE(testing::Message() << channels << " channels");
    state_ptr reference(eq_new_eq_state(F::format, channels, 48000, kCentres, kBands));
    constexpr int32_t gains[kBands] = {kGainMax, kGainMin, kGainMax, kGainMin, kGainMax,
                                       kGainMin, kGainMax, kGainMin, kGainMax, kGainMax};
    eq_set_band_gains_int(reference.get(), gains);
    eq_update_coefficients(reference.get(), 0);
    std::vector<Memory> memory(static_cast<size_t>(channels) * 40, 0);

    const auto cases = kernels<Sample>();
    std::vector<state_ptr> states;
    for (const auto &c : cases) {
        states.emplace_back(eq_new_eq_state(F::format, channels, 48000, kCentres, kBands));
        if (c.kernel)
            states.back()->kernel = c.kernel;
        eq_set_band_gains_int(states.back().get(), gains);
        eq_update_coefficients(states.back().get(), 0);
    }

    constexpr size_t kBlock = 1024;
    std::vector<Sample> in(kBlock * channels), expected(in.size()), got(in.size());
    // Double memory takes about 250 blocks to get there, float memory about
    // 30; twenty blocks more follow it into the subnormal range.
    int subnormal_blocks = 0;
    for (int block = 0; block < 400 && subnormal_blocks < 20; block++) {
        for (size_t n = 0; n < kBlock; n++)
            for (uint32_t j = 0; j < channels; j++)
                in[n * channels + j] =
                    block == 0 ? clamp_sample<Sample>(0.9 * full_scale<Sample>() *
                                                      std::sin(2 * M_PI * 50 * (j + 1) * n / 48000.0))
                               : Sample{};
        reference_process<Sample>(reference.get(), memory.data(), in.data(), expected.data(),
                                  kBlock);
        for (Memory m : memory)
            if (std::fpclassify(m) == FP_SUBNORMAL) {
                subnormal_blocks++;
                break;
            }
        for (size_t k = 0; k < cases.size(); k++) {
            states[k]->kernel(states[k].get(), in.data(), got.data(), kBlock);
            ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(Sample)), 0)
                << cases[k].name << ", block " << block << ": "
                << first_difference(got, expected, channels);
            ASSERT_EQ(std::memcmp(states[k]->filter_state, memory.data(),
                                  memory.size() * sizeof(Memory)),
                      0)
                << cases[k].name << ", block " << block;
        }
    }
    EXPECT_EQ(subnormal_blocks, 20);
}

TEST(EqEquivalence, DecayIntoSubnormalNumbersMatches)
{
    for (uint32_t channels : {1u, 2u, 6u}) {
        expect_decay_matches<int16_t>(channels);
        expect_decay_matches<int32_t>(channels);
        expect_decay_matches<float>(channels);
    }
}

// A new state runs the best fast routine this processor has, for every band
// count from 2 up to the largest the lane groups take; beyond it, and where
// the build has no fast routine, the plain loop.
TEST(EqEquivalence, EveryBandCountRunsTheBestFastRoutine)
{
    const auto available = eq_lanes_available();
    // Said in the output: under valgrind, the processor it shows decides.
    std::printf("fast routines of this processor, best first:");
    for (const eq_lane_routines *r : available)
        std::printf(" %s", r->name);
    std::printf("\n");
#if defined(__x86_64__) || defined(__aarch64__)
    ASSERT_FALSE(available.empty());
#endif
    std::mt19937 rng(5);
    for (uint32_t n_bands : {2u, 3u, 7u, 10u, 11u, 16u, 32u, 64u, 65u}) {
        SCOPED_TRACE(testing::Message() << n_bands << " bands");
        const std::vector<double> freqs = centres(n_bands, rng);
        const bool fast = !available.empty() && n_bands <= kEqLanesMaxBands;
        state_ptr s16(eq_new_eq_state(SND_PCM_FORMAT_S16_LE, 2, 48000, freqs.data(), n_bands));
        state_ptr s32(eq_new_eq_state(SND_PCM_FORMAT_S32_LE, 1, 48000, freqs.data(), n_bands));
        state_ptr f32(eq_new_eq_state(SND_PCM_FORMAT_FLOAT_LE, 6, 48000, freqs.data(), n_bands));
        EXPECT_EQ(s16->kernel, fast ? available[0]->s16 : eq_process_s16);
        EXPECT_EQ(s32->kernel, fast ? available[0]->s32 : eq_process_s32);
        EXPECT_EQ(f32->kernel, fast ? available[0]->f32 : eq_process_float);
    }
#if defined(__x86_64__)
    EXPECT_STREQ(available[0]->name, __builtin_cpu_supports("avx512f") ? "avx512"
                                     : __builtin_cpu_supports("avx2")  ? "avx2"
                                                                       : "sse2");
    EXPECT_STREQ(available.back()->name, "sse2");
#elif defined(__aarch64__)
    EXPECT_STREQ(available[0]->name, "neon");
#endif
}

// A built module's engine through the functions it exports, against the
// plain cascade of this build: the module of this build, or the one
// CORVALUNE_ENGINE_MODULE names (the test command points it at the module
// a package installs, e.g. the arm64 package's under qemu-user).
class EqModule : public testing::Test {
protected:
    void SetUp() override
    {
        const char *named = std::getenv("CORVALUNE_ENGINE_MODULE");
        path_ = named && *named ? named : CORVALUNE_MODULE_PATH;
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        engine_.name = "module " + path_;
        ASSERT_TRUE(find(engine_.new_state, "eq_new_eq_state"));
        ASSERT_TRUE(find(engine_.free_state, "eq_free_eq_state"));
        ASSERT_TRUE(find(engine_.set_gains, "eq_set_band_gains"));
        ASSERT_TRUE(find(engine_.process, "eq_process"));
    }
    void TearDown() override
    {
        if (handle_)
            dlclose(handle_);
    }

    template <typename F> bool find(F &function, const char *name)
    {
        function = reinterpret_cast<F>(dlsym(handle_, name));
        // The module's own definition, not one of this program's.
        Dl_info info{};
        return function && dladdr(reinterpret_cast<void *>(function), &info) &&
               info.dli_fbase != nullptr && handle_of(info.dli_fname) == handle_;
    }
    void *handle_of(const char *file)
    {
        void *h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
        if (h)
            dlclose(h);
        return h;
    }

    std::string path_;
    void *handle_ = nullptr;
    engine_calls engine_;
};

// The routine the module chose runs in the module itself, and it computes
// what the plain cascade computes: every format, channel counts through two
// of the widest groups and a smaller one, the plugin's bands and others,
// memory written from outside.
TEST_F(EqModule, ItsRoutinesMatchThePlainCascade)
{
    for (const snd_pcm_format_t format :
         {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE}) {
        std::unique_ptr<eq_state, void (*)(eq_state *)> state(
            engine_.new_state(format, 2, 48000, kCentres, kBands), engine_.free_state);
        ASSERT_NE(state, nullptr);
        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<void *>(state->kernel), &info), 0);
        EXPECT_EQ(handle_of(info.dli_fname), handle_) << "the routine is not the module's";
    }
    for (uint32_t channels : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u, 17u}) {
        run_trial<int16_t>(161000 + channels, channels, false, kBands, engine_);
        run_trial<int32_t>(321000 + channels, channels, false, kBands, engine_);
        run_trial<float>(141000 + channels, channels, false, kBands, engine_);
        if (HasFatalFailure())
            return;
    }
    for (uint32_t n_bands : {2u, 7u, 16u, 65u}) {
        run_trial<int16_t>(162000 + n_bands, 3, false, n_bands, engine_);
        run_trial<int32_t>(322000 + n_bands, 2, true, n_bands, engine_);
        run_trial<float>(142000 + n_bands, 9, false, n_bands, engine_);
        if (HasFatalFailure())
            return;
    }
    run_trial<int16_t>(163000, 2, true, kBands, engine_);
    run_trial<float>(143000, 6, true, kBands, engine_);
}

} // namespace
