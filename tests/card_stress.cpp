// Stress on the real card (the rig's loopback): playback through the plugin
// while amixer, another process, changes every band and the switch 50 times
// a second; elements removed while a stream runs; eight players at once over
// the loopback's subdevices with one set of controls.
//
// CORVALUNE_STRESS_SECONDS sets the length of the mixer run (default 20 s;
// scripts/stress runs it for ten minutes). Each run prints its figures:
// periods, control changes, failures.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

#include "plugin_control.h"
#include "support/band_names.h"
#include "support/engine_replay.h"
#include "support/loopback_capture.h"
#include "support/loopback_recording.h"
#include "support/pcm_config.h"
#include "support/process.h"
#include "support/rig_controls.h"
#include "support/syslog_capture.h"

using namespace corvalune_test;

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
// 20 ms: one control change per period is 50 a second.
constexpr snd_pcm_uframes_t kPeriod = 960;
constexpr snd_pcm_uframes_t kBufferPeriods = 8;

double stress_seconds()
{
    const char *text = std::getenv("CORVALUNE_STRESS_SECONDS");
    return text != nullptr ? std::atof(text) : 20.0;
}

std::string pcm_config(const std::string &name, unsigned subdevice, unsigned index)
{
    return "pcm." + name + " {\n type corvalune\n" + loopback_playback_body(subdevice, index) +
           "}\n";
}

// Hardware and software parameters for real-time playback or capture:
// S16_LE, periods of exactly `period` frames (the replay runs the engine a
// period at a time), and the stream starts once the buffer is half full.
int setup(snd_pcm_t *pcm, unsigned rate, unsigned channels, snd_pcm_uframes_t period,
          snd_pcm_uframes_t periods)
{
    int err = set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, rate, channels,
                            SND_PCM_ACCESS_RW_INTERLEAVED, period, periods);
    snd_pcm_uframes_t buffer = 0, granted = 0;
    if (err >= 0)
        err = snd_pcm_get_params(pcm, &buffer, &granted);
    if (err >= 0 && granted != period)
        err = -EINVAL;
    if (err >= 0)
        err = set_start_threshold(pcm, buffer / 2);
    return err;
}

// A noise-like test signal that never rests at zero, different per seed.
std::vector<int16_t> test_signal(size_t samples, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(-12000, 12000);
    std::vector<int16_t> signal(samples);
    double phase = 0;
    for (size_t i = 0; i < samples; ++i) {
        phase += 0.013 * (1 + seed % 7);
        signal[i] = static_cast<int16_t>(8000 * std::sin(phase) + level(random) / 2 + 1);
    }
    return signal;
}

// The schedule of the mixer run: new gains for every band at every period,
// the switch off now and then.
struct mixer_schedule {
    std::vector<bool> enabled;
    std::vector<band_gain_array> gains;
};

mixer_schedule random_schedule(size_t periods)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gain(kGainMin, kGainMax);
    mixer_schedule schedule{std::vector<bool>(periods), std::vector<band_gain_array>(periods)};
    for (size_t k = 0; k < periods; ++k) {
        schedule.enabled[k] = random() % 5 != 0;
        for (int32_t &g : schedule.gains[k])
            g = gain(random);
    }
    return schedule;
}

// What became of the periods written: played, refused, or lost to an xrun
// (the stream then prepared again).
struct period_counts {
    long done = 0, failures = 0, xruns = 0;
};

void write_period(snd_pcm_t *pcm, const int16_t *samples, snd_pcm_uframes_t period,
                  period_counts &counts)
{
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples, period);
    if (n == -EPIPE) {
        ++counts.xruns;
        snd_pcm_prepare(pcm);
    } else if (n != static_cast<snd_pcm_sframes_t>(period)) {
        ++counts.failures;
    } else {
        ++counts.done;
    }
}

// Where the replay's first period starts in the recording (-1 when it is
// not there), and how the samples from there compare; without a start,
// every sample of the replay counts as wrong.
struct replay_match {
    long start = -1;
    sample_differences d;
};

