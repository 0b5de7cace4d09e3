// Engine behaviour checked against the mathematics of the sections: the
// magnitude response evaluated from each band's five coefficients, the
// cascade against that response, and the sample conversions at both ends.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "eq.h"
#include "eq_handle.h"
#include "support/band_names.h"

namespace {

using corvalune_test::kBands;
using corvalune_test::kGainMax;
using corvalune_test::kGainMin;

const double *const kCentres = corvalune_test::band_centres().data();
constexpr double kSqrt2 = 1.4142135623730951;

using state_ptr = corvalune::eq_state_ptr;

state_ptr make_eq(snd_pcm_format_t format, uint32_t channels = 1, uint32_t rate = 48000)
{
    return state_ptr(eq_new_eq_state(format, channels, rate, kCentres, kBands));
}

// |H(e^jw)| in dB of one section, y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2.
double response_db(const eq_band &b, double freq, double rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * freq / rate);
    const std::complex<double> z2 = z1 * z1;
    const auto h = (b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 - b.a1 * z1 - b.a2 * z2);
    return 20 * std::log10(std::abs(h));
}

// Frequency between lo and hi where the response of a section crosses level.
double crossing(const eq_band &b, double rate, double lo, double hi, double level)
{
    const bool rising = response_db(b, lo, rate) < level;
    for (int i = 0; i < 100; i++) {
        const double mid = std::sqrt(lo * hi);
        if ((response_db(b, mid, rate) < level) == rising)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

TEST(EqLayout, TenBandsAreShelvesAroundOctavePeaks)
{
    auto eq = make_eq(SND_PCM_FORMAT_S16_LE, 2);
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(eq->rate, 48000u);
    EXPECT_EQ(eq->channels, 2u);
    ASSERT_EQ(eq->n_bands, kBands);

    const eq_band &low = *eq->bands[0];
    EXPECT_EQ(low.type, EQ_BAND_LOW_SHELF);
    EXPECT_EQ(low.freq, 31.5 * kSqrt2);
    EXPECT_EQ(low.width, 63.0);

    for (int i = 1; i <= 8; i++) {
        const eq_band &b = *eq->bands[i];
        const double f = kCentres[i];
        EXPECT_EQ(b.type, EQ_BAND_PEAKING) << i;
        EXPECT_EQ(b.freq, f) << i;
        EXPECT_EQ(b.width, f * kSqrt2 - f / kSqrt2) << i;
    }

    const eq_band &high = *eq->bands[9];
    EXPECT_EQ(high.type, EQ_BAND_HIGH_SHELF);
    EXPECT_EQ(high.freq, 16000 / kSqrt2);
    EXPECT_EQ(high.width, 16000 / 1.55);
}

TEST(EqLayout, TwoBandsAreTwoShelves)
{
    const double freqs[2] = {100, 5000};
    state_ptr eq(eq_new_eq_state(SND_PCM_FORMAT_FLOAT_LE, 1, 44100, freqs, 2));
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(eq->bands[0]->type, EQ_BAND_LOW_SHELF);
    EXPECT_EQ(eq->bands[0]->width, 5000.0);
    EXPECT_EQ(eq->bands[1]->type, EQ_BAND_HIGH_SHELF);
    EXPECT_EQ(eq->bands[1]->width, 5000 / 1.55);
}

TEST(EqLayout, NewStateIsIdentityWithClearMemory)
{
    struct format_case {
        snd_pcm_format_t format;
        uint32_t memory_bytes;
    };
    for (auto [format, bytes] : {format_case{SND_PCM_FORMAT_S16_LE, 16},
                                 format_case{SND_PCM_FORMAT_FLOAT_LE, 16},
                                 format_case{SND_PCM_FORMAT_S32_LE, 32}}) {
        for (uint32_t rate : plugin_rates) {
            auto eq = make_eq(format, 3, rate);
            ASSERT_NE(eq, nullptr);
            EXPECT_EQ(eq->filter_state_size, bytes);
            EXPECT_EQ(eq->dirty, 0);
            for (uint32_t i = 0; i < eq->n_bands; i++) {
                const eq_band &b = *eq->bands[i];
                EXPECT_EQ(b.gain, 0.0);
                EXPECT_EQ(b.applied_gain, 0.0);
                EXPECT_EQ(b.b0, 1.0) << rate << " band " << i;
                EXPECT_EQ(b.b1, -b.a1) << rate << " band " << i;
                EXPECT_EQ(b.b2, -b.a2) << rate << " band " << i;
            }
            std::vector<unsigned char> zero(3 * kBands * bytes, 0);
            EXPECT_EQ(std::memcmp(eq->filter_state, zero.data(), zero.size()), 0);
        }
    }
}

TEST(EqLayout, OtherFormatsAreRefused)
{
    for (auto format : {SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S16_BE, SND_PCM_FORMAT_U8,
                        SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_S32_BE})
        EXPECT_EQ(eq_new_eq_state(format, 2, 48000, kCentres, kBands), nullptr)
            << snd_pcm_format_name(format);
}

// Every band type reaches its gain where the cookbook sections put it.
TEST(EqDesign, SectionResponsesMatchTheirGains)
{
    for (double gain : {double(kGainMin), -7.0, 5.0, double(kGainMax)}) {
        auto eq = make_eq(SND_PCM_FORMAT_FLOAT_LE);
        for (uint32_t i = 0; i < kBands; i++)
            eq_set_band_gain(eq.get(), i, gain);
        eq_update_coefficients(eq.get(), 0);
        const double fs = 48000;
        for (uint32_t i = 0; i < kBands; i++) {
            const eq_band &b = *eq->bands[i];
            SCOPED_TRACE(testing::Message() << "band " << i << " gain " << gain);
            EXPECT_EQ(b.applied_gain, gain);
            if (b.type == EQ_BAND_PEAKING) {
                EXPECT_NEAR(response_db(b, b.freq, fs), gain, 1e-9);
                EXPECT_NEAR(response_db(b, 0, fs), 0, 1e-9);
                EXPECT_NEAR(response_db(b, fs / 2, fs), 0, 1e-9);
                EXPECT_EQ(b.b1, -b.a1);
            } else if (b.type == EQ_BAND_LOW_SHELF) {
                EXPECT_NEAR(response_db(b, 0, fs), gain, 1e-9);
                EXPECT_NEAR(response_db(b, fs / 2, fs), 0, 1e-9);
                EXPECT_NEAR(response_db(b, b.freq, fs), gain / 2, 1e-9);
            } else {
                EXPECT_NEAR(response_db(b, 0, fs), 0, 1e-9);
                EXPECT_NEAR(response_db(b, fs / 2, fs), gain, 1e-9);
                EXPECT_NEAR(response_db(b, b.freq, fs), gain / 2, 1e-9);
            }
        }
    }
}

TEST(EqDesign, OneKilohertzBandIsAnOctaveWide)
{
    auto eq = make_eq(SND_PCM_FORMAT_S16_LE);
    eq_set_band_gain(eq.get(), 5, 12);
    eq_update_coefficients(eq.get(), 0);
    const eq_band &b = *eq->bands[5];
    EXPECT_NEAR(crossing(b, 48000, 300, 1000, 6), 707, 707 * 0.03);
    EXPECT_NEAR(crossing(b, 48000, 1000, 4000, 6), 1414, 1414 * 0.03);
}

// Near and above half the rate the design falls back to w0 = pi and to the
// fixed width term; the sections stay finite and keep their gain at Nyquist.
TEST(EqDesign, BandsAtHalfTheRateUseTheLimits)
{
    constexpr double kFixedT = 199999998.7662006;
    {
        auto eq = make_eq(SND_PCM_FORMAT_S32_LE, 1, 16000);
        eq_set_band_gain(eq.get(), 8, 6);
        eq_set_band_gain(eq.get(), 9, 6);
        eq_update_coefficients(eq.get(), 0);
        // 8 kHz band: q = 0.5 exactly, the peak sits at Nyquist (where the
        // section is 0/0, so look just below it).
        EXPECT_NEAR(response_db(*eq->bands[8], 7990, 16000), 6, 0.01);
        EXPECT_NEAR(response_db(*eq->bands[8], 10, 16000), 0, 0.01);
        // Last band: w0 = pi (k = -1) with the fixed t: D = P + s with P = 2A.
        const eq_band &hs = *eq->bands[9];
        const double A = std::pow(10.0, 6 / 40.0);
        const double D = 2 * A + 2 * std::sqrt(A) * kFixedT;
        EXPECT_NEAR(hs.a2, -(2 * A - 2 * std::sqrt(A) * kFixedT) / D, 1e-15);
        EXPECT_NEAR(hs.a1, -2 * (2 * A) / D, 1e-20);
    }
    {
        auto eq = make_eq(SND_PCM_FORMAT_S16_LE, 1, 8000);
        eq_set_band_gain(eq.get(), 8, 6);
        eq_update_coefficients(eq.get(), 0);
        const eq_band &b = *eq->bands[8];
        EXPECT_LT(std::fabs(b.a1), 1e-7);
        EXPECT_LT(std::fabs(b.b1), 1e-7);
        EXPECT_LT(b.a2, 1.0);
        EXPECT_GT(b.a2, 0.9999999);
        // a1 = -2 / D with D = t / A + 1 recovers the fixed width term.
        const double A = std::pow(10.0, 6 / 40.0);
        EXPECT_NEAR(A * (-2 / b.a1 - 1), kFixedT, kFixedT * 1e-6);
    }
}

TEST(EqDesign, DegenerateWidthAndFrequency)
{
    auto eq = make_eq(SND_PCM_FORMAT_FLOAT_LE);
    eq_band &b = *eq->bands[4];
    b.width = 0;
    eq->bands[6]->freq = -5;
    eq_set_band_gain(eq.get(), 4, 9);
    eq_set_band_gain(eq.get(), 6, 9);
    eq_update_coefficients(eq.get(), 0);
    EXPECT_EQ(b.applied_gain, 9.0);
    EXPECT_EQ(b.b0, 1.0);
    EXPECT_EQ(b.b1, 0.0);
    EXPECT_EQ(b.b2, 0.0);
    EXPECT_EQ(b.a1, 0.0);
    EXPECT_EQ(b.a2, 0.0);
    // w0 = 0: the peak sits at DC (0/0 there, so look just above it).
    EXPECT_NEAR(response_db(*eq->bands[6], 1, 48000), 9, 0.01);
    EXPECT_NEAR(response_db(*eq->bands[6], 23000, 48000), 0, 0.01);
}

TEST(EqGains, DirtyFollowsTheAppliedGain)
{
    auto eq = make_eq(SND_PCM_FORMAT_S16_LE);
    const int32_t zeros[kBands] = {};
    eq_set_band_gains_int(eq.get(), zeros);
    EXPECT_EQ(eq->dirty, 0);

    eq_set_band_gain(eq.get(), 2, -0.0);
    EXPECT_EQ(eq->dirty, 0);

    eq_set_band_gain_int(eq.get(), 3, 3);
    EXPECT_EQ(eq->bands[3]->gain, 3.0);
    EXPECT_EQ(eq->dirty, 1);

    int16_t sample = 0;
    eq_process(eq.get(), &sample, &sample, 0);
    EXPECT_EQ(eq->dirty, 0);
    EXPECT_EQ(eq->bands[3]->applied_gain, 3.0);
    eq_set_band_gain_int(eq.get(), 3, 3);
    EXPECT_EQ(eq->dirty, 0);

    // Away and back before processing: dirty stays set, but no band is
    // designed again, bit for bit.
    std::vector<eq_band> before;
    for (uint32_t i = 0; i < kBands; i++)
        before.push_back(*eq->bands[i]);
    eq_set_band_gain(eq.get(), 7, 5);
    eq_set_band_gain(eq.get(), 7, 0);
    EXPECT_EQ(eq->dirty, 1);
    eq_process(eq.get(), &sample, &sample, 0);
    EXPECT_EQ(eq->dirty, 0);
    for (uint32_t i = 0; i < kBands; i++)
        EXPECT_EQ(std::memcmp(&before[i], eq->bands[i], sizeof(eq_band)), 0) << i;

    // Forcing designs every band again; a changed width shows it was redone.
    eq->bands[7]->width *= 2;
    eq_update_coefficients(eq.get(), 0);
    EXPECT_EQ(eq->bands[7]->a1, before[7].a1);
    EXPECT_EQ(eq->bands[7]->a2, before[7].a2);
    eq_update_coefficients(eq.get(), 1);
    EXPECT_NE(eq->bands[7]->a2, before[7].a2);
}

TEST(EqGains, ArraySettersTakeEveryBand)
{
    auto eq = make_eq(SND_PCM_FORMAT_S32_LE);
    const double gains[kBands] = {1.5, -2, 3, -4, 5, -6, 7, -8, 9, -10};
    eq_set_band_gains(eq.get(), gains);
    for (uint32_t i = 0; i < kBands; i++)
        EXPECT_EQ(eq->bands[i]->gain, gains[i]);
    const int32_t ints[kBands] = {-24, -1, 0, 1, 2, 3, 4, 5, 6, 12};
    eq_set_band_gains_int(eq.get(), ints);
    for (uint32_t i = 0; i < kBands; i++)
        EXPECT_EQ(eq->bands[i]->gain, static_cast<double>(ints[i]));
}

template <typename Sample> std::vector<Sample> test_signal(size_t n, uint32_t seed, double scale)
{
    std::vector<Sample> v(n);
    for (auto &s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<Sample>((static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * scale);
    }
    return v;
}

constexpr int32_t kTilt[kBands] = {6, 6, 0, 0, -3, 12, 0, -24, 4, 4};

template <typename Sample> void expect_pieces_equal_whole(snd_pcm_format_t format, double scale)
{
    constexpr uint32_t channels = 3;
    const auto in = test_signal<Sample>(64 * channels, 7, scale);
    auto whole = make_eq(format, channels);
    auto parts = make_eq(format, channels);
    eq_set_band_gains_int(whole.get(), kTilt);
    eq_set_band_gains_int(parts.get(), kTilt);

    std::vector<Sample> out_whole(in.size()), out_parts(in.size());
    eq_process(whole.get(), in.data(), out_whole.data(), 64);
    size_t at = 0;
    for (snd_pcm_uframes_t piece : {10, 0, 54}) {
        eq_process(parts.get(), in.data() + at * channels, out_parts.data() + at * channels,
                   piece);
        at += piece;
    }
    EXPECT_EQ(out_whole, out_parts);
    EXPECT_EQ(std::memcmp(whole->filter_state, parts->filter_state,
                          channels * kBands * whole->filter_state_size),
              0);

    // In place gives the same samples as separate buffers.
    auto inplace = make_eq(format, channels);
    eq_set_band_gains_int(inplace.get(), kTilt);
    std::vector<Sample> buffer = in;
    eq_process(inplace.get(), buffer.data(), buffer.data(), 64);
    EXPECT_EQ(buffer, out_whole);
}

TEST(EqProcess, PiecesAndInPlaceEqualOneCall)
{
    expect_pieces_equal_whole<int16_t>(SND_PCM_FORMAT_S16_LE, 30000);
    expect_pieces_equal_whole<int32_t>(SND_PCM_FORMAT_S32_LE, 2e9);
    expect_pieces_equal_whole<float>(SND_PCM_FORMAT_FLOAT_LE, 1.5);
}

// Interleaved channels through one state equal each channel alone.
template <typename Sample> void expect_channels_independent(snd_pcm_format_t format, double scale)
{
    constexpr size_t frames = 500;
    const auto left = test_signal<Sample>(frames, 1, scale);
    const auto right = test_signal<Sample>(frames, 2, scale * 0.25);
    std::vector<Sample> stereo(frames * 2);
    for (size_t n = 0; n < frames; n++) {
        stereo[2 * n] = left[n];
        stereo[2 * n + 1] = right[n];
    }
    auto eq2 = make_eq(format, 2);
    eq_set_band_gains_int(eq2.get(), kTilt);
    eq_process(eq2.get(), stereo.data(), stereo.data(), frames);

    for (int channel = 0; channel < 2; channel++) {
        auto mono = make_eq(format, 1);
        eq_set_band_gains_int(mono.get(), kTilt);
        std::vector<Sample> out(frames);
        eq_process(mono.get(), channel ? right.data() : left.data(), out.data(), frames);
        for (size_t n = 0; n < frames; n++)
            ASSERT_EQ(stereo[2 * n + channel], out[n]) << "channel " << channel << " frame " << n;
    }
}

TEST(EqProcess, ChannelsAreIndependent)
{
    expect_channels_independent<int16_t>(SND_PCM_FORMAT_S16_LE, 20000);
    expect_channels_independent<int32_t>(SND_PCM_FORMAT_S32_LE, 1e9);
    expect_channels_independent<float>(SND_PCM_FORMAT_FLOAT_LE, 1);
}

// A steady sine comes out scaled by the product of the section responses.
TEST(EqProcess, CascadeFollowsTheDesignedResponse)
{
    constexpr double fs = 48000;
    for (double freq : {40.0, 700.0, 1000.0, 3000.0, 12000.0}) {
        auto eq = make_eq(SND_PCM_FORMAT_S32_LE, 1);
        eq_set_band_gains_int(eq.get(), kTilt);
        std::vector<int32_t> in(48000), out(in.size());
        for (size_t n = 0; n < in.size(); n++)
            in[n] = static_cast<int32_t>(1e8 * std::sin(2 * M_PI * freq * n / fs));
        eq_process(eq.get(), in.data(), out.data(), in.size());

        double expected_db = 0;
        for (uint32_t b = 0; b < kBands; b++)
            expected_db += response_db(*eq->bands[b], freq, fs);
        // Level over the last half second, past the settling time.
        double in_energy = 0, out_energy = 0;
        for (size_t n = in.size() / 2; n < in.size(); n++) {
            in_energy += static_cast<double>(in[n]) * in[n];
            out_energy += static_cast<double>(out[n]) * out[n];
        }
        EXPECT_NEAR(10 * std::log10(out_energy / in_energy), expected_db, 0.02) << freq << " Hz";
    }
}

// Output conversions: a one-band gain stage (b0 = scale, rest pass-through)
// produces the value to convert.
struct conversion_case {
    snd_pcm_format_t format;
    double input;
    double scale;
    double expected;
};

// Printed by its fields: the record has padding, which gtest would print
// as raw bytes (and valgrind report as never written).
void PrintTo(const conversion_case &c, std::ostream *os)
{
    *os << snd_pcm_format_name(c.format) << " " << c.input << " x " << c.scale << " -> "
        << c.expected;
}

class EqConversion : public testing::TestWithParam<conversion_case> {};

template <typename Sample> Sample convert_through(const conversion_case &c)
{
    const double freqs[2] = {100, 1000};
    state_ptr eq(eq_new_eq_state(c.format, 1, 48000, freqs, 2));
    for (eq_band *b : {eq->bands[0], eq->bands[1]}) {
        b->b0 = 1;
        b->b1 = b->b2 = b->a1 = b->a2 = 0;
    }
    eq->bands[0]->b0 = c.scale;
    const Sample in = static_cast<Sample>(c.input);
    Sample out{};
    eq_process(eq.get(), &in, &out, 1);
    return out;
}

TEST_P(EqConversion, ClampsAndFloors)
{
    const conversion_case &c = GetParam();
    switch (c.format) {
    case SND_PCM_FORMAT_S16_LE:
        EXPECT_EQ(convert_through<int16_t>(c), static_cast<int16_t>(c.expected));
        break;
    case SND_PCM_FORMAT_S32_LE:
        EXPECT_EQ(convert_through<int32_t>(c), static_cast<int32_t>(c.expected));
        break;
    default:
        EXPECT_EQ(convert_through<float>(c), static_cast<float>(c.expected));
    }
}

const double kInf = INFINITY;
const double kNaN = NAN;

INSTANTIATE_TEST_SUITE_P(
    Table, EqConversion,
    testing::Values(
        conversion_case{SND_PCM_FORMAT_S16_LE, 30000, 2, 32767},
        conversion_case{SND_PCM_FORMAT_S16_LE, -30000, 2, -32768},
        conversion_case{SND_PCM_FORMAT_S16_LE, -32767, 1.00001, -32768},
        conversion_case{SND_PCM_FORMAT_S16_LE, 32767, 1, 32767},
        conversion_case{SND_PCM_FORMAT_S16_LE, -32768, 1, -32768},
        conversion_case{SND_PCM_FORMAT_S16_LE, 129, 0.1, 12},
        conversion_case{SND_PCM_FORMAT_S16_LE, -2, 0.1, -1},
        conversion_case{SND_PCM_FORMAT_S16_LE, 997, 0.1, 99},
        conversion_case{SND_PCM_FORMAT_S16_LE, 5, kInf, 32767},
        conversion_case{SND_PCM_FORMAT_S16_LE, -5, kInf, -32768},
        conversion_case{SND_PCM_FORMAT_S16_LE, 5, kNaN, 0},
        conversion_case{SND_PCM_FORMAT_S32_LE, 2e9, 2, 2147483647},
        conversion_case{SND_PCM_FORMAT_S32_LE, -2e9, 2, -2147483648.0},
        conversion_case{SND_PCM_FORMAT_S32_LE, 2147483647, 1, 2147483647},
        conversion_case{SND_PCM_FORMAT_S32_LE, 3, 0.5, 1},
        conversion_case{SND_PCM_FORMAT_S32_LE, -3, 0.5, -2},
        conversion_case{SND_PCM_FORMAT_S32_LE, 7, kInf, 2147483647},
        conversion_case{SND_PCM_FORMAT_S32_LE, 7, kNaN, 0},
        conversion_case{SND_PCM_FORMAT_FLOAT_LE, 1.5, 1, 1.5},
        conversion_case{SND_PCM_FORMAT_FLOAT_LE, -2, 1.5, -3},
        conversion_case{SND_PCM_FORMAT_FLOAT_LE, 0.25, 0.1, 0.025f}));

using EqDeathTest = testing::Test;

TEST_F(EqDeathTest, AssertionsInTheirOrder)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(eq_new_eq_state(SND_PCM_FORMAT_S16_LE, 0, 48000, nullptr, 0),
                 "Assertion `n_bands' failed");
    EXPECT_DEATH(eq_new_eq_state(SND_PCM_FORMAT_S16_LE, 0, 48000, nullptr, kBands),
                 "Assertion `freqs' failed");
    EXPECT_DEATH(eq_new_eq_state(SND_PCM_FORMAT_S16_LE, 0, 48000, kCentres, kBands),
                 "Assertion `channels' failed");
    EXPECT_DEATH(eq_new_eq_state(SND_PCM_FORMAT_S16_LE, 2, 48000, kCentres, 1),
                 "Assertion `n_bands >= 2' failed");
    EXPECT_DEATH(eq_free_eq_state(nullptr), "Assertion `eq' failed");

    auto eq = make_eq(SND_PCM_FORMAT_S16_LE);
    int16_t buffer[2] = {};
    const int32_t gains[kBands] = {};
    EXPECT_DEATH(eq_set_band_gain(nullptr, 0, 1), "Assertion `eq' failed");
    EXPECT_DEATH(eq_set_band_gain(eq.get(), kBands, 1), "Assertion `band < eq->n_bands' failed");
    EXPECT_DEATH(eq_set_band_gain_int(eq.get(), static_cast<uint32_t>(-1), 1),
                 "Assertion `band < eq->n_bands' failed");
    EXPECT_DEATH(eq_set_band_gains(nullptr, nullptr), "Assertion `eq' failed");
    EXPECT_DEATH(eq_set_band_gains(eq.get(), nullptr), "Assertion `gains' failed");
    EXPECT_DEATH(eq_set_band_gains_int(nullptr, gains), "Assertion `eq' failed");
    EXPECT_DEATH(eq_set_band_gains_int(eq.get(), nullptr), "Assertion `gains' failed");
    EXPECT_DEATH(eq_process(nullptr, nullptr, nullptr, 1), "Assertion `eq' failed");
    EXPECT_DEATH(eq_process(eq.get(), nullptr, buffer, 1), "Assertion `src' failed");
    EXPECT_DEATH(eq_process(eq.get(), buffer, nullptr, 1), "Assertion `dst' failed");
}

} // namespace
