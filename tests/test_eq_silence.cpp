// Silence stays silent: once the input has been digital zero for the state's
// silence_frames frames in a row, the memory is cleared and the output is
// exact zero until the input is not. The count is derived here from the
// slowest designs within the control range; its edge, its independence of
// how the stream is cut into calls and of the routine, and that it travels
// with the memory are checked against a frame-by-frame model of the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "eq.h"
#include "eq_handle.h"
#include "eq_lanes.h"
#include "plugin_eq_state.h"
#include "support/band_names.h"

namespace {

using corvalune::eq_state_ptr;
using corvalune::new_plugin_eq_state;
using corvalune_test::kBands;
using corvalune_test::kGainMax;
using corvalune_test::kGainMin;

// The rates the plugin accepts and those corvalune-eq may take, up to
// 192 kHz.
constexpr uint32_t kRates[] = {8000,  11025, 16000, 22050,  32000, 44100,
                               48000, 88200, 96000, 176400, 192000};

double pole_radius(const eq_band &band)
{
    const std::complex<double> root =
        std::sqrt(std::complex<double>(band.a1 * band.a1 + 4 * band.a2));
    return std::max(std::abs((band.a1 + root) / 2.0), std::abs((band.a1 - root) / 2.0));
}

void set_gains(eq_state *eq, const std::vector<int32_t> &gains)
{
    eq_set_band_gains_int(eq, gains.data());
    eq_update_coefficients(eq, 0);
}

// The cascade's impulse response in double precision, from the state's
// coefficients.
std::vector<double> impulse_response(const eq_state *eq, size_t length)
{
    std::vector<double> h(length, 0);
    h[0] = 1;
    for (uint32_t b = 0; b < eq->n_bands; b++) {
        const eq_band &c = *eq->bands[b];
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double &v : h) {
            const double y = v * c.b0 + x1 * c.b1 + x2 * c.b2 + y1 * c.a1 + y2 * c.a2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    return h;
}

struct format_scale {
    snd_pcm_format_t format;
    const char *name;
    double full_scale; // the largest input magnitude
    double last_bit;   // of the output, at full scale
};

const format_scale kScales[] = {
    {SND_PCM_FORMAT_S16_LE, "S16_LE", 32768.0, 1.0},
    {SND_PCM_FORMAT_FLOAT_LE, "FLOAT_LE", 1.0, std::ldexp(1.0, -23)},
    {SND_PCM_FORMAT_S32_LE, "S32_LE", 2147483648.0, 1.0},
};

// After silence_frames zero frames, what any full-scale input left in the
// memory can still add to the output, summed in magnitude over all later
// frames, is below half the output's last bit: for each band the gain whose
// poles lie closest to the unit circle, and the slowest band at that gain
// with every other at either end of the range. A band at or above half the
// rate has a pole on the unit circle (or within 10^-8 of it) cancelled by a
// zero: no count of frames lets it decay, and it stays at 0 dB here.
TEST(EqSilence, CountOutlastsTheSlowestDesign)
{
    for (uint32_t rate : kRates) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        eq_state_ptr eq = new_plugin_eq_state(SND_PCM_FORMAT_S32_LE, 1, rate);
        std::vector<int32_t> slowest(kBands, 0);
        std::vector<bool> on_circle(kBands, false);
        uint32_t slowest_band = 0;
        double slowest_radius = 0;
        for (uint32_t b = 0; b < kBands; b++) {
            double radius = -1;
            for (int32_t g = kGainMin; g <= kGainMax; g++) {
                std::vector<int32_t> gains(kBands, 0);
                gains[b] = g;
                set_gains(eq.get(), gains);
                const double r = pole_radius(*eq->bands[b]);
                if (r > 1 - 1e-6)
                    on_circle[b] = true;
                if (r > radius) {
                    radius = r;
                    slowest[b] = g;
                }
            }
            if (on_circle[b]) {
                EXPECT_GE(eq->bands[b]->freq / rate, 0.5) << "band " << b;
                slowest[b] = 0;
            } else if (radius > slowest_radius) {
                slowest_radius = radius;
                slowest_band = b;
            }
        }
        std::vector<std::vector<int32_t>> designs = {slowest};
        for (int32_t end : {kGainMin, kGainMax}) {
            std::vector<int32_t> gains(kBands, end);
            gains[slowest_band] = slowest[slowest_band];
            for (uint32_t b = 0; b < kBands; b++)
                if (on_circle[b])
                    gains[b] = 0;
            designs.push_back(gains);
        }

        for (const format_scale &f : kScales) {
            SCOPED_TRACE(f.name);
            const uint64_t n = new_plugin_eq_state(f.format, 1, rate)->silence_frames;
            double worst = 0;
            for (const auto &gains : designs) {
                set_gains(eq.get(), gains);
                const std::vector<double> h = impulse_response(eq.get(), 4 * n);
                double tail = 0;
                for (size_t i = n; i < h.size(); i++)
                    tail += std::fabs(h[i]);
                worst = std::max(worst, tail);
            }
            EXPECT_LT(f.full_scale * worst, f.last_bit / 2);
            // Not far beyond what it takes: at a quarter of the count the
            // slowest design still reaches the output.
            set_gains(eq.get(), slowest);
            const std::vector<double> h = impulse_response(eq.get(), n);
            double quarter = 0;
            for (size_t i = n / 4; i < h.size(); i++)
                quarter += std::fabs(h[i]);
            EXPECT_GT(f.full_scale * quarter, f.last_bit / 2);
        }
    }
}

// The rule frame by frame: the plain routine one frame at a time, the memory
// cleared at the silence_frames-th zero frame in a row, zero written after.
template <typename Sample> struct frame_model {
    eq_state_ptr eq;
    uint64_t run = 0;

    frame_model(snd_pcm_format_t format, uint32_t channels, uint32_t rate,
                const std::vector<int32_t> &gains)
        : eq(new_plugin_eq_state(format, channels, rate))
    {
        eq->kernel = format == SND_PCM_FORMAT_S16_LE   ? eq_process_s16
                     : format == SND_PCM_FORMAT_S32_LE ? eq_process_s32
                                                       : eq_process_float;
        eq_set_band_gains_int(eq.get(), gains.data());
        eq_update_coefficients(eq.get(), 0);
    }

    void process(const Sample *in, Sample *out, size_t frames)
    {
        const uint32_t channels = eq->channels;
        const size_t memory = static_cast<size_t>(channels) * eq->n_bands * eq->filter_state_size;
        const Sample zero{};
        for (size_t n = 0; n < frames; n++, in += channels, out += channels) {
            bool silent = true;
            for (uint32_t j = 0; j < channels; j++)
                silent = silent && std::memcmp(&in[j], &zero, sizeof zero) == 0;
            run = silent ? run + 1 : 0;
            if (run > eq->silence_frames) {
                std::fill(out, out + channels, zero);
                continue;
            }
            eq->kernel(eq.get(), in, out, 1);
            if (run == eq->silence_frames)
                std::memset(eq->filter_state, 0, memory);
        }
    }
};

std::vector<eq_kernel> routines(snd_pcm_format_t format)
{
    std::vector<eq_kernel> all;
    all.push_back(format == SND_PCM_FORMAT_S16_LE   ? eq_process_s16
                  : format == SND_PCM_FORMAT_S32_LE ? eq_process_s32
                                                    : eq_process_float);
    for (const eq_lane_routines *r : eq_lanes_available())
        all.push_back(format == SND_PCM_FORMAT_S16_LE   ? r->s16
                      : format == SND_PCM_FORMAT_S32_LE ? r->s32
                                                        : r->f32);
    return all;
}

template <typename Sample> Sample loud_sample(std::mt19937 &rng)
{
    const double u = std::uniform_real_distribution<double>(-0.9, 0.9)(rng);
    if constexpr (std::is_same_v<Sample, float>)
        return static_cast<float>(u);
    else if constexpr (std::is_same_v<Sample, int16_t>)
        return static_cast<int16_t>(u * 32767);
    else
        return static_cast<int32_t>(u * 2147483647.0);
}

template <typename Sample> std::vector<Sample> loud_block(size_t samples, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Sample> block(samples);
    for (Sample &s : block)
        s = loud_sample<Sample>(rng);
    return block;
}

// Loud stretches between silences: shorter than the count, exactly one
// short of it, exactly it, one more, and far longer; one channel loud
// alone now and then.
template <typename Sample>
std::vector<Sample> stream_of(uint32_t channels, uint64_t count, std::mt19937 &rng)
{
    std::vector<Sample> s;
    auto loud = [&](size_t frames, bool one_channel) {
        for (size_t n = 0; n < frames; n++)
            for (uint32_t j = 0; j < channels; j++)
                s.push_back(one_channel && j + 1 != channels ? Sample{} : loud_sample<Sample>(rng));
    };
    auto quiet = [&](uint64_t frames) { s.insert(s.end(), frames * channels, Sample{}); };
    for (uint64_t silence : {count / 3, count - 1, count, count + 1, 3 * count + 17}) {
        loud(std::uniform_int_distribution<size_t>(1, 700)(rng), silence % 2 == 1);
        quiet(silence);
    }
    loud(300, false);
    return s;
}

struct silence_case {
    snd_pcm_format_t format;
    uint32_t channels;
    uint32_t rate;
};

const silence_case kCases[] = {
    {SND_PCM_FORMAT_S16_LE, 1, 8000},    {SND_PCM_FORMAT_S16_LE, 2, 48000},
    {SND_PCM_FORMAT_S16_LE, 5, 16000},   {SND_PCM_FORMAT_S32_LE, 1, 8000},
    {SND_PCM_FORMAT_S32_LE, 2, 44100},   {SND_PCM_FORMAT_S32_LE, 8, 8000},
    {SND_PCM_FORMAT_FLOAT_LE, 2, 32000}, {SND_PCM_FORMAT_FLOAT_LE, 3, 8000},
};

template <typename Sample> void run_case(const silence_case &c, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<int32_t> gains(kBands);
    for (int32_t &g : gains)
        g = std::uniform_int_distribution<int32_t>(kGainMin, kGainMax)(rng);
    frame_model<Sample> model(c.format, c.channels, c.rate, gains);
    const uint64_t count = model.eq->silence_frames;
    const std::vector<Sample> in = stream_of<Sample>(c.channels, count, rng);
    const size_t frames = in.size() / c.channels;
    std::vector<Sample> want(in.size());
    model.process(in.data(), want.data(), frames);

    const std::vector<eq_kernel> all = routines(c.format);
    for (size_t r = 0; r < all.size(); r++) {
        const eq_kernel kernel = all[r];
        for (int cut = 0; cut < 3; cut++) {
            SCOPED_TRACE(testing::Message() << "routine " << r << ", cut " << cut);
            eq_state_ptr eq = new_plugin_eq_state(c.format, c.channels, c.rate);
            eq->kernel = kernel;
            eq_set_band_gains_int(eq.get(), gains.data());
            std::vector<Sample> got = in; // in place, every other call
            std::vector<Sample> out(in.size());
            size_t done = 0;
            bool in_place = false;
            while (done < frames) {
                const size_t block = cut == 0   ? frames
                                     : cut == 1 ? std::min<size_t>(frames - done, 1 + rng() % 3)
                                                : std::min<size_t>(frames - done, rng() % 5000);
                const size_t at = done * c.channels;
                if (in_place)
                    eq_process(eq.get(), got.data() + at, got.data() + at, block);
                else
                    eq_process(eq.get(), in.data() + at, out.data() + at, block);
                if (!in_place)
                    std::copy(out.begin() + at, out.begin() + at + block * c.channels,
                              got.begin() + at);
                in_place = !in_place;
                done += block;
            }
            ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(Sample)), 0);
            ASSERT_EQ(std::memcmp(eq->filter_state, model.eq->filter_state,
                                  eq_memory_bytes(eq.get()) - sizeof(uint64_t)),
                      0);
            EXPECT_EQ(eq_silent_run(eq.get()), std::min(model.run, count));
        }
    }
}

