// The stream's life on the rig's loopback card: the switch turned off and on
// again, rewinds of several sizes, and a stream too wide for any fixed
// block. The capture of the loopback's other end is compared sample for
// sample with the engine's processing of the frames actually played, as if
// the equalizer had run over them all along.
//
// Each case also prints its figures: the loudest sample where the switch
// came back on in silence, and for the rewinds the count of click events,
// the largest second difference and the largest deviation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "support/band_names.h"
#include "support/engine_replay.h"
#include "support/loopback_capture.h"
#include "support/loopback_recording.h"
#include "support/pcm_config.h"
#include "support/rig_controls.h"

using namespace corvalune_test;

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr snd_pcm_uframes_t kPeriod = 1024;
constexpr unsigned kSubdevice = 3;

// S16_LE stereo at 48 kHz in periods of 1024 frames, starting once `start`
// frames are queued (or, for capture, at once).
int set_params(snd_pcm_t *pcm, snd_pcm_uframes_t periods, snd_pcm_uframes_t start,
               snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED)
{
    int err = set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, kRate, kChannels, access, kPeriod, periods);
    if (err >= 0)
        err = set_start_threshold(pcm, start);
    return err;
}

std::vector<int16_t> noise(size_t samples, unsigned seed, int level)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> sample(-level, level);
    std::vector<int16_t> signal(samples);
    for (int16_t &s : signal)
        s = static_cast<int16_t>(sample(random));
    return signal;
}

// The engine over a whole S16_LE stereo run with one set of gains.
std::vector<int16_t> equalized(const std::vector<int16_t> &input, const band_gain_array &gains)
{
    std::vector<int16_t> output(input.size());
    EngineReplay(SND_PCM_FORMAT_S16_LE, kChannels, kRate)
        .block(gains, true, input.data(), output.data(), input.size() / kChannels);
    return output;
}

// A run is found in the capture by its leading 256 samples, which are never
// silent.
constexpr size_t kLead = 256;

// Gains that change from one number to the next, within the controls'
// range, in bands 0, 5 and 9.
band_gain_array changing_gains(int n)
{
    band_gain_array gains{};
    gains[0] = kGainMax - n % 7;
    gains[5] = -(n * 5 % -kGainMin);
    gains[9] = n % 3 * 4;
    return gains;
}

// The stop threshold at the boundary, as a sound server sets it: the stream
// runs on when the hardware passes the frames written, into the ring's old
// content. Optionally timestamps read from another clock than the one the
// plugin chose. Returns the first failing code.
int stop_at_the_boundary(snd_pcm_t *pcm,
                         snd_pcm_tstamp_type_t clock = SND_PCM_TSTAMP_TYPE_MONOTONIC)
{
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t boundary = 0;
    int err = snd_pcm_sw_params_current(pcm, sw);
    if (err >= 0)
        err = snd_pcm_sw_params_get_boundary(sw, &boundary);
    if (err >= 0)
        err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, boundary);
    if (err >= 0)
        err = snd_pcm_sw_params_set_tstamp_type(pcm, sw, clock);
    if (err >= 0)
        err = snd_pcm_sw_params(pcm, sw);
    return err;
}

// What the capture end got once the player's last frames are through.
std::vector<int16_t> finish(snd_pcm_t *player, LoopbackCapture &capture)
{
    snd_pcm_drain(player);
    usleep(200000);
    return capture.finish();
}

class CardStreamLife : public testing::Test {
protected:
    static constexpr unsigned kIndex = 60;

    void SetUp() override
    {
        if (snd_card_get_index("Loopback") < 0)
            GTEST_SKIP() << "no loopback card here: these tests run inside the ALSA rig";
        ASSERT_TRUE(controls_.ready());
        auto config = load_config(module_type_block() + "pcm.life {\n type corvalune\n" +
                                  loopback_playback_body(kSubdevice, kIndex) + "}\n");
        snd_pcm_t *pcm = nullptr;
        ASSERT_EQ(snd_pcm_open_lconf(&pcm, "life", SND_PCM_STREAM_PLAYBACK, 0, config.get()), 0);
        pcm_.reset(pcm);
    }

    void set_gains(const band_gain_array &gains)
    {
        for (unsigned b = 0; b < gains.size(); ++b)
            ASSERT_EQ(controls_.set_band(kIndex, b, gains[b]), 0);
    }

    // The switch on, these gains, a ring of eight periods that starts once
    // `start` frames are queued.
    void equalize_with(const band_gain_array &gains, snd_pcm_uframes_t start)
    {
        ASSERT_NO_FATAL_FAILURE(set_gains(gains));
        ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
        ASSERT_EQ(set_params(pcm_.get(), 8, start), 0);
    }

    void play_across_a_forward(snd_pcm_uframes_t free_frames, snd_pcm_uframes_t forward,
                               unsigned seed);

    LoopbackControls controls_;
    PcmPtr pcm_;
};

// Loud noise, then digital silence from period 35 on. The switch: on, off,
// on, off over the noise, then on again in the silence after a second off.
TEST_F(CardStreamLife, SwitchingBackOnInSilencePlaysNoStaleAudio)
{
    constexpr size_t kPeriods = 100, kSilenceFrom = 35, kLastOn = 85;
    const auto switch_on = [](size_t k) {
        return k < 10 || (k >= 20 && k < 30) || k >= kLastOn;
    };
    const band_gain_array gains = {12, 9, 0, 0, 0, 6, 0, 0, 0, -6};
    ASSERT_NO_FATAL_FAILURE(set_gains(gains));
    ASSERT_EQ(set_params(pcm_.get(), 4, 2 * kPeriod), 0);

    const size_t step = kPeriod * kChannels;
    std::vector<int16_t> input = noise(kPeriods * step, 14, 20000);
    std::fill(input.begin() + kSilenceFrom * step, input.end(), 0);

    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    for (size_t k = 0; k < kPeriods; ++k) {
        ASSERT_EQ(controls_.set_enabled(kIndex, switch_on(k)), 0);
        ASSERT_EQ(snd_pcm_writei(pcm_.get(), &input[k * step], kPeriod),
                  static_cast<snd_pcm_sframes_t>(kPeriod));
    }
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);

    // The engine over every period, its output heard only while on.
    std::vector<int16_t> expected = equalized(input, gains);
    for (size_t k = 0; k < kPeriods; ++k)
        if (!switch_on(k))
            std::copy_n(&input[k * step], step, &expected[k * step]);

    const long start = find_start(recorded, expected, kLead);
    ASSERT_GE(start, 0) << "the first period is not in the capture";
    int peak = 0;
    size_t loud_samples = 0;
    for (size_t i = kLastOn * step; i < expected.size(); ++i) {
        const size_t at = static_cast<size_t>(start) + i;
        const int level = at < recorded.size() ? std::abs(recorded[at]) : 0;
        peak = std::max(peak, level);
        loud_samples += level > 1;
    }
    std::printf("switched on in silence: peak %d LSB, %.1f ms above 1 LSB\n", peak,
                1000.0 * static_cast<double>(loud_samples) / kChannels / kRate);
    EXPECT_EQ(count_differences(recorded, start, expected, 4 * step).wrong, 0u);
    EXPECT_LE(peak, 1) << "a burst of stale audio";
}

struct click_figures {
    int events = 0;
    long largest_second_difference = 0;
    long largest_deviation = 0;
};

