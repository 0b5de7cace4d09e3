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

    LoopbackControls controls_;
};

std::string amixer_cset(const char *name, unsigned index, const std::string &value)
{
    return "cset iface=MIXER,name='" + std::string(name) + "',index=" + std::to_string(index) +
           " " + value + "\n";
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

    // The schedule: new gains for every band at every period, the switch off
    // now and then.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gain(kGainMin, kGainMax);
    std::vector<bool> enabled(periods);
    std::vector<band_gain_array> gains(periods);
    for (size_t k = 0; k < periods; ++k) {
        enabled[k] = random() % 5 != 0;
        for (int32_t &g : gains[k])
            g = gain(random);
    }

    // amixer reads its commands from a pipe, as a mixer front end would
    // drive it; each period's values are on the card before the period is
    // written, so the plugin reads them at that period.
    FILE *amixer = popen("amixer -q -s -c Loopback", "w");
    ASSERT_NE(amixer, nullptr);
    LoopbackCapture recorder(kSubdevice, kRate, kChannels);
    ASSERT_EQ(recorder.error(), 0);

    long changes = 0, failures = 0, xruns = 0, late = 0;
    const auto started = std::chrono::steady_clock::now();
    for (size_t k = 0; k < periods; ++k) {
        std::string commands = amixer_cset(kEnabledName, kIndex, enabled[k] ? "on" : "off");
        for (unsigned b = 0; b < kBands; ++b)
            commands += amixer_cset(band_control_names()[b].c_str(), kIndex,
                                    std::to_string(gains[k][b]));
        fputs(commands.c_str(), amixer);
        fflush(amixer);
        changes += 11;
        // Wait until the card holds them all.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            bool on = !enabled[k];
            bool all = controls_.enabled(kIndex, &on) && on == enabled[k];
            for (unsigned b = 0; all && b < kBands; ++b) {
                long g = 0;
                all = controls_.band(kIndex, b, &g) && g == gains[k][b];
            }
            if (all)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ++late;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm.get(), &input[k * step], kPeriod);
        if (n == -EPIPE) {
            ++xruns;
            snd_pcm_prepare(pcm.get());
        } else if (n != static_cast<snd_pcm_sframes_t>(kPeriod)) {
            ++failures;
        }
    }
    snd_pcm_drain(pcm.get());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    pclose(amixer);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<int16_t> &recorded = recorder.finish();

    const std::vector<int16_t> expected = EngineReplay(SND_PCM_FORMAT_S16_LE, kChannels, kRate)
                                              .periods(input, kPeriod, enabled, gains);
    const long start = find_start(recorded, expected, step);
    sample_differences d;
    if (start >= 0)
        d = count_differences(recorded, start, expected, kRate / 2 * kChannels);
    else
        d.wrong = expected.size();
    const size_t compared = d.compared, wrong = d.wrong;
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

    // libasound turns a transfer that fails into -EPIPE for the writer, and
    // the stream goes on running: the next period is tried as it is. A
    // stream that ran dry (state XRUN) is prepared again and the period
    // tried once more.
    long restarts = 0;
    auto play = [&](int count, long *ok, long *refused) {
        for (int i = 0; i < count; ++i) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm.get(), input.data(), kPeriod);
            if (n == static_cast<snd_pcm_sframes_t>(kPeriod)) {
                ++*ok;
            } else if (n == -EPIPE && snd_pcm_state(pcm.get()) == SND_PCM_STATE_XRUN &&
                       restarts < 100) {
                ++restarts;
                ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
                --i;
            } else if (n == -EPIPE) {
                ++*refused;
            } else {
                ADD_FAILURE() << "period " << i << ": " << n;
            }
        }
    };

    // Periods that must all play, with nothing logged as an error.
    auto play_all = [&](int periods, long *ok, long *refused) {
        play(periods, ok, refused);
        EXPECT_EQ(*ok, periods);
        EXPECT_EQ(*refused, 0);
        for (const SyslogMessage &m : capture.take())
            EXPECT_NE(m.priority, LOG_ERR) << m.text;
    };

    long ok = 0, refused = 0;
    play_all(20, &ok, &refused);

    ASSERT_EQ(controls_.remove_all(kIndex), 0);
    EXPECT_EQ(controls_.element_count(), elements - 11);
    long ok_gone = 0, refused_gone = 0;
    const long restarts_before = restarts;
    play(25, &ok_gone, &refused_gone);
    // The controls keep the values they last gave and the periods play on.
    EXPECT_EQ(ok_gone, 25);
    EXPECT_EQ(refused_gone, 0);
    // Each control says once that it cannot be read, not once a period.
    // A stream that ran dry meanwhile was prepared again, and each of those
    // prepares adds its own note.
    std::vector<SyslogMessage> said;
    long prepared_again = 0;
    for (SyslogMessage &m : capture.take()) {
        if (m == syslog_line(LOG_DEBUG, "Already initialized alsa plugin " PLUGIN_CONTROL_LONG_NAME))
            ++prepared_again;
        else
            said.push_back(std::move(m));
    }
    EXPECT_EQ(prepared_again, restarts - restarts_before);
    std::vector<SyslogMessage> once;
    once.push_back(syslog_line(LOG_ERR, "Unable to read control handle Corvalune Enabled: "
                                        "No such file or directory"));
    for (unsigned b = 0; b < kBands; ++b)
        once.push_back(syslog_line(LOG_ERR, "Unable to read control handle " +
                                                corvalune_test::band_control_name(b) +
                                                ": No such file or directory"));
    EXPECT_EQ(said, once);

    // Another open of the same definition creates the elements again.
    {
        int again = 0;
        PcmPtr other = open_player(kSubdevice + 1, kIndex, &again);
        ASSERT_EQ(again, 0);
    }
    EXPECT_EQ(controls_.element_count(), elements);
    ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
    long ok_back = 0, refused_back = 0;
    play_all(20, &ok_back, &refused_back);
    std::cout << "corvalune: removed elements: " << ok << " periods before, " << refused_gone
              << " of " << refused_gone + ok_gone << " refused while removed (" << said.size()
              << " log lines), " << ok_back << " of " << ok_back + refused_back
              << " played after they were back; " << restarts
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
    std::vector<long> failures(kPlayers, 0), xruns(kPlayers, 0), done(kPlayers, 0);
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
    for (unsigned p = 0; p < kPlayers; ++p) {
        threads.emplace_back([&, p] {
            for (size_t k = 0; k < periods; ++k) {
                const snd_pcm_sframes_t n = snd_pcm_writei(
                    players[p].get(), &inputs[p][k * kPlayerPeriod * kPlayerChannels],
                    kPlayerPeriod);
                if (n == -EPIPE) {
                    ++xruns[p];
                    snd_pcm_prepare(players[p].get());
                } else if (n != static_cast<snd_pcm_sframes_t>(kPlayerPeriod)) {
                    ++failures[p];
                } else {
                    ++done[p];
                }
            }
            snd_pcm_drain(players[p].get());
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<bool> on(periods, true);
    std::vector<band_gain_array> schedule(periods, gains);
    long total_done = 0, total_failed = 0, total_xruns = 0, total_wrong = 0;
    for (unsigned p = 0; p < kPlayers; ++p) {
        const std::vector<int16_t> &recorded = recorders[p]->finish();
        const std::vector<int16_t> expected =
            EngineReplay(SND_PCM_FORMAT_S16_LE, kPlayerChannels, kPlayerRate)
                .periods(inputs[p], kPlayerPeriod, on, schedule);
        const long start = find_start(recorded, expected, kPlayerPeriod * kPlayerChannels);
        const size_t wrong =
            start < 0 ? expected.size()
                      : count_differences(recorded, start, expected, kPlayerRate / 2).wrong;
        EXPECT_GE(start, 0) << "player " << p << ": its recording lacks its first period";
        EXPECT_EQ(wrong, 0u) << "player " << p;
        EXPECT_EQ(failures[p], 0) << "player " << p;
        EXPECT_EQ(xruns[p], 0) << "player " << p;
        EXPECT_EQ(recorders[p]->overruns(), 0) << "recorder " << p;
        total_done += done[p];
        total_failed += failures[p];
        total_xruns += xruns[p];
        total_wrong += static_cast<long>(wrong);
    }
    players.clear();
    EXPECT_EQ(controls_.element_count(), elements);
    std::cout << "corvalune: eight players: " << total_done << " periods played, "
              << total_failed << " failed, " << total_xruns << " xruns, " << total_wrong
              << " recorded samples differ from the replay; " << elements
              << " elements on the card throughout\n";
}

} // namespace