// Every routine, and any cut into calls, gives the model's bytes.
TEST(EqSilence, EveryRoutineAndEveryCutGivesTheRule)
{
    uint32_t seed = 1;
    for (const silence_case &c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << c.channels << " channels, " << c.rate << " Hz, format " << c.format);
        if (c.format == SND_PCM_FORMAT_S16_LE)
            run_case<int16_t>(c, seed++);
        else if (c.format == SND_PCM_FORMAT_S32_LE)
            run_case<int32_t>(c, seed++);
        else
            run_case<float>(c, seed++);
        if (HasFatalFailure())
            return;
    }
}

template <typename Sample> bool memory_is_zero(const eq_state *eq)
{
    const auto *m = static_cast<const unsigned char *>(eq->filter_state);
    return std::all_of(m, m + eq_memory_bytes(eq) - sizeof(uint64_t),
                       [](unsigned char b) { return b == 0; });
}

// The edge: after a loud block, count - 1 zero frames keep the memory (the
// design's output goes on), the count-th clears it, and what follows is
// exact zero; the -1 that the floor made of a decaying memory is gone.
template <typename Sample> void check_edge(snd_pcm_format_t format, uint32_t rate)
{
    const std::vector<int32_t> loudness = {8, 6, 2, 0, -2, -2, 0, 2, 5, 7};
    eq_state_ptr eq = new_plugin_eq_state(format, 2, rate);
    eq_set_band_gains_int(eq.get(), loudness.data());
    const std::vector<Sample> in = loud_block<Sample>(2 * 4096, 7);
    std::vector<Sample> out(in.size());
    eq_process(eq.get(), in.data(), out.data(), 4096);
    const uint64_t count = eq->silence_frames;
    std::vector<Sample> zeros(2 * (count + 4096)), silent_out(zeros.size());
    eq_process(eq.get(), zeros.data(), silent_out.data(), count - 1);
    EXPECT_EQ(eq_silent_run(eq.get()), count - 1);
    EXPECT_FALSE(memory_is_zero<Sample>(eq.get()));
    eq_process(eq.get(), zeros.data(), silent_out.data(), 1);
    EXPECT_EQ(eq_silent_run(eq.get()), count);
    EXPECT_TRUE(memory_is_zero<Sample>(eq.get()));
    std::fill(silent_out.begin(), silent_out.end(), in[0]);
    eq_process(eq.get(), zeros.data(), silent_out.data(), count + 4096);
    EXPECT_EQ(std::memcmp(silent_out.data(), zeros.data(), zeros.size() * sizeof(Sample)), 0);
    EXPECT_TRUE(memory_is_zero<Sample>(eq.get()));
    // One loud frame starts the count again.
    eq_process(eq.get(), in.data(), out.data(), 1);
    EXPECT_EQ(eq_silent_run(eq.get()), 0u);
    EXPECT_FALSE(memory_is_zero<Sample>(eq.get()));
}