// Second differences beyond twice the clean signal's own largest one,
// counted as events at least 100 frames apart.
click_figures clicks(const std::vector<int16_t> &recorded, long start,
                     const std::vector<int16_t> &expected, size_t margin)
{
    const auto d2 = [](const int16_t *x) {
        return std::labs(x[0] - 2L * x[kChannels] + x[2 * kChannels]);
    };
    long clean = 0;
    for (size_t i = 0; i + 2 * kChannels < expected.size(); ++i)
        clean = std::max(clean, d2(&expected[i]));
    click_figures figures;
    long last_event = -1000000;
    for (size_t i = 0; i + 2 * kChannels + margin < expected.size(); ++i) {
        const size_t at = static_cast<size_t>(start) + i;
        if (at + 2 * kChannels >= recorded.size())
            break;
        figures.largest_deviation =
            std::max(figures.largest_deviation, std::labs(recorded[at] - expected[i]));
        const long second = d2(&recorded[at]);
        figures.largest_second_difference = std::max(figures.largest_second_difference, second);
        if (second > 2 * clean && static_cast<long>(i / kChannels) - last_event > 100) {
            ++figures.events;
            last_event = static_cast<long>(i / kChannels);
        }
    }
    std::printf("clean signal: largest second difference %ld\n", clean);
    return figures;
}

// The frames the client wrote less those it rewound, with the gains each
// frame was written under: what the listener hears before equalizing.
struct played_frames {
    std::vector<int16_t> samples;
    std::vector<std::pair<size_t, band_gain_array>> gains; // first sample, gains from there on
};

std::vector<int16_t> equalized(const played_frames &played)
{
    EngineReplay engine(SND_PCM_FORMAT_S16_LE, kChannels, kRate);
    std::vector<int16_t> output(played.samples.size());
    for (size_t k = 0; k < played.gains.size(); ++k) {
        const size_t from = played.gains[k].first;
        const size_t to =
            k + 1 < played.gains.size() ? played.gains[k + 1].first : played.samples.size();
        engine.block(played.gains[k].second, true, &played.samples[from], &output[from],
                     (to - from) / kChannels);
    }
    return output;
}

// The client writes four periods, then sixteen times two periods and a
// rewind of N frames, for N below a period, one period and several periods,
// then four more; `signal` gives frame f of the stream, `gains` the gains
// of round r (-1 before the first).
played_frames play_with_rewinds(snd_pcm_t *pcm, LoopbackControls &controls, unsigned index,
                                const std::function<int16_t(size_t)> &signal,
                                const std::function<band_gain_array(int)> &gains)
{
    played_frames played;
    const auto write_frames = [&](size_t frames, int round) {
        const band_gain_array now = gains(round);
        for (unsigned b = 0; b < now.size(); ++b)
            EXPECT_EQ(controls.set_band(index, b, now[b]), 0);
        if (played.gains.empty() || played.gains.back().second != now)
            played.gains.emplace_back(played.samples.size(), now);
        std::vector<int16_t> block;
        for (size_t f = 0; f < frames; ++f)
            block.insert(block.end(), kChannels, signal(played.samples.size() / kChannels + f));
        EXPECT_EQ(snd_pcm_writei(pcm, block.data(), frames),
                  static_cast<snd_pcm_sframes_t>(frames));
        played.samples.insert(played.samples.end(), block.begin(), block.end());
    };
    const std::array<snd_pcm_uframes_t, 8> sizes = {300,         kPeriod, 2500, 77,
                                                    3 * kPeriod, 1,       700,  2 * kPeriod};
    write_frames(4 * kPeriod, -1);
    for (int round = 0; round < 16; ++round) {
        write_frames(2 * kPeriod, round);
        const snd_pcm_sframes_t rewound = snd_pcm_rewind(pcm, sizes[round % sizes.size()]);
        EXPECT_GT(rewound, 0) << "round " << round;
        const size_t kept =
            played.samples.size() - std::max<snd_pcm_sframes_t>(rewound, 0) * kChannels;
        played.samples.resize(kept);
        while (!played.gains.empty() && played.gains.back().first >= kept)
            played.gains.pop_back();
    }
    write_frames(4 * kPeriod, 16);
    return played;
}

// A 1 kHz sine, band 5 at +6 dB and band 0 at +12 dB, rewound as above.
TEST_F(CardStreamLife, RewindsGiveTheEngineOutputOfThePlayedFrames)
{
    const band_gain_array gains = {12, 0, 0, 0, 0, 6, 0, 0, 0, 0};
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    ASSERT_EQ(set_params(pcm_.get(), 8, 4 * kPeriod), 0);
    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    const played_frames played = play_with_rewinds(
        pcm_.get(), controls_, kIndex,
        [](size_t frame) {
            return static_cast<int16_t>(
                std::lround(12000 * std::sin(2 * M_PI * 1000.0 * frame / kRate)));
        },
        [&](int) { return gains; });
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);
    const std::vector<int16_t> expected = equalized(played);

    const long start = find_start(recorded, expected, kLead);
    ASSERT_GE(start, 0) << "the first frames are not in the capture";
    const click_figures figures = clicks(recorded, start, expected, 2 * kPeriod * kChannels);
    std::printf("16 rewinds: %d click events, largest second difference %ld, "
                "largest deviation %ld LSB\n",
                figures.events, figures.largest_second_difference, figures.largest_deviation);
    EXPECT_EQ(count_differences(recorded, start, expected, 2 * kPeriod * kChannels).wrong, 0u);
    EXPECT_EQ(figures.events, 0);
}

// Noise, with new gains at every round: frames run again after a rewind
// keep the gains they were written under.
TEST_F(CardStreamLife, RewindsKeepTheGainsOfTheFramesRunAgain)
{
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    ASSERT_EQ(set_params(pcm_.get(), 8, 4 * kPeriod), 0);
    const std::vector<int16_t> source = noise(60 * kPeriod, 16, 8000);
    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    const played_frames played = play_with_rewinds(
        pcm_.get(), controls_, kIndex, [&](size_t frame) { return source.at(frame); },
        [](int round) {
            return changing_gains(round + 1);
        });
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);
    const std::vector<int16_t> expected = equalized(played);
    const long start = find_start(recorded, expected, kLead);
    ASSERT_GE(start, 0) << "the first frames are not in the capture";
    EXPECT_GT(played.gains.size(), 8u);
    EXPECT_EQ(count_differences(recorded, start, expected, 2 * kPeriod * kChannels).wrong, 0u);
}

struct full_buffer_case {
    snd_pcm_uframes_t write_frames;
    snd_pcm_uframes_t periods; // of the ring
    snd_pcm_access_t access;
};

void PrintTo(const full_buffer_case &c, std::ostream *os)
{
    *os << c.write_frames << "-frame writes, " << c.periods << " periods, "
        << snd_pcm_access_name(c.access);
}

class CardFullBufferRewinds : public CardStreamLife,
                              public testing::WithParamInterface<full_buffer_case> {};