replay_match match_replay(const std::vector<int16_t> &recorded,
                          const std::vector<int16_t> &expected, size_t step, size_t margin)
{
    replay_match m;
    m.start = find_start(recorded, expected, step);
    if (m.start >= 0)
        m.d = count_differences(recorded, m.start, expected, margin);
    else
        m.d.wrong = expected.size();
    return m;
}

// Takes the captured lines, counting apart the notes of a prepare of a
// stream set up already; the other lines go to said.
long take_prepare_notes(SyslogCapture &capture, std::vector<SyslogMessage> &said)
{
    long prepared_again = 0;
    for (SyslogMessage &m : capture.take()) {
        if (m == syslog_line(LOG_DEBUG, "Already initialized alsa plugin " PLUGIN_CONTROL_LONG_NAME))
            ++prepared_again;
        else
            said.push_back(std::move(m));
    }
    return prepared_again;
}

// The lines of controls that cannot be read, one for each control.
std::vector<SyslogMessage> unreadable_control_lines()
{
    std::vector<SyslogMessage> once;
    once.push_back(syslog_line(LOG_ERR, "Unable to read control handle Corvalune Enabled: "
                                        "No such file or directory"));
    for (unsigned b = 0; b < kBands; ++b)
        once.push_back(syslog_line(LOG_ERR, "Unable to read control handle " +
                                                corvalune_test::band_control_name(b) +
                                                ": No such file or directory"));
    return once;
}

class CardStress : public testing::Test {
protected:
    void SetUp() override
    {
        if (snd_card_get_index("Loopback") < 0)
            GTEST_SKIP() << "no loopback card here: these tests run inside the ALSA rig";
        ASSERT_TRUE(controls_.ready());
    }

    // A corvalune PCM of its own over playback subdevice `subdevice`.
    PcmPtr open_player(unsigned subdevice, unsigned index, int *err)
    {
        auto config = load_config(module_type_block() + pcm_config("player", subdevice, index));
        snd_pcm_t *pcm = nullptr;
        *err = snd_pcm_open_lconf(&pcm, "player", SND_PCM_STREAM_PLAYBACK, 0, config.get());
        return PcmPtr(*err == 0 ? pcm : nullptr);
    }

    // Whether the card holds the switch and the gains of index, waiting
    // up to 2 s for them.
    bool card_holds(unsigned index, bool enabled, const band_gain_array &gains)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            bool on = !enabled;
            bool all = controls_.enabled(index, &on) && on == enabled;
            for (unsigned b = 0; all && b < kBands; ++b) {
                long g = 0;
                all = controls_.band(index, b, &g) && g == gains[b];
            }
            if (all)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Writes count periods of input, counting those played and those
    // refused. libasound turns a transfer that fails into -EPIPE for the
    // writer, and the stream goes on running: the next period is tried as it
    // is. A stream that ran dry (state XRUN) is prepared again and the
    // period tried once more.
    void play(snd_pcm_t *pcm, const std::vector<int16_t> &input, int count, long *ok,
              long *refused)
    {
        for (int i = 0; i < count; ++i) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, input.data(), kPeriod);
            if (n == static_cast<snd_pcm_sframes_t>(kPeriod)) {
                ++*ok;
            } else if (n == -EPIPE && snd_pcm_state(pcm) == SND_PCM_STATE_XRUN &&
                       restarts_ < 100) {
                ++restarts_;
                ASSERT_EQ(snd_pcm_prepare(pcm), 0);
                --i;
            } else if (n == -EPIPE) {
                ++*refused;
            } else {
                ADD_FAILURE() << "period " << i << ": " << n;
            }
        }
    }

    // Periods that must all play, with nothing logged as an error.
    void play_all(snd_pcm_t *pcm, const std::vector<int16_t> &input, int periods, long *ok,
                  long *refused, SyslogCapture &capture)
    {
        play(pcm, input, periods, ok, refused);
        EXPECT_EQ(*ok, periods);
        EXPECT_EQ(*refused, 0);
        for (const SyslogMessage &m : capture.take())
            EXPECT_NE(m.priority, LOG_ERR) << m.text;
    }

    LoopbackControls controls_;
    long restarts_ = 0; // of a stream that ran dry, in play
};