TEST(EqSilence, TheCountThZeroFrameClearsTheMemory)
{
    for (uint32_t rate : {8000u, 48000u}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        check_edge<int16_t>(SND_PCM_FORMAT_S16_LE, rate);
        check_edge<int32_t>(SND_PCM_FORMAT_S32_LE, rate);
        check_edge<float>(SND_PCM_FORMAT_FLOAT_LE, rate);
    }
}

// The count is part of the memory a caller saves and restores (the plugin's
// rewinds do): restored one frame before the clear, the same frames give the
// same output again.
TEST(EqSilence, TheCountTravelsWithTheMemory)
{
    eq_state_ptr eq = new_plugin_eq_state(SND_PCM_FORMAT_S32_LE, 2, 48000);
    const std::vector<int32_t> gains(kBands, 12);
    eq_set_band_gains_int(eq.get(), gains.data());
    const std::vector<int32_t> loud = loud_block<int32_t>(2 * 512, 3);
    std::vector<int32_t> out(loud.size());
    eq_process(eq.get(), loud.data(), out.data(), 512);
    const uint64_t count = eq->silence_frames;
    std::vector<int32_t> zeros(2 * (count + 64), 0);
    std::vector<int32_t> before(zeros.size()), first(2 * 65), again(2 * 65);
    eq_process(eq.get(), zeros.data(), before.data(), count - 1);
    const size_t bytes = eq_memory_bytes(eq.get());
    EXPECT_EQ(bytes, 2 * kBands * eq->filter_state_size + sizeof(uint64_t));
    std::vector<unsigned char> saved(static_cast<unsigned char *>(eq->filter_state),
                                     static_cast<unsigned char *>(eq->filter_state) + bytes);
    eq_process(eq.get(), zeros.data(), first.data(), 65);
    std::vector<int32_t> loud_after(loud.size()), loud_again(loud.size());
    eq_process(eq.get(), loud.data(), loud_after.data(), 512);
    std::memcpy(eq->filter_state, saved.data(), bytes);
    eq_process(eq.get(), zeros.data(), again.data(), 65);
    eq_process(eq.get(), loud.data(), loud_again.data(), 512);
    EXPECT_EQ(first, again);
    EXPECT_EQ(loud_after, loud_again);
    // The first of those frames is the design's last, the rest are zero.
    EXPECT_TRUE(std::all_of(first.begin() + 2, first.end(), [](int32_t s) { return s == 0; }));
}

} // namespace