// A client that keeps the ring full and, after every write, rewinds all that
// libasound lets it but 64 frames and writes them again with new gains: the
// rewound frames reach back across many earlier writes, to just ahead of
// the hardware. The loopback moves its pointer a timer tick at a time, so
// now and then the hardware passes frames before they are written again
// and plays what the ring held there: those frames are left out of the
// comparison (the stream runs on, its stop threshold at the boundary), and
// everything after them must still be the engine's output.
TEST_P(CardFullBufferRewinds, RewindsOfAllButSixtyFourFramesAreRunAgainExactly)
{
    const full_buffer_case &c = GetParam();
    const snd_pcm_uframes_t ring = c.periods * kPeriod;
    band_gain_array now = {12, 0, 0, 0, 0, 6, 0, 0, 0, -6};
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    ASSERT_NO_FATAL_FAILURE(set_gains(now));
    ASSERT_EQ(set_params(pcm_.get(), c.periods, ring, c.access), 0);
    ASSERT_EQ(stop_at_the_boundary(pcm_.get()), 0);
    const std::vector<int16_t> source = noise(40 * ring * kChannels, 17, 8000);

    played_frames played;
    std::vector<bool> late; // by frame of `played`
    const auto write_frames = [&](snd_pcm_uframes_t frames) {
        if (played.gains.empty() || played.gains.back().second != now)
            played.gains.emplace_back(played.samples.size(), now);
        const size_t first = played.samples.size() / kChannels;
        const int16_t *from = &source.at(played.samples.size());
        const snd_pcm_sframes_t n = c.access == SND_PCM_ACCESS_MMAP_INTERLEAVED
                                        ? snd_pcm_mmap_writei(pcm_.get(), from, frames)
                                        : snd_pcm_writei(pcm_.get(), from, frames);
        EXPECT_EQ(n, static_cast<snd_pcm_sframes_t>(frames)) << snd_strerror(static_cast<int>(n));
        played.samples.insert(played.samples.end(), from, from + frames * kChannels);
        // Frames the hardware may have reached before they were written.
        snd_pcm_sframes_t delay = 0;
        EXPECT_EQ(snd_pcm_delay(pcm_.get(), &delay), 0);
        const long hardware = static_cast<long>(first + frames) - delay;
        late.resize(first + frames, false);
        for (long f = static_cast<long>(first); f < hardware && f < static_cast<long>(first + frames);
             ++f)
            late[static_cast<size_t>(f)] = true;
    };

    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    write_frames(ring);
    const int rounds = static_cast<int>(std::max<snd_pcm_uframes_t>(8, 4 * ring / c.write_frames));
    snd_pcm_sframes_t deepest = 0;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        write_frames(c.write_frames);
        // New gains first: the rewind and the write after it follow at once,
        // while the hardware is still behind the 64 frames left.
        now = changing_gains(round);
        ASSERT_NO_FATAL_FAILURE(set_gains(now));
        const snd_pcm_sframes_t rewindable = snd_pcm_rewindable(pcm_.get());
        ASSERT_GT(rewindable, 64);
        // The hardware may move between the two calls: the rewind then
        // reaches a little less far.
        const snd_pcm_sframes_t rewound = snd_pcm_rewind(pcm_.get(), rewindable - 64);
        ASSERT_GT(rewound, 0);
        deepest = std::max(deepest, rewound);
        played.samples.resize(played.samples.size() - rewound * kChannels);
        while (!played.gains.empty() && played.gains.back().first >= played.samples.size())
            played.gains.pop_back();
        late.resize(played.samples.size() / kChannels);
        // Back in small pieces, the first smallest: a piece reaches the
        // card once it is equalized whole.
        for (snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(rewound), piece = 32;
             left > 0 && !HasFailure(); piece = 512) {
            write_frames(std::min(piece, left));
            left -= std::min(piece, left);
        }
    }
    write_frames(2 * kPeriod);
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);
    const std::vector<int16_t> expected = equalized(played);

    const long start = find_start(recorded, expected, kLead);
    ASSERT_GE(start, 0) << "the first frames are not in the capture";
    // Frames the hardware reached before they were written are left out.
    const sample_differences d =
        count_differences(recorded, start, expected, 2 * kPeriod * kChannels,
                          [&](size_t i) { return late[i / kChannels]; });
    std::printf("%lu-frame writes, %s, %d rewinds of up to %ld frames: largest deviation %ld "
                "LSB, %zu of %zu samples differ, %zu left out as late\n",
                c.write_frames, snd_pcm_access_name(c.access), rounds, deepest, d.largest, d.wrong,
                d.compared, d.left_out);
    EXPECT_EQ(d.wrong, 0u);
    EXPECT_GT(d.compared, 3 * d.left_out) << "too little reached the card in time to compare";
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, CardFullBufferRewinds,
    testing::Values(full_buffer_case{1024, 8, SND_PCM_ACCESS_RW_INTERLEAVED},
                    full_buffer_case{1024, 8, SND_PCM_ACCESS_MMAP_INTERLEAVED},
                    full_buffer_case{16384, 32, SND_PCM_ACCESS_RW_INTERLEAVED},
                    full_buffer_case{16384, 32, SND_PCM_ACCESS_MMAP_INTERLEAVED},
                    // A sound server's habit: a 2 s ring refilled 16368
                    // frames at a time, rewinds of nearly all of it.
                    full_buffer_case{16368, 94, SND_PCM_ACCESS_MMAP_INTERLEAVED}));

// The ring written full in one transfer and played down until `free_frames`
// are free, a forward of `forward` periods, then twelve periods more. A
// forward skips frames the plugin never saw; it lands on the ring offset
// that a rewind of the ring less the forward would give. The memory goes on
// from the last frame written: what follows is the engine's output of the
// written frames as one run.
void CardStreamLife::play_across_a_forward(snd_pcm_uframes_t free_frames,
                                           snd_pcm_uframes_t forward, unsigned seed)
{
    const band_gain_array gains = {12, 0, 0, 0, 0, 6, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(set_gains(gains));
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    ASSERT_EQ(set_params(pcm_.get(), 8, kPeriod), 0);

    const size_t step = kPeriod * kChannels;
    const std::vector<int16_t> input = noise(20 * step, seed, 9000);

    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), input.data(), 8 * kPeriod),
              static_cast<snd_pcm_sframes_t>(8 * kPeriod));
    while (snd_pcm_avail(pcm_.get()) < static_cast<snd_pcm_sframes_t>(free_frames))
        usleep(500);
    ASSERT_EQ(snd_pcm_forward(pcm_.get(), forward * kPeriod),
              static_cast<snd_pcm_sframes_t>(forward * kPeriod));
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), &input[8 * step], 12 * kPeriod),
              static_cast<snd_pcm_sframes_t>(12 * kPeriod));
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);
    const std::vector<int16_t> expected = equalized(input, gains);
    const std::vector<int16_t> before(expected.begin(), expected.begin() + 8 * step);
    const std::vector<int16_t> after(expected.begin() + 8 * step, expected.end());

    const long start = find_start(recorded, before, kLead);
    const long resumed = find_start(recorded, after, kLead);
    ASSERT_GE(start, 0) << "the frames before the forward are not in the capture";
    // Where the continuation should stand, for the figure.
    long deviation = 0;
    const size_t at = static_cast<size_t>(start) + (8 + forward) * step;
    for (size_t i = 0; i + step < after.size() && at + i < recorded.size(); ++i)
        deviation = std::max(deviation, std::labs(recorded[at + i] - after[i]));
    std::printf("forward of %lu periods with %lu frames free: largest deviation %ld LSB\n",
                forward, free_frames, deviation);
    ASSERT_GE(resumed, 0) << "the frames after the forward are not the engine's continuation";
    EXPECT_EQ(resumed - start, static_cast<long>((8 + forward) * step));
    EXPECT_EQ(count_differences(recorded, start, before, 0).wrong, 0u);
    EXPECT_EQ(count_differences(recorded, resumed, after, step).wrong, 0u);
}

TEST_F(CardStreamLife, AForwardIsNotTakenForARewind)
{
    play_across_a_forward(6 * kPeriod, 5, 15);
}

// Played down to half a period: the write after the forward waits for a
// period of room, so by then the hardware has run a whole ring since the
// last transfer began, and the ring offset alone reads like a rewind of one
// period.
TEST_F(CardStreamLife, AForwardAfterAWholeRingIsNotTakenForARewind)
{
    play_across_a_forward(15 * kPeriod / 2, 7, 18);
}

