// The plugin end to end on a real kernel sound card (the loopback card of the
// ALSA rig): real aplay, arecord and amixer, the module of this build, and
// recordings compared with the engine's own processing of the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "eq.h"
#include "plugin_control.h"
#include "plugin_eq_state.h"
#include "support/band_names.h"
#include "support/engine_replay.h"
#include "support/loopback_recording.h"
#include "support/pcm_config.h"
#include "support/process.h"
#include "support/syslog_capture.h"

using namespace corvalune_test;

namespace {

const std::array<std::string, PLUGIN_CONTROL_N_BANDS> &kBandNames = band_control_names();

std::string controls_block(const std::string &card)
{
    const std::string card_key = card.empty() ? "" : " card " + card;
    std::string text = "controls [\n  { name \"Corvalune Enabled\"" + card_key + " }\n";
    for (const std::string &name : kBandNames)
        text += "  { name \"" + name + "\"" + card_key + " }\n";
    return text + "]\n";
}

// The test's ALSA configuration: the plugin over both ends of the loopback.
// The playback PCM takes its card from the slave; the capture PCM names it.
std::string rig_config_text()
{
    return module_type_block() +
           "pcm.eq_play {\n type corvalune\n"
           " slave.pcm { type hw card Loopback device 0 subdevice 0 }\n" +
           controls_block("") +
           "}\n"
           "pcm.eq_capture {\n type corvalune\n"
           " slave.pcm { type hw card Loopback device 1 subdevice 0 }\n" +
           controls_block("Loopback") + "}\n";
}

std::vector<unsigned char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CardPcm : public testing::Test {
protected:
    std::string dir;
    std::string config_path;

    void SetUp() override
    {
        if (snd_card_get_index("Loopback") < 0)
            GTEST_SKIP() << "no loopback card here: these tests run inside the ALSA rig";
        dir = testing::TempDir() + "corvalune_card_" + std::to_string(getpid()) + "/";
        ASSERT_EQ(run_command("mkdir -p " + shell_quote(dir)).exit_code, 0);
        config_path = dir + "eq.conf";
        std::ofstream(config_path) << rig_config_text();
        // Open the playback PCM once so that the controls exist.
        auto config = load_config(rig_config_text());
        snd_pcm_t *pcm = nullptr;
        ASSERT_EQ(snd_pcm_open_lconf(&pcm, "eq_play", SND_PCM_STREAM_PLAYBACK, 0, config.get()), 0);
        snd_pcm_close(pcm);
        set_controls(false, {});
    }

    void TearDown() override
    {
        if (!dir.empty())
            run_command("rm -rf " + shell_quote(dir));
    }

    std::string alsa_env() const
    {
        return "env ALSA_CONFIG_PATH=" + shell_quote("/usr/share/alsa/alsa.conf:" + config_path) + " ";
    }

    // One amixer run per call: "cset" commands read from its standard input.
    static void csets(const std::vector<std::pair<std::string, std::string>> &values)
    {
        std::string commands;
        for (const auto &[name, value] : values)
            commands += "cset name='" + name + "' " + value + "\n";
        const auto result =
            run_command("printf %s " + shell_quote(commands) + " | amixer -q -c Loopback -s");
        ASSERT_EQ(result.exit_code, 0) << result.output;
    }

    static void cset(const std::string &name, const std::string &value) { csets({{name, value}}); }

    static void set_controls(bool enabled, const std::vector<int> &gains)
    {
        std::vector<std::pair<std::string, std::string>> values;
        for (size_t b = 0; b < kBands; b++)
            values.emplace_back(kBandNames[b], std::to_string(b < gains.size() ? gains[b] : 0));
        values.emplace_back("Corvalune Enabled", enabled ? "on" : "off");
        csets(values);
    }

    // Runs arecord (the command line up to its file name) while play runs,
    // stops it a moment after, and returns the recording. The recording's
    // length does not depend on how long the programs take to start.
    std::vector<unsigned char> record_while(const std::string &recorder_command,
                                            const std::function<void()> &play)
    {
        background_command recorder("exec " + recorder_command + " " + dir + "out.raw");
        wait_for_capture_running();
        play();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        recorder.interrupt();
        recorder.wait();
        return read_file(dir + "out.raw");
    }

    static void play(const std::string &command)
    {
        const auto played = run_command(command);
        EXPECT_EQ(played.exit_code, 0) << played.output;
    }

    // Waits until a side of the loopback runs: the capture side before
    // playback starts, so nothing is missed.
    static void wait_for_running(const char *side)
    {
        ASSERT_TRUE(corvalune_test::stream_runs(std::string("/proc/asound/Loopback/") + side +
                                                "/sub0/status"));
    }

    static void wait_for_capture_running() { wait_for_running("pcm1c"); }
};

// What a recording must hold: the first `kept` frames of the engine's
// processing of the whole input with these gains, one state from the start
// (of the input itself while the equalizer is off).
std::vector<unsigned char> engine_output(snd_pcm_format_t format, unsigned channels,
                                         unsigned rate, bool enabled,
                                         const std::vector<int> &gains,
                                         const std::vector<unsigned char> &input, size_t kept)
{
    const size_t frame_bytes = static_cast<size_t>(snd_pcm_format_width(format) / 8) * channels;
    std::vector<unsigned char> output = input;
    EngineReplay(format, channels, rate)
        .block(band_gains_of(gains), enabled, input.data(), output.data(),
               input.size() / frame_bytes);
    output.resize(kept * frame_bytes);
    return output;
}

// arecord on the loopback's capture side, for at most two minutes.
std::string loopback_recorder(const std::string &args)
{
    return "arecord -q -D hw:Loopback,1,0" + args + "-d 120";
}

std::string format_args(snd_pcm_format_t format, unsigned rate, unsigned channels)
{
    return std::string(" -t raw -f ") + snd_pcm_format_name(format) + " -r " +
           std::to_string(rate) + " -c " + std::to_string(channels) + " ";
}

struct playback_case {
    snd_pcm_format_t format;
    unsigned rate;
    unsigned channels;
    bool enabled;
};

void PrintTo(const playback_case &c, std::ostream *os)
{
    *os << snd_pcm_format_name(c.format) << " " << c.rate << " Hz x" << c.channels
        << (c.enabled ? " on" : " off");
}

class CardPlayback : public CardPcm, public testing::WithParamInterface<playback_case> {};

const std::vector<int> kGains = {6, 6, 0, 2, -3, -3, 0, 5, 4, 12};

TEST_P(CardPlayback, RecordingEqualsTheEngineOrTheInput)
{
    const playback_case &c = GetParam();
    const size_t width = c.format == SND_PCM_FORMAT_S16_LE ? 2 : 4;
    const size_t frame_bytes = width * c.channels;
    const size_t frames = c.rate;            // one second compared
    const size_t padding = c.rate * 3 / 10;  // then a margin the loopback may cut
    const auto input = corvalune_test::channel_noise(c.format, c.channels, frames + padding);
    corvalune_test::write_bytes(dir + "in.raw", input);
    set_controls(c.enabled, kGains);

    const auto expected =
        engine_output(c.format, c.channels, c.rate, c.enabled, kGains, input, frames);

    const std::string args = format_args(c.format, c.rate, c.channels);
    const auto capture = record_while(loopback_recorder(args), [&] {
        play(alsa_env() + "aplay -q -D eq_play" + args + dir + "in.raw");
    });
    EXPECT_TRUE(recording_holds(capture, expected, frame_bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CardPlayback,
    testing::Values(playback_case{SND_PCM_FORMAT_S16_LE, 48000, 2, false},
                    playback_case{SND_PCM_FORMAT_S32_LE, 44100, 8, false},
                    playback_case{SND_PCM_FORMAT_S16_LE, 48000, 1, true},
                    playback_case{SND_PCM_FORMAT_S16_LE, 48000, 2, true},
                    playback_case{SND_PCM_FORMAT_S16_LE, 48000, 8, true},
                    playback_case{SND_PCM_FORMAT_S16_LE, 44100, 1, true},
                    playback_case{SND_PCM_FORMAT_S16_LE, 44100, 2, true},
                    playback_case{SND_PCM_FORMAT_S16_LE, 44100, 8, true},
                    playback_case{SND_PCM_FORMAT_S32_LE, 48000, 1, true},
                    playback_case{SND_PCM_FORMAT_S32_LE, 48000, 2, true},
                    playback_case{SND_PCM_FORMAT_S32_LE, 48000, 8, true},
                    playback_case{SND_PCM_FORMAT_S32_LE, 44100, 1, true},
                    playback_case{SND_PCM_FORMAT_S32_LE, 44100, 2, true},
                    playback_case{SND_PCM_FORMAT_S32_LE, 44100, 8, true}));

// Music, then half a second of digital zero, then music again, played in
// aplay's periods: the recording is the engine's output of the whole input in
// one call, and exact zero from the frame at which the memory is cleared to
// the end of the silence (the floor of a decaying memory made -1 there).
TEST_F(CardPcm, SilenceAfterMusicIsExactZero)
{
    const unsigned rate = 48000, channels = 2;
    const size_t frame_bytes = 2 * channels;
    const size_t loud = rate * 3 / 10, quiet = rate / 2, frames = 2 * loud + quiet;
    auto input = corvalune_test::channel_noise(SND_PCM_FORMAT_S16_LE, channels,
                                               frames + rate * 3 / 10);
    std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(loud * frame_bytes),
                quiet * frame_bytes, 0);
    corvalune_test::write_bytes(dir + "in.raw", input);
    set_controls(true, kGains);

    const auto expected =
        engine_output(SND_PCM_FORMAT_S16_LE, channels, rate, true, kGains, input, frames);
    const uint64_t count =
        corvalune::new_plugin_eq_state(SND_PCM_FORMAT_S16_LE, channels, rate)->silence_frames;
    ASSERT_LT(count, quiet);
    const auto cleared = expected.begin() + static_cast<std::ptrdiff_t>((loud + count) * frame_bytes);
    const auto resumed = expected.begin() + static_cast<std::ptrdiff_t>((loud + quiet) * frame_bytes);
    EXPECT_TRUE(std::all_of(cleared, resumed, [](unsigned char b) { return b == 0; }));

    const std::string args = format_args(SND_PCM_FORMAT_S16_LE, rate, channels);
    const auto capture = record_while(loopback_recorder(args), [&] {
        play(alsa_env() + "aplay -q -D eq_play --period-size=1000" + args + dir + "in.raw");
    });
    EXPECT_TRUE(recording_holds(capture, expected, frame_bytes));
}

// aplay -I hands the plugin one area per channel: the recording is the same
// as for the interleaved stream.
TEST_F(CardPcm, NonInterleavedPlaybackIsEqualizedAlike)
{
    for (snd_pcm_format_t format : {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE}) {
        SCOPED_TRACE(snd_pcm_format_name(format));
        const unsigned rate = 48000, channels = 3;
        const size_t width = format == SND_PCM_FORMAT_S16_LE ? 2 : 4;
        const size_t frame_bytes = width * channels, frames = rate, padding = rate / 4;
        const auto input = corvalune_test::channel_noise(format, channels, frames + padding);
        std::string files;
        for (unsigned c = 0; c < channels; c++) {
            std::vector<unsigned char> one;
            for (size_t n = 0; n < frames + padding; n++)
                one.insert(one.end(), input.begin() + (n * channels + c) * width,
                           input.begin() + (n * channels + c + 1) * width);
            const std::string path = dir + "channel" + std::to_string(c) + ".raw";
            corvalune_test::write_bytes(path, one);
            files += " " + path;
        }
        set_controls(true, kGains);
        const auto expected = engine_output(format, channels, rate, true, kGains, input, frames);

        const std::string args = format_args(format, rate, channels);
        const auto capture = record_while(loopback_recorder(args),
                                          [&] { play(alsa_env() + "aplay -q -I -D eq_play" + args + files); });
        EXPECT_TRUE(recording_holds(capture, expected, frame_bytes));
    }
}

// A band moved with amixer while aplay runs changes the output from one block
// on, with the filter history carried over: the recording is the engine with
// the old gains up to some frame and the new gains from there.
TEST_F(CardPcm, BandChangedDuringPlaybackTakesEffect)
{
    const snd_pcm_format_t format = SND_PCM_FORMAT_S32_LE;
    const unsigned rate = 48000, channels = 2;
    const size_t frame_bytes = 8;
    const size_t frames = rate * 5, padding = rate / 4;
    const auto input = corvalune_test::channel_noise(format, channels, frames + padding);
    corvalune_test::write_bytes(dir + "in.raw", input);
    set_controls(true, kGains);
    std::vector<int> changed = kGains;
    changed[5] = 12;

    const auto before =
        engine_output(format, channels, rate, true, kGains, input, frames + padding);

    const std::string args = format_args(format, rate, channels);
    const auto capture = record_while(loopback_recorder(args), [&] {
        background_command player(alsa_env() + "aplay -q -D eq_play" + args + dir + "in.raw");
        wait_for_running("pcm0p");
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        cset(kBandNames[5], "12");
        EXPECT_EQ(player.wait().exit_code, 0);
    });
    const long start = find_start(capture, before, 64 * frame_bytes, frame_bytes);
    ASSERT_GE(start, 0);
    const size_t at = static_cast<size_t>(start);

    size_t switched = 0;
    ASSERT_GE(capture.size(), at + frames * frame_bytes) << "the recording ends early";
    while (switched < frames &&
           std::memcmp(&capture[at + switched * frame_bytes], &before[switched * frame_bytes],
                       frame_bytes) == 0)
        switched++;
    ASSERT_LT(switched, frames) << "the change never reached the output";
    ASSERT_GT(switched, 0u);

    // Replay: old gains up to the switch, new gains after it, one state.
    std::vector<unsigned char> replay(frames * frame_bytes);
    EngineReplay engine(format, channels, rate);
    engine.block(band_gains_of(kGains), true, input.data(), replay.data(), switched);
    engine.block(band_gains_of(changed), true, input.data() + switched * frame_bytes,
                 replay.data() + switched * frame_bytes, frames - switched);
    EXPECT_TRUE(std::equal(replay.begin(), replay.end(), capture.begin() + at));
}

// arecord through the plugin over the loopback's capture side equalizes what
// aplay plays into the other side.
TEST_F(CardPcm, CaptureIsEqualizedToo)
{
    const snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    const unsigned rate = 44100, channels = 2;
    const size_t frame_bytes = 4, frames = rate, padding = rate / 4;
    const auto input = corvalune_test::channel_noise(format, channels, frames + padding);
    corvalune_test::write_bytes(dir + "in.raw", input);
    set_controls(true, kGains);

    const auto expected = engine_output(format, channels, rate, true, kGains, input, frames);

    const std::string args = format_args(format, rate, channels);
    const auto capture = record_while(
        alsa_env() + "arecord -q -D eq_capture" + args + "-d 120",
        [&] { play("aplay -q -D hw:Loopback,0,0" + args + dir + "in.raw"); });
    EXPECT_TRUE(recording_holds(capture, expected, frame_bytes));
}

// Streams the equalizer does not take fail in aplay at prepare, with the
// reason in the system log.
TEST_F(CardPcm, RefusedStreamsFailInAplay)
{
    SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    struct refusal {
        const char *args;
        const char *stream;
        const char *error;
    };
    for (const refusal &r :
         {refusal{" -t raw -f FLOAT_LE -r 48000 -c 2 ", "format = FLOAT_LE, rate = 48000",
                  "Unsupported format FLOAT_LE. Supported formats are S32_LE and S16_LE"},
          refusal{" -t raw -f S16_LE -r 96000 -c 2 ", "format = S16_LE, rate = 96000",
                  "Unsupported sample rate 96000 Hz. Supported sample rates are 48 kHz,      "
                  "44.1 kHz, 32 kHz, 16 kHz and 8 kHz"},
          refusal{" -t raw -f S16_LE -r 22050 -c 2 ", "format = S16_LE, rate = 22050",
                  "Unsupported sample rate 22050 Hz. Supported sample rates are 48 kHz,      "
                  "44.1 kHz, 32 kHz, 16 kHz and 8 kHz"}}) {
        SCOPED_TRACE(r.args);
        log.take();
        const auto played =
            run_command(alsa_env() + "aplay -q -D eq_play" + r.args + "-d 1 /dev/zero");
        EXPECT_NE(played.exit_code, 0);
        const std::vector<SyslogMessage> expected{
            syslog_line(LOG_DEBUG, std::string("Initialize alsa plugin Tarnel Corvalune, stream = "
                                               "PLAYBACK, ") +
                                       r.stream + ", channels = 2"),
            syslog_line(LOG_ERR, r.error)};
        auto lines = log.take();
        // aplay may prepare more than once; the first two lines tell.
        ASSERT_GE(lines.size(), 2u);
        lines.resize(2);
        EXPECT_EQ(lines, expected);
    }
}

// A float WAV at 44.1 kHz through the ready PCM of the shipped snippet: the
// plug converts it, and the band boost shows in the recorded level.
TEST_F(CardPcm, ReadyPcmPlaysFloatWavEqualized)
{
    const unsigned rate = 44100;
    const size_t frames = rate * 2;
    const double amplitude = 0.1, tone = 1000;
    std::vector<float> samples(frames * 2);
    for (size_t n = 0; n < frames; n++)
        samples[2 * n] = samples[2 * n + 1] =
            static_cast<float>(amplitude * std::sin(2 * M_PI * tone * n / rate));
    // A WAVE_FORMAT_IEEE_FLOAT file.
    auto put32 = [](std::string &s, uint32_t v) { s.append(reinterpret_cast<char *>(&v), 4); };
    auto put16 = [](std::string &s, uint16_t v) { s.append(reinterpret_cast<char *>(&v), 2); };
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 4);
    std::string wav = "RIFF";
    put32(wav, 36 + data_bytes);
    wav += "WAVEfmt ";
    put32(wav, 16);
    put16(wav, 3);
    put16(wav, 2);
    put32(wav, rate);
    put32(wav, rate * 8);
    put16(wav, 8);
    put16(wav, 32);
    wav += "data";
    put32(wav, data_bytes);
    wav.append(reinterpret_cast<const char *>(samples.data()), data_bytes);
    std::ofstream(dir + "tone.wav", std::ios::binary) << wav;

    const std::string ready_conf = dir + "ready.conf";
    std::ofstream(ready_conf) << module_type_block();
    const std::string env =
        "ALSA_CONFIG_PATH=" +
        shell_quote("/usr/share/alsa/alsa.conf:" + std::string(CORVALUNE_SOURCE_DIR) +
                    "/conf/60-corvalune.conf:" + ready_conf) + " ";
    const std::string device =
        shell_quote("corvalune:SLAVE=\"hw:Loopback,0,0\",CARD=" +
                    std::to_string(snd_card_get_index("Loopback")));

    // The ready PCM names its controls on the card; create them, then boost
    // the 1 kHz band by 6 dB and switch the equalizer on.
    const auto first = run_command(env + "aplay -q -D " + device + " -d 1 " + dir + "tone.wav");
    ASSERT_EQ(first.exit_code, 0) << first.output;
    cset(kBandNames[5], "6");
    cset("Corvalune Enabled", "on");

    const auto capture =
        record_while(loopback_recorder(" -t raw -f S32_LE -r 48000 -c 2 "),
                     [&] { play(env + "aplay -q -D " + device + " " + dir + "tone.wav"); });
    std::vector<int32_t> recorded(capture.size() / 4);
    std::memcpy(recorded.data(), capture.data(), recorded.size() * 4);
    // RMS over the loudest half second of the left channel.
    double best = 0;
    for (size_t start = 0; start + 48000 <= recorded.size() / 2; start += 4800) {
        double energy = 0;
        for (size_t n = start; n < start + 24000; n++)
            energy += std::pow(recorded[2 * n] / 2147483648.0, 2);
        best = std::max(best, std::sqrt(energy / 24000));
    }
    const double gain_db = 20 * std::log10(best / (amplitude / std::sqrt(2.0)));
    EXPECT_NEAR(gain_db, 6.0, 0.5) << "recorded level " << best;
}

} // namespace