std::string amixer_cset(const char *name, unsigned index, const std::string &value)
{
    return "cset iface=MIXER,name='" + std::string(name) + "',index=" + std::to_string(index) +
           " " + value + "\n";
}

// amixer's commands that set the switch and every band of index.
std::string amixer_commands(unsigned index, bool enabled, const band_gain_array &gains)
{
    std::string commands = amixer_cset(kEnabledName, index, enabled ? "on" : "off");
    for (unsigned b = 0; b < kBands; ++b)
        commands += amixer_cset(band_control_names()[b].c_str(), index, std::to_string(gains[b]));
    return commands;
}

TEST_F(CardStress, MixerChangesFiftyTimesASecondMatchTheReplay)
{
    constexpr unsigned kIndex = 50, kSubdevice = 2;
    int err = 0;
    PcmPtr pcm = open_player(kSubdevice, kIndex, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(setup(pcm.get(), kRate, kChannels, kPeriod, kBufferPeriods), 0);

    const size_t periods = static_cast<size_t>(stress_seconds() * kRate / kPeriod);
    const size_t step = kPeriod * kChannels;
    const std::vector<int16_t> input = test_signal(periods * step, 1);
    const mixer_schedule schedule = random_schedule(periods);

    // amixer reads its commands from a pipe, as a mixer front end would
    // drive it; each period's values are on the card before the period is
    // written, so the plugin reads them at that period.
    FILE *amixer = popen("amixer -q -s -c Loopback", "w");
    ASSERT_NE(amixer, nullptr);
    LoopbackCapture recorder(kSubdevice, kRate, kChannels);
    ASSERT_EQ(recorder.error(), 0);

    long changes = 0, late = 0;
    period_counts counts;
    const auto started = std::chrono::steady_clock::now();
    for (size_t k = 0; k < periods; ++k) {
        fputs(amixer_commands(kIndex, schedule.enabled[k], schedule.gains[k]).c_str(), amixer);
        fflush(amixer);
        changes += 11;
        if (!card_holds(kIndex, schedule.enabled[k], schedule.gains[k]))
            ++late;
        write_period(pcm.get(), &input[k * step], kPeriod, counts);
    }
    snd_pcm_drain(pcm.get());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    pclose(amixer);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<int16_t> &recorded = recorder.finish();

    const std::vector<int16_t> expected =
        EngineReplay(SND_PCM_FORMAT_S16_LE, kChannels, kRate)
            .periods(input, kPeriod, schedule.enabled, schedule.gains);
    const replay_match m = match_replay(recorded, expected, step, kRate / 2 * kChannels);
    const long start = m.start, failures = counts.failures, xruns = counts.xruns;
    const size_t compared = m.d.compared, wrong = m.d.wrong;
    std::cout << "corvalune: mixer stress: " << periods << " periods in " << seconds << " s, "
              << changes << " control changes (" << changes / seconds << " a second), "
              << failures << " failed periods, " << xruns << " xruns, " << late
              << " changes not seen in time, " << recorder.overruns() << " capture overruns, "
              << compared << " samples compared, " << wrong << " differ from the replay\n";
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(xruns, 0);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(recorder.overruns(), 0);
    ASSERT_GE(start, 0) << "the recording does not hold the replay's first period";
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(compared, expected.size() / 2);
}

TEST_F(CardStress, RemovedElementsKeepTheirLastValuesAndThePeriodsPlayOn)
{
    constexpr unsigned kIndex = 51, kSubdevice = 3;
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    int err = 0;
    PcmPtr pcm = open_player(kSubdevice, kIndex, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(setup(pcm.get(), kRate, kChannels, kPeriod, kBufferPeriods), 0);
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    const std::vector<int16_t> input = test_signal(kPeriod * kChannels, 2);
    const unsigned elements = controls_.element_count();

    long ok = 0, refused = 0;
    play_all(pcm.get(), input, 20, &ok, &refused, capture);

    ASSERT_EQ(controls_.remove_all(kIndex), 0);
    EXPECT_EQ(controls_.element_count(), elements - 11);
    long ok_gone = 0, refused_gone = 0;
    const long restarts_before = restarts_;
    play(pcm.get(), input, 25, &ok_gone, &refused_gone);
    // The controls keep the values they last gave and the periods play on.
    EXPECT_EQ(ok_gone, 25);
    EXPECT_EQ(refused_gone, 0);
    // Each control says once that it cannot be read, not once a period.
    // A stream that ran dry meanwhile was prepared again, and each of those
    // prepares adds its own note.
    std::vector<SyslogMessage> said;
    const long prepared_again = take_prepare_notes(capture, said);
    EXPECT_EQ(prepared_again, restarts_ - restarts_before);
    EXPECT_EQ(said, unreadable_control_lines());

    // Another open of the same definition creates the elements again.
    {
        int again = 0;
        PcmPtr other = open_player(kSubdevice + 1, kIndex, &again);
        ASSERT_EQ(again, 0);
    }
    EXPECT_EQ(controls_.element_count(), elements);
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    long ok_back = 0, refused_back = 0;
    play_all(pcm.get(), input, 20, &ok_back, &refused_back, capture);
    std::cout << "corvalune: removed elements: " << ok << " periods before, " << refused_gone
              << " of " << refused_gone + ok_gone << " refused while removed (" << said.size()
              << " log lines), " << ok_back << " of " << ok_back + refused_back
              << " played after they were back; " << restarts_
              << " restarts of a stream that ran dry\n";
}

// Elements removed while the stream plays: what comes out of the card goes
// on equalized with the gains and the switch last read, sample for sample
// as the engine makes it with those values throughout. A timed comparison:
// it stays out of the sanitizer build's run, where the stream cannot keep
// up in the emulated guest.
TEST_F(CardStress, PlayingStreamStaysEqualizedWhenElementsAreRemoved)
{
    constexpr unsigned kIndex = 53, kSubdevice = 3;
    constexpr size_t kBefore = 25, kAfter = 50;
    int err = 0;
    PcmPtr pcm = open_player(kSubdevice, kIndex, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(setup(pcm.get(), kRate, kChannels, kPeriod, kBufferPeriods), 0);
    const band_gain_array gains = {9, -6, 3, 0, -12, 5, 0, -3, 8, -9};
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    for (unsigned b = 0; b < kBands; ++b)
        ASSERT_EQ(controls_.set_band(kIndex, b, gains[b]), 0);

    const size_t periods = kBefore + kAfter, step = kPeriod * kChannels;
    const std::vector<int16_t> input = test_signal(periods * step, 3);
    LoopbackCapture recorder(kSubdevice, kRate, kChannels);
    ASSERT_EQ(recorder.error(), 0);
    long failures = 0;
    for (size_t k = 0; k < periods; ++k) {
        if (k == kBefore) {
            ASSERT_EQ(controls_.remove_all(kIndex), 0);
        }
        if (snd_pcm_writei(pcm.get(), &input[k * step], kPeriod) !=
            static_cast<snd_pcm_sframes_t>(kPeriod))
            ++failures;
    }
    snd_pcm_drain(pcm.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<int16_t> &recorded = recorder.finish();

    const std::vector<int16_t> expected =
        EngineReplay(SND_PCM_FORMAT_S16_LE, kChannels, kRate)
            .periods(input, kPeriod, std::vector<bool>(periods, true),
                     std::vector<band_gain_array>(periods, gains));
    const long start = find_start(recorded, expected, step);
    ASSERT_GE(start, 0) << "the recording does not hold the first period as equalized";
    const sample_differences d = count_differences(recorded, start, expected, kRate / 10 * kChannels);
    std::cout << "corvalune: elements removed while playing: " << failures << " of " << periods
              << " periods failed, " << d.compared << " samples compared, " << d.wrong
              << " differ from the equalized replay\n";
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(d.wrong, 0u);
    // Past the removal: at least the periods written after it were heard.
    EXPECT_GT(d.compared, (kBefore + kAfter / 2) * step);
}

// Plays periods of input through pcm, a period at a time, then drains it.
period_counts play_through(snd_pcm_t *pcm, const std::vector<int16_t> &input, size_t periods,
                           snd_pcm_uframes_t period, unsigned channels)
{
    period_counts counts;
    for (size_t k = 0; k < periods; ++k)
        write_period(pcm, &input[k * period * channels], period, counts);
    snd_pcm_drain(pcm);
    return counts;
}

TEST_F(CardStress, EightPlayersShareOneSetOfControls)
{
    constexpr unsigned kIndex = 52, kPlayers = 8, kPlayerRate = 16000, kPlayerChannels = 1;
    constexpr snd_pcm_uframes_t kPlayerPeriod = 320;
    const double seconds = std::max(5.0, stress_seconds() / 2);
    const size_t periods = static_cast<size_t>(seconds * kPlayerRate / kPlayerPeriod);

    // The first open creates the controls; the gains are set before anyone
    // plays, so that every recording has one known schedule.
    int err = 0;
    { PcmPtr first = open_player(0, kIndex, &err); }
    ASSERT_EQ(err, 0);
    const unsigned elements = controls_.element_count();
    const band_gain_array gains = {6, -3, 0, 4, -12, 2, 0, -6, 3, -1};
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    for (unsigned b = 0; b < kBands; ++b)
        ASSERT_EQ(controls_.set_band(kIndex, b, gains[b]), 0);

    std::vector<std::unique_ptr<LoopbackCapture>> recorders;
    for (unsigned p = 0; p < kPlayers; ++p) {
        recorders.push_back(std::make_unique<LoopbackCapture>(p, kPlayerRate, kPlayerChannels));
        ASSERT_EQ(recorders.back()->error(), 0) << "recorder " << p;
    }
    std::vector<std::vector<int16_t>> inputs(kPlayers);
    std::vector<period_counts> counts(kPlayers);
    std::vector<int> open_errors(kPlayers, 0);
    std::vector<PcmPtr> players(kPlayers);
    for (unsigned p = 0; p < kPlayers; ++p) {
        inputs[p] = test_signal(periods * kPlayerPeriod * kPlayerChannels, 10 + p);
        players[p] = open_player(p, kIndex, &open_errors[p]);
        ASSERT_EQ(open_errors[p], 0) << "player " << p;
        // 32 periods (0.64 s) ride out the pauses of an emulated machine
        // running sixteen streams on two processors.
        ASSERT_EQ(setup(players[p].get(), kPlayerRate, kPlayerChannels, kPlayerPeriod, 32), 0);
    }
    EXPECT_EQ(controls_.element_count(), elements) << "each player made controls of its own";

    std::vector<std::thread> threads;
    for (unsigned p = 0; p < kPlayers; ++p)
        threads.emplace_back([&, p] {
            counts[p] = play_through(players[p].get(), inputs[p], periods, kPlayerPeriod,
                                     kPlayerChannels);
        });
    for (std::thread &t : threads)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<bool> on(periods, true);
    std::vector<band_gain_array> schedule(periods, gains);
    period_counts total;
    long total_wrong = 0;
    for (unsigned p = 0; p < kPlayers; ++p) {
        const std::vector<int16_t> expected =
            EngineReplay(SND_PCM_FORMAT_S16_LE, kPlayerChannels, kPlayerRate)
                .periods(inputs[p], kPlayerPeriod, on, schedule);
        const replay_match m = match_replay(recorders[p]->finish(), expected,
                                            kPlayerPeriod * kPlayerChannels, kPlayerRate / 2);
        EXPECT_GE(m.start, 0) << "player " << p << ": its recording lacks its first period";
        EXPECT_EQ(m.d.wrong, 0u) << "player " << p;
        EXPECT_EQ(counts[p].failures, 0) << "player " << p;
        EXPECT_EQ(counts[p].xruns, 0) << "player " << p;
        EXPECT_EQ(recorders[p]->overruns(), 0) << "recorder " << p;
        total.done += counts[p].done;
        total.failures += counts[p].failures;
        total.xruns += counts[p].xruns;
        total_wrong += static_cast<long>(m.d.wrong);
    }
    players.clear();
    EXPECT_EQ(controls_.element_count(), elements);
    std::cout << "corvalune: eight players: " << total.done << " periods played, "
              << total.failures << " failed, " << total.xruns << " xruns, " << total_wrong
              << " recorded samples differ from the replay; " << elements
              << " elements on the card throughout\n";
}

} // namespace