// Six periods written, 3000 frames rewound and 1000 of other content written
// in their place, a forward over the 2000 frames after them (still in the
// ring as first written, and they play), then a full ring more. The forward
// frames play as they were first equalized; the memory after them follows
// them, so what comes next is the engine's output of all that played.
TEST_F(CardStreamLife, AForwardOverRewoundFramesFollowsWhatPlays)
{
    const band_gain_array gains = {12, 0, 0, 0, 0, 6, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(equalize_with(gains, 6 * kPeriod));
    const size_t step = kPeriod * kChannels;
    const std::vector<int16_t> first = noise(6 * step, 22, 9000);
    const std::vector<int16_t> other = noise(1000 * kChannels, 23, 9000);
    const std::vector<int16_t> last = noise(8 * step, 24, 9000);

    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), first.data(), 6 * kPeriod),
              static_cast<snd_pcm_sframes_t>(6 * kPeriod));
    ASSERT_EQ(snd_pcm_rewind(pcm_.get(), 3000), 3000);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), other.data(), 1000), 1000);
    ASSERT_EQ(snd_pcm_forward(pcm_.get(), 2000), 2000);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), last.data(), 8 * kPeriod),
              static_cast<snd_pcm_sframes_t>(8 * kPeriod));
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);

    // What played, in order: the first 3144 frames, the other 1000, the
    // 2000 forwarded over, the last ring.
    const size_t kept = (6 * kPeriod - 3000) * kChannels, over = 2000 * kChannels;
    std::vector<int16_t> played(first.begin(), first.begin() + kept);
    played.insert(played.end(), other.begin(), other.end());
    played.insert(played.end(), first.begin() + kept + other.size(),
                  first.begin() + kept + other.size() + over);
    played.insert(played.end(), last.begin(), last.end());
    std::vector<int16_t> expected = equalized(played, gains);
    // The forwarded frames as they were first equalized.
    const std::vector<int16_t> first_run = equalized(first, gains);
    const size_t over_from = kept + other.size();
    std::copy_n(first_run.begin() + over_from, over, expected.begin() + over_from);

    const long start = find_start(recorded, expected, kLead);
    ASSERT_GE(start, 0) << "the first frames are not in the capture";
    const sample_differences d = count_differences(recorded, start, expected, step);
    std::printf("forward over rewound frames: largest deviation %ld LSB, %zu of %zu samples "
                "differ\n",
                d.largest, d.wrong, d.compared);
    EXPECT_EQ(d.wrong, 0u);
}

struct overrun_case {
    const char *what;
    bool pause;          // before the forward
    bool release_before; // the pause released before the forward, not after the write
    snd_pcm_tstamp_type_t clock;
};

void PrintTo(const overrun_case &c, std::ostream *os) { *os << c.what; }

class CardOverrunForward : public CardStreamLife,
                           public testing::WithParamInterface<overrun_case> {};

// The ring written full, the hardware left to run 600 frames into its old
// content, a forward to a period past it, a short write, a full ring more.
// The frames the hardware passes over are not the client's: the memory goes
// on from the last frame written, so all that was written plays as one run.
TEST_P(CardOverrunForward, AForwardAcrossAWholeRingOverrunIsAForward)
{
    const overrun_case &c = GetParam();
    constexpr snd_pcm_uframes_t kRing = 8 * kPeriod;
    const band_gain_array gains = {12, 0, 0, 0, 0, 6, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(equalize_with(gains, kRing));
    ASSERT_EQ(stop_at_the_boundary(pcm_.get(), c.clock), 0);
    const size_t step = kPeriod * kChannels;
    const std::vector<int16_t> input = noise(20 * step, 25, 9000);

    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), input.data(), kRing),
              static_cast<snd_pcm_sframes_t>(kRing));
    snd_pcm_sframes_t avail = 0;
    while ((avail = snd_pcm_avail(pcm_.get())) < static_cast<snd_pcm_sframes_t>(kRing + 600))
        usleep(500);
    if (c.pause) {
        ASSERT_EQ(snd_pcm_pause(pcm_.get(), 1), 0);
    }
    if (c.pause && c.release_before) {
        ASSERT_EQ(snd_pcm_pause(pcm_.get(), 0), 0);
    }
    avail = snd_pcm_avail(pcm_.get());
    // A period past the hardware, so that the rig's slow engine writes the
    // frames before the hardware gets there.
    const snd_pcm_sframes_t forward =
        avail - static_cast<snd_pcm_sframes_t>(kRing) + static_cast<snd_pcm_sframes_t>(kPeriod);
    ASSERT_EQ(snd_pcm_forward(pcm_.get(), static_cast<snd_pcm_uframes_t>(forward)), forward);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), &input[8 * step], 4 * kPeriod),
              static_cast<snd_pcm_sframes_t>(4 * kPeriod));
    if (c.pause && !c.release_before) {
        ASSERT_EQ(snd_pcm_pause(pcm_.get(), 0), 0);
    }
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), &input[12 * step], 8 * kPeriod),
              static_cast<snd_pcm_sframes_t>(8 * kPeriod));
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);
    const std::vector<int16_t> expected = equalized(input, gains);
    const std::vector<int16_t> before(expected.begin(), expected.begin() + 8 * step);
    const std::vector<int16_t> after(expected.begin() + 8 * step, expected.end());

    const long start = find_start(recorded, before, kLead);
    ASSERT_GE(start, 0) << "the frames before the forward are not in the capture";
    const long resumed = find_start(recorded, after, kLead);
    long deviation = 0;
    if (resumed < 0) {
        // Where the continuation should stand, for the figure: after the
        // first ring, what the hardware overran and the period.
        const size_t at = static_cast<size_t>(start) + (8 * kPeriod + forward) * kChannels;
        for (size_t i = 0; i + step < after.size() && at + i < recorded.size(); ++i)
            deviation = std::max(deviation, std::labs(recorded[at + i] - after[i]));
    }
    std::printf("%s: forward of %ld frames, largest deviation %ld LSB\n", c.what, forward,
                resumed < 0 ? deviation : count_differences(recorded, resumed, after, step).largest);
    ASSERT_GE(resumed, 0) << "the frames after the forward are not the engine's continuation";
    EXPECT_EQ(count_differences(recorded, start, before, 0).wrong, 0u);
    EXPECT_EQ(count_differences(recorded, resumed, after, step).wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Overruns, CardOverrunForward,
    testing::Values(
        overrun_case{"paused across the forward", true, false, SND_PCM_TSTAMP_TYPE_MONOTONIC},
        overrun_case{"a pause released before the forward", true, true,
                     SND_PCM_TSTAMP_TYPE_MONOTONIC},
        overrun_case{"timestamps of the time of day", false, false,
                     SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY},
        overrun_case{"paused, timestamps of the time of day", true, false,
                     SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY},
        overrun_case{"running, monotonic timestamps", false, false,
                     SND_PCM_TSTAMP_TYPE_MONOTONIC}));

// The ring written full before the start, started half a second later and
// rewound at once: the clock ran all that time, the hardware hardly. The
// frames written again are the engine's continuation of those kept.
TEST_F(CardStreamLife, ARewindJustAfterALateStartIsARewind)
{
    const band_gain_array gains = {12, 0, 0, 0, 0, 6, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(set_gains(gains));
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    ASSERT_EQ(set_params(pcm_.get(), 8, 16 * kPeriod), 0);
    const size_t step = kPeriod * kChannels;
    const std::vector<int16_t> input = noise(16 * step, 19, 9000);

    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), input.data(), 8 * kPeriod),
              static_cast<snd_pcm_sframes_t>(8 * kPeriod));
    usleep(500000);
    ASSERT_EQ(snd_pcm_start(pcm_.get()), 0);
    const snd_pcm_sframes_t rewound = snd_pcm_rewind(pcm_.get(), 5 * kPeriod);
    ASSERT_GT(rewound, static_cast<snd_pcm_sframes_t>(4 * kPeriod));
    const size_t kept = 8 * step - static_cast<size_t>(rewound) * kChannels;
    std::vector<int16_t> played(input.begin(), input.begin() + kept);
    played.insert(played.end(), input.begin() + 8 * step, input.end());
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), &input[8 * step], 8 * kPeriod),
              static_cast<snd_pcm_sframes_t>(8 * kPeriod));
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);
    const std::vector<int16_t> expected = equalized(played, gains);

    const long start = find_start(recorded, expected, kLead);
    ASSERT_GE(start, 0) << "the first frames are not in the capture";
    const click_figures figures = clicks(recorded, start, expected, step);
    std::printf("rewind just after a late start: largest deviation %ld LSB\n",
                figures.largest_deviation);
    EXPECT_EQ(count_differences(recorded, start, expected, step).wrong, 0u);
}

// Frames of `recorded` from `at` on that equal `expected` from its start.
size_t matching_samples(const std::vector<int16_t> &recorded, size_t at,
                        const std::vector<int16_t> &expected)
{
    size_t n = 0;
    while (at + n < recorded.size() && n < expected.size() && recorded[at + n] == expected[n])
        ++n;
    return n;
}

enum class stop_kind { xrun, drop, pause_and_drop };

struct stop_case {
    const char *what;
    stop_kind kind;
    useconds_t played_us;       // between the write and the rewind
    snd_pcm_uframes_t rewind;   // frames asked for
    bool behind_plug = false;   // the slave a plug over the card
};

void PrintTo(const stop_case &c, std::ostream *os) { *os << c.what; }

class CardStopAfterRewind : public CardStreamLife,
                            public testing::WithParamInterface<stop_case> {};

// The ring written full, part of it rewound, then the stream stops before
// the next write: the hardware runs dry at the rewound pointer (an xrun,
// perhaps a little past it, over frames rewound away and still in the
// ring), or the client drops it (after a pause, or not). Prepared again, a
// full ring more. The frames the hardware never reached did not play: the
// new run is the engine's continuation of what did, however far that was.
TEST_P(CardStopAfterRewind, TheNextRunFollowsWhatPlayed)
{
    const stop_case &c = GetParam();
    constexpr snd_pcm_uframes_t kRing = 8 * kPeriod;
    if (c.behind_plug) {
        pcm_.reset();
        auto config = load_config(module_type_block() +
                                  "pcm.life {\n type corvalune\n slave.pcm { type plug slave.pcm "
                                  "{ type hw card Loopback device 0 subdevice " +
                                  std::to_string(kSubdevice) + " } }\n" +
                                  eleven_controls_block(kIndex) + "}\n");
        snd_pcm_t *pcm = nullptr;
        ASSERT_EQ(snd_pcm_open_lconf(&pcm, "life", SND_PCM_STREAM_PLAYBACK, 0, config.get()), 0);
        pcm_.reset(pcm);
    }
    const band_gain_array gains = {12, 0, 0, 0, 0, 6, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(equalize_with(gains, kRing));
    const size_t step = kPeriod * kChannels;
    const std::vector<int16_t> first = noise(8 * step, 26, 9000);
    const std::vector<int16_t> second = noise(8 * step, 27, 9000);

    LoopbackCapture capture(kSubdevice, kRate, kChannels);
    ASSERT_EQ(capture.error(), 0);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), first.data(), kRing),
              static_cast<snd_pcm_sframes_t>(kRing));
    usleep(c.played_us);
    ASSERT_GT(snd_pcm_rewind(pcm_.get(), c.rewind), 0);
    switch (c.kind) {
    case stop_kind::xrun:
        usleep(400000);
        ASSERT_EQ(snd_pcm_state(pcm_.get()), SND_PCM_STATE_XRUN);
        break;
    case stop_kind::pause_and_drop:
        ASSERT_EQ(snd_pcm_pause(pcm_.get(), 1), 0);
        [[fallthrough]];
    case stop_kind::drop:
        ASSERT_EQ(snd_pcm_drop(pcm_.get()), 0);
        break;
    }
    ASSERT_EQ(snd_pcm_prepare(pcm_.get()), 0);
    ASSERT_EQ(snd_pcm_writei(pcm_.get(), second.data(), kRing),
              static_cast<snd_pcm_sframes_t>(kRing));
    const std::vector<int16_t> recorded = finish(pcm_.get(), capture);

    // How far the first run played: as far as the capture holds its
    // output, up to the silence of the stop.
    const std::vector<int16_t> first_run = equalized(first, gains);
    const long start = find_start(recorded, first_run, kLead);
    ASSERT_GE(start, 0) << "the first frames are not in the capture";
    const size_t played = matching_samples(recorded, static_cast<size_t>(start), first_run) /
                          kChannels * kChannels;
    std::vector<int16_t> heard(first.begin(), first.begin() + static_cast<long>(played));
    heard.insert(heard.end(), second.begin(), second.end());
    const std::vector<int16_t> all = equalized(heard, gains);
    const std::vector<int16_t> expected(all.begin() + static_cast<long>(played), all.end());
    // The second run comes after the silence of the stop; where it does
    // not begin as expected, the first sound after that silence.
    long resumed = find_start(recorded, expected, kLead);
    if (resumed < 0) {
        size_t at = static_cast<size_t>(start) + played;
        while (at < recorded.size() && recorded[at] == 0)
            ++at;
        resumed = static_cast<long>(at - at % kChannels);
    }
    const sample_differences d = count_differences(recorded, resumed, expected, step);
    std::printf("%s: %zu frames played before the stop, the next run's largest deviation "
                "%ld LSB, %zu of %zu samples differ\n",
                c.what, played / kChannels, d.largest, d.wrong, d.compared);
    EXPECT_GT(d.compared, 6 * step);
    EXPECT_EQ(d.wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, CardStopAfterRewind,
    testing::Values(stop_case{"rewind, then an xrun", stop_kind::xrun, 0, 6144},
                    stop_case{"rewind, then a drop at once", stop_kind::drop, 20000, 5000},
                    stop_case{"rewind, pause, drop at once", stop_kind::pause_and_drop, 30000,
                              4000},
                    stop_case{"rewind, then an xrun, behind plug", stop_kind::xrun, 0, 6144,
                              true}));

// A capture PCM of type corvalune on the loopback's capture end of
// `subdevice`, with the switch and band 0 as controls of `index`; `extra`
// is more configuration text beside it.
opened_pcm open_loopback_capture(unsigned subdevice, unsigned index,
                                 const std::string &extra = "")
{
    const std::string tail = " index " + std::to_string(index) + " count 1 }\n";
    return open_corvalune("slave.pcm { type hw card Loopback device 1 subdevice " +
                              std::to_string(subdevice) + " }\ncontrols [\n { name \"" +
                              kEnabledName + "\"" + tail + " { name \"" +
                              band_control_names()[0] + "\"" + tail + "]\n",
                          SND_PCM_STREAM_CAPTURE, extra);
}

// The plain player on the loopback's playback end of `subdevice`, in
// periods of 1024 frames, starting once `start` frames are queued; null
// (with a failure) when it does not open.
PcmPtr open_feed(unsigned subdevice, snd_pcm_uframes_t start)
{
    snd_pcm_t *feed = nullptr;
    EXPECT_EQ(snd_pcm_open(&feed, ("hw:Loopback,0," + std::to_string(subdevice)).c_str(),
                           SND_PCM_STREAM_PLAYBACK, 0),
              0);
    PcmPtr pcm(feed);
    if (feed) {
        EXPECT_EQ(set_params(feed, 8, start), 0);
    }
    return pcm;
}

// A capture case on the rig's loopback: skipped outside the rig, the
// controls' client ready.
class CaptureOnTheLoopback : public testing::Test {
protected:
    void SetUp() override
    {
        if (snd_card_get_index("Loopback") < 0)
            GTEST_SKIP() << "no loopback card here: these tests run inside the ALSA rig";
        ASSERT_TRUE(controls_.ready());
    }

    // The capture PCM of open_loopback_capture, the switch of `index` on
    // and band 0 at +12 dB.
    void open_equalizing(unsigned subdevice, unsigned index, const std::string &extra = "")
    {
        opened_ = open_loopback_capture(subdevice, index, extra);
        ASSERT_EQ(opened_.err, 0);
        ASSERT_EQ(controls_.set_enabled(index, true), 0);
        ASSERT_EQ(controls_.set_band(index, 0, 12), 0);
    }

    LoopbackControls controls_;
    opened_pcm opened_;
};

class CardStreamLifeCapture : public CaptureOnTheLoopback {};

// Capture through the plugin, fed by a plain player on the loopback's
// other end: after a rewind the client reads the same equalized frames
// again, bit for bit, as it read them the first time.
TEST_F(CardStreamLifeCapture, RewoundFramesReadAgainAreTheSame)
{
    constexpr unsigned kIndex = 62, kFeed = 4;
    ASSERT_NO_FATAL_FAILURE(open_equalizing(kFeed, kIndex));
    snd_pcm_t *client = opened_.pcm.get();

    PcmPtr feed_pcm = open_feed(kFeed, kPeriod);
    snd_pcm_t *feed = feed_pcm.get();
    ASSERT_NE(feed, nullptr);
    // Stopped and joined however the test ends.
    std::jthread feeder([feed](std::stop_token stop) {
        for (unsigned seed = 0; !stop.stop_requested(); ++seed) {
            const std::vector<int16_t> block = noise(kPeriod * kChannels, seed, 9000);
            if (snd_pcm_writei(feed, block.data(), kPeriod) < 0)
                snd_pcm_prepare(feed);
        }
    });
    ASSERT_EQ(set_params(client, 8, 1), 0);
    ASSERT_EQ(snd_pcm_start(client), 0);

    size_t rewinds = 0, wrong = 0;
    std::vector<int16_t> first(2 * kPeriod * kChannels), again(first.size());
    for (snd_pcm_uframes_t n : {300ul, kPeriod, 2 * kPeriod - 1, 77ul}) {
        ASSERT_EQ(snd_pcm_readi(client, first.data(), 2 * kPeriod),
                  static_cast<snd_pcm_sframes_t>(2 * kPeriod));
        const snd_pcm_sframes_t rewound = snd_pcm_rewind(client, n);
        ASSERT_EQ(rewound, static_cast<snd_pcm_sframes_t>(n));
        ASSERT_EQ(snd_pcm_readi(client, again.data(), n), rewound);
        const size_t from = (2 * kPeriod - n) * kChannels;
        wrong += !std::equal(again.begin(), again.begin() + n * kChannels, first.begin() + from);
        ++rewinds;
    }
    feeder.request_stop();
    feeder.join();
    std::printf("capture: %zu rewinds, %zu read back different\n", rewinds, wrong);
    EXPECT_EQ(wrong, 0u);
}

struct capture_case {
    const char *what;
    snd_pcm_access_t access;
    bool plug_in_front; // libasound's plug between the client and the plugin
    double fill;        // of the ring, before each read
};

void PrintTo(const capture_case &c, std::ostream *os) { *os << c.what; }

class CardCaptureFill : public CaptureOnTheLoopback,
                        public testing::WithParamInterface<capture_case> {};

// A player on the loopback's other end plays silence, then noise, then
// silence; the client reads through the plugin (behind libasound's plug,
// which drives it through mmap, or directly) only once the ring is filled
// to the row's level. What it reads is the engine's output of what was
// played, as one run.
TEST_P(CardCaptureFill, ReadsAtAnyFillAreTheEngineOutputOfWhatWasPlayed)
{
    constexpr unsigned kIndex = 63, kFeed = 5;
    constexpr snd_pcm_uframes_t kRing = 16 * kPeriod;
    const capture_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        open_equalizing(kFeed, kIndex, "pcm.front { type plug slave.pcm under_test }\n"));
    PcmPtr front_pcm;
    snd_pcm_t *client = opened_.pcm.get();
    if (c.plug_in_front) {
        // The plug opens its own instance of the definition.
        opened_.pcm.reset();
        snd_pcm_t *front = nullptr;
        ASSERT_EQ(snd_pcm_open_lconf(&front, "front", SND_PCM_STREAM_CAPTURE, 0,
                                     opened_.config.get()),
                  0);
        front_pcm.reset(front);
        client = front;
    }
    const band_gain_array gains = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    const size_t step = kPeriod * kChannels;
    std::vector<int16_t> played(4 * step, 0);
    const std::vector<int16_t> sound = noise(60 * step, 21, 9000);
    played.insert(played.end(), sound.begin(), sound.end());
    played.resize(played.size() + 30 * step, 0);

    PcmPtr feed_pcm = open_feed(kFeed, 4 * kPeriod);
    snd_pcm_t *feed = feed_pcm.get();
    ASSERT_NE(feed, nullptr);
    ASSERT_EQ(set_params(client, kRing / kPeriod, 1, c.access), 0);
    ASSERT_EQ(snd_pcm_start(client), 0);
    std::jthread feeder([feed, &played] {
        for (size_t at = 0; at < played.size(); at += kPeriod * kChannels)
            if (snd_pcm_writei(feed, &played[at], kPeriod) < 0)
                snd_pcm_prepare(feed);
        snd_pcm_drain(feed);
    });

    std::vector<int16_t> read(played.size() + 8 * step);
    size_t got = 0;
    const auto sleep_us = static_cast<useconds_t>(c.fill * kRing * 1e6 / kRate);
    while (got + step <= read.size()) {
        // Nothing asks the plugin for frames while the client sleeps: the
        // one transfer after it moves all that came in.
        usleep(sleep_us);
        const snd_pcm_sframes_t avail = snd_pcm_avail(client);
        ASSERT_GE(avail, 0) << snd_strerror(static_cast<int>(avail));
        const auto frames = static_cast<snd_pcm_uframes_t>(
            std::min<size_t>(static_cast<size_t>(avail), (read.size() - got) / kChannels));
        if (frames == 0)
            continue;
        const snd_pcm_sframes_t n = c.access == SND_PCM_ACCESS_MMAP_INTERLEAVED
                                        ? snd_pcm_mmap_readi(client, &read[got], frames)
                                        : snd_pcm_readi(client, &read[got], frames);
        ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
        got += static_cast<size_t>(n) * kChannels;
    }
    feeder.join();
    read.resize(got);

    const std::vector<int16_t> expected = equalized(sound, gains);
    const long start = find_start(read, expected, kLead);
    ASSERT_GE(start, 0) << "the noise is not in what was read";
    const sample_differences d = count_differences(read, start, expected, step);
    std::printf("%s: largest deviation %ld LSB, %zu of %zu samples differ\n", c.what, d.largest,
                d.wrong, d.compared);
    EXPECT_EQ(d.wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Fills, CardCaptureFill,
    testing::Values(capture_case{"mmap, read at 55% fill", SND_PCM_ACCESS_MMAP_INTERLEAVED,
                                 false, 0.55},
                    capture_case{"plug in front, mmap, read at 55% fill",
                                 SND_PCM_ACCESS_MMAP_INTERLEAVED, true, 0.55},
                    capture_case{"plug in front, read/write, read at 50% fill",
                                 SND_PCM_ACCESS_RW_INTERLEAVED, true, 0.5},
                    capture_case{"read/write, read at 50% fill", SND_PCM_ACCESS_RW_INTERLEAVED,
                                 false, 0.5}));

// One step of a capture client: a read, a rewind or a forward of so many
// frames, a forward that leaves so many unread, a wait until the hardware
// has overwritten so many unread frames, a pause or its release.
enum class capture_step { read, rewind, forward, forward_leaving, overrun, pause, release };

struct capture_op {
    capture_step step;
    snd_pcm_uframes_t frames = 0;
};

struct capture_sequence {
    const char *what;
    std::vector<capture_op> ops;
};

void PrintTo(const capture_sequence &s, std::ostream *os) { *os << s.what; }

// A plain player on the loopback's playback end of `subdevice`: four
// periods of silence, `sound`, then silence until stopped (and joined
// however the test ends).
class SoundFeeder {
public:
    SoundFeeder(unsigned subdevice, const std::vector<int16_t> &sound)
        : pcm_(open_feed(subdevice, 4 * kPeriod))
    {
        snd_pcm_t *feed = pcm_.get();
        if (feed == nullptr)
            return;
        thread_ = std::jthread([feed, &sound](std::stop_token stop) {
            const std::vector<int16_t> silence(kPeriod * kChannels, 0);
            for (size_t at = 0; !stop.stop_requested(); at += kPeriod * kChannels) {
                const size_t from = at - std::min(at, 4 * silence.size());
                const int16_t *block =
                    at >= 4 * silence.size() && from < sound.size() ? &sound[from] : silence.data();
                const auto frames = static_cast<snd_pcm_uframes_t>(
                    block == silence.data() ? kPeriod
                                            : std::min(kPeriod * kChannels, sound.size() - from) /
                                                  kChannels);
                if (snd_pcm_writei(feed, block, frames) < 0)
                    snd_pcm_prepare(feed);
            }
        });
    }
    bool ready() const { return pcm_ != nullptr; }

private:
    PcmPtr pcm_;
    std::jthread thread_; // stopped and joined before the player closes
};

// The first frame of `reference`, from frame `from` on, at which the
// `kLead` samples of `read` from its frame `at` on stand, each within
// `tolerance`; -1 where they stand nowhere.
long find_near(const std::vector<int16_t> &reference, size_t from,
               const std::vector<int16_t> &read, size_t at, int tolerance)
{
    if ((at * kChannels + kLead) > read.size())
        return -1;
    const auto close = [tolerance](int16_t a, int16_t b) { return std::abs(a - b) <= tolerance; };
    for (size_t frame = from; (frame * kChannels + kLead) <= reference.size(); ++frame)
        if (std::equal(read.begin() + at * kChannels, read.begin() + at * kChannels + kLead,
                       reference.begin() + frame * kChannels, close))
            return static_cast<long>(frame);
    return -1;
}

class CardCaptureForward : public CaptureOnTheLoopback,
                           public testing::WithParamInterface<capture_sequence> {};

// The client reads through the plugin, fed with known noise; it rewinds,
// forwards and pauses as the row says, the stop threshold at the boundary.
// The memory runs over every position the client has read, in order, and
// over nothing else: frames read before a rewind and forwarded over are
// part of it, frames the hardware overwrote before a forward across them
// are not. Each frame read, at whatever point, is the engine's output at
// its position in that run. Across a pause, the loopback drops what is
// played meanwhile: after the release, the noise goes on from a later
// frame, found where the transient of the skipped frames has died away.
TEST_P(CardCaptureForward, WhatIsReadIsTheEngineOutputOfAllReadInOrder)
{
    constexpr unsigned kIndex = 64, kFeed = 7;
    constexpr snd_pcm_uframes_t kRing = 8 * kPeriod;
    const capture_sequence &s = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_equalizing(kFeed, kIndex));
    snd_pcm_t *client = opened_.pcm.get();
    const band_gain_array gains = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(set_params(client, kRing / kPeriod, 1), 0);
    ASSERT_EQ(stop_at_the_boundary(client), 0);

    const std::vector<int16_t> sound = noise(56 * kPeriod * kChannels, 26, 9000);
    ASSERT_EQ(snd_pcm_start(client), 0);
    const SoundFeeder feeder(kFeed, sound);
    ASSERT_TRUE(feeder.ready());

    std::vector<int16_t> got;       // as read, in order
    std::vector<int64_t> positions; // of each frame read
    int64_t position = 0, paused_at = -1;
    size_t first_run = 0; // frames read before the first move
    const auto read = [&](snd_pcm_uframes_t frames) {
        std::vector<int16_t> block(frames * kChannels);
        const snd_pcm_sframes_t n = snd_pcm_readi(client, block.data(), frames);
        EXPECT_EQ(n, static_cast<snd_pcm_sframes_t>(frames)) << snd_strerror(static_cast<int>(n));
        got.insert(got.end(), block.begin(), block.end());
        for (snd_pcm_uframes_t f = 0; f < frames; ++f)
            positions.push_back(position++);
        return std::any_of(block.begin(), block.end(), [](int16_t x) { return x != 0; });
    };
    // Up to the first period in which the noise has begun.
    for (int k = 0; k < 100 && !read(kPeriod); ++k) {
    }
    const auto avail = [&] {
        const snd_pcm_sframes_t frames = snd_pcm_avail(client);
        EXPECT_GE(frames, 0) << snd_strerror(static_cast<int>(frames));
        return frames;
    };
    for (const capture_op &o : s.ops) {
        if (o.step != capture_step::read && first_run == 0)
            first_run = positions.size();
        const auto frames = static_cast<snd_pcm_sframes_t>(o.frames);
        switch (o.step) {
        case capture_step::read:
            read(o.frames);
            break;
        case capture_step::rewind:
            ASSERT_EQ(snd_pcm_rewind(client, o.frames), frames);
            position -= frames;
            break;
        case capture_step::forward:
            ASSERT_EQ(snd_pcm_forward(client, o.frames), frames);
            position += frames;
            break;
        case capture_step::forward_leaving: {
            const snd_pcm_sframes_t over = avail() - frames;
            ASSERT_GT(over, 0);
            ASSERT_EQ(snd_pcm_forward(client, static_cast<snd_pcm_uframes_t>(over)), over);
            position += over;
            break;
        }
        case capture_step::overrun:
            for (int k = 0; k < 10000 && avail() <= static_cast<snd_pcm_sframes_t>(kRing) + frames;
                 ++k)
                usleep(500);
            ASSERT_GT(avail(), static_cast<snd_pcm_sframes_t>(kRing) + frames);
            break;
        case capture_step::pause:
            ASSERT_EQ(snd_pcm_pause(client, 1), 0);
            paused_at = position + avail();
            break;
        case capture_step::release:
            ASSERT_EQ(snd_pcm_pause(client, 0), 0);
            break;
        }
        ASSERT_FALSE(HasFailure()) << "at step " << &o - s.ops.data();
    }

    // Where the noise begins, by position: found in the reads before the
    // first move, which stand in position order. After a pause the noise
    // goes on from a later frame: found 2048 frames past the pause, where
    // the noise's output run straight agrees with what was read but for
    // the dying transient of the frames skipped.
    const std::vector<int16_t> reference = equalized(sound, gains);
    const std::vector<int16_t> first_reads(got.begin(), got.begin() + first_run * kChannels);
    const long start = find_start(first_reads, reference, kLead, kChannels);
    ASSERT_GE(start, 0) << "the noise is not in the first reads";
    // A position less the frame of `sound` it holds, before a pause and
    // after its release.
    const int64_t before = start / static_cast<long>(kChannels);
    int64_t after = before;
    if (paused_at >= 0) {
        const int64_t probe = paused_at + 2048;
        const auto it = std::find(positions.begin(), positions.end(), probe);
        ASSERT_NE(it, positions.end()) << "too little read after the release";
        const long frame = find_near(reference, static_cast<size_t>(paused_at - before), got,
                                     static_cast<size_t>(it - positions.begin()), 16);
        ASSERT_GE(frame, 0) << "the noise after the release is not in what was read";
        after = probe - frame;
    }
    const auto shift = [&](int64_t p) { return paused_at >= 0 && p >= paused_at ? after : before; };

    std::vector<int64_t> history = positions;
    std::sort(history.begin(), history.end());
    history.erase(std::unique(history.begin(), history.end()), history.end());
    ASSERT_LT(history.back() - shift(history.back()),
              static_cast<int64_t>(sound.size() / kChannels))
        << "the noise ran out before the reads";
    // The source of each position: silence around the noise.
    std::vector<int16_t> run;
    for (int64_t p : history)
        for (unsigned c = 0; c < kChannels; ++c) {
            const int64_t frame = p - shift(p);
            run.push_back(frame >= 0 ? sound[static_cast<size_t>(frame) * kChannels + c] : 0);
        }
    const std::vector<int16_t> output = equalized(run, gains);
    std::vector<int16_t> expected;
    for (int64_t p : positions) {
        const size_t k = static_cast<size_t>(
            std::lower_bound(history.begin(), history.end(), p) - history.begin());
        expected.insert(expected.end(), output.begin() + k * kChannels,
                        output.begin() + (k + 1) * kChannels);
    }
    const sample_differences d = count_differences(got, 0, expected, 0);
    std::printf("%s: %zu frames read, %zu positions run, %ld frames dropped across the pause: "
                "largest deviation %ld LSB, %zu of %zu samples differ\n",
                s.what, positions.size(), history.size(), static_cast<long>(before - after),
                d.largest, d.wrong, d.compared);
    EXPECT_EQ(d.wrong, 0u);
}

capture_op read_of(snd_pcm_uframes_t n) { return {capture_step::read, n}; }

INSTANTIATE_TEST_SUITE_P(
    Moves, CardCaptureForward,
    testing::Values(
        capture_sequence{"a forward over frames read before a rewind",
                         {read_of(6144), {capture_step::rewind, 3000}, read_of(1000),
                          {capture_step::forward, 2000}, read_of(6000)}},
        // The hardware 3000 frames into what the client has not read, more
        // than it can have been ahead at the last read; the forward goes to
        // 64 frames past the oldest frame the ring holds.
        capture_sequence{"a forward across a whole-ring overrun, paused",
                         {read_of(8192), {capture_step::overrun, 3000}, {capture_step::pause},
                          {capture_step::forward_leaving, 8192 - 64}, read_of(4096),
                          {capture_step::release}, read_of(8192)}},
        // Running, the forward leaves half a ring: the rig's slow engine
        // reads it before the hardware comes round.
        capture_sequence{"a forward across a whole-ring overrun after a pause released",
                         {read_of(8192), {capture_step::overrun, 3000}, {capture_step::pause},
                          {capture_step::release}, {capture_step::forward_leaving, 4096},
                          read_of(4096), read_of(8192)}}));

// Capture through the plugin, fed with noise that ends in silence: the
// client reads into the noise, gives its last 3000 frames back with a
// rewind and sleeps until the ring overruns; prepared again, it reads the
// silence after. The frames given back were never taken: what it reads
// next is the engine's continuation of what it kept, over silence the
// ringing of that memory alone.
TEST_F(CardStreamLifeCapture, AnOverrunAfterARewindGoesOnFromWhatWasKept)
{
    constexpr unsigned kIndex = 65, kFeed = 6;
    constexpr snd_pcm_uframes_t kGivenBack = 3000, kAfter = 4 * kPeriod;
    ASSERT_NO_FATAL_FAILURE(open_equalizing(kFeed, kIndex));
    snd_pcm_t *client = opened_.pcm.get();
    const band_gain_array gains = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const size_t step = kPeriod * kChannels;
    const std::vector<int16_t> sound = noise(16 * step, 28, 9000);
    const std::vector<int16_t> sound_run = equalized(sound, gains);

    ASSERT_EQ(set_params(client, 8, 1), 0);
    ASSERT_EQ(snd_pcm_start(client), 0);
    const SoundFeeder feeder(kFeed, sound);
    ASSERT_TRUE(feeder.ready());

    // Reads a period at a time until 6144 frames of the noise are in.
    std::vector<int16_t> read;
    long start = -1;
    for (int k = 0; k < 64 && (start < 0 || read.size() < static_cast<size_t>(start) + 6 * step);
         ++k) {
        std::vector<int16_t> block(step);
        ASSERT_EQ(snd_pcm_readi(client, block.data(), kPeriod),
                  static_cast<snd_pcm_sframes_t>(kPeriod));
        read.insert(read.end(), block.begin(), block.end());
        start = find_start(read, sound_run, kLead);
    }
    ASSERT_GE(start, 0) << "the noise is not in what was read";
    ASSERT_EQ(snd_pcm_rewind(client, kGivenBack), static_cast<snd_pcm_sframes_t>(kGivenBack));
    usleep(400000);
    ASSERT_EQ(snd_pcm_state(client), SND_PCM_STATE_XRUN);
    ASSERT_EQ(snd_pcm_prepare(client), 0);
    ASSERT_EQ(snd_pcm_start(client), 0);
    std::vector<int16_t> after(kAfter * kChannels);
    ASSERT_EQ(snd_pcm_readi(client, after.data(), kAfter), static_cast<snd_pcm_sframes_t>(kAfter));

    // The noise kept, then silence.
    const size_t kept = read.size() - kGivenBack * kChannels - static_cast<size_t>(start);
    std::vector<int16_t> taken(sound.begin(), sound.begin() + static_cast<long>(kept));
    taken.resize(taken.size() + after.size(), 0);
    const std::vector<int16_t> all = equalized(taken, gains);
    const std::vector<int16_t> expected(all.begin() + static_cast<long>(kept), all.end());
    ASSERT_NE(std::count(expected.begin(), expected.end(), 0),
              static_cast<long>(expected.size()))
        << "the memory should ring on";
    const sample_differences d = count_differences(after, 0, expected, 0);
    std::printf("capture overrun after a rewind: %zu frames kept, the next run's largest "
                "deviation %ld LSB, %zu of %zu samples differ\n",
                kept / kChannels, d.largest, d.wrong, d.compared);
    EXPECT_EQ(count_differences(read, start, sound_run, 0, [&](size_t i) {
                  return i >= kept;
              }).wrong,
              0u);
    EXPECT_EQ(d.wrong, 0u);
}

// More channels in separate areas than a frame of any fixed 16 KiB block
// holds: still equalized, channel by channel, into a file slave.
TEST(CardStreamLifeWide, NonInterleavedStreamOfAnyWidthIsEqualized)
{
    constexpr unsigned kWide = 4100, kIndex = 61;
    constexpr snd_pcm_uframes_t kFrames = 64;
    if (snd_card_get_index("Loopback") < 0)
        GTEST_SKIP() << "no loopback card here: these tests run inside the ALSA rig";
    LoopbackControls controls;
    ASSERT_TRUE(controls.ready());
    const std::string path = testing::TempDir() + "corvalune_wide_" + std::to_string(getpid());
    const std::string tail = "\" card Loopback index " + std::to_string(kIndex) + " count 1 }\n";
    auto opened = open_corvalune("slave.pcm { type file slave.pcm { type null } file \"" + path +
                                 "\" format \"raw\" }\ncontrols [\n { name \"" + kEnabledName +
                                 tail + " { name \"" + band_control_names()[5] + tail + "]\n");
    ASSERT_EQ(opened.err, 0);
    ASSERT_EQ(controls.set_enabled(kIndex, true), 0);
    ASSERT_EQ(controls.set_band(kIndex, 5, 9), 0);
    ASSERT_EQ(set_hw_params(opened.pcm.get(), SND_PCM_FORMAT_S32_LE, kRate, kWide,
                            SND_PCM_ACCESS_RW_NONINTERLEAVED, kFrames),
              0);

    std::mt19937 random(13);
    std::uniform_int_distribution<int32_t> level(-1 << 28, 1 << 28);
    std::vector<std::vector<int32_t>> channels(kWide, std::vector<int32_t>(kFrames));
    std::vector<int32_t> interleaved(kWide * kFrames);
    std::vector<void *> bufs;
    for (unsigned c = 0; c < kWide; ++c) {
        for (snd_pcm_uframes_t f = 0; f < kFrames; ++f)
            interleaved[f * kWide + c] = channels[c][f] = level(random);
        bufs.push_back(channels[c].data());
    }
    ASSERT_EQ(snd_pcm_writen(opened.pcm.get(), bufs.data(), kFrames),
              static_cast<snd_pcm_sframes_t>(kFrames));
    opened.pcm.reset();

    band_gain_array gains{};
    gains[5] = 9;
    std::vector<int32_t> expected(interleaved.size());
    EngineReplay(SND_PCM_FORMAT_S32_LE, kWide, kRate)
        .block(gains, true, interleaved.data(), expected.data(), kFrames);

    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
    std::remove(path.c_str());
    ASSERT_EQ(file.size(), expected.size() * sizeof(int32_t));
    EXPECT_EQ(std::memcmp(file.data(), expected.data(), file.size()), 0);
    EXPECT_NE(std::memcmp(file.data(), interleaved.data(), file.size()), 0);
}

} // namespace
