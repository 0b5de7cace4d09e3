// Sound servers over the plugin on the rig's loopback card, as a desktop runs
// them: PulseAudio's module-alsa-sink with timer scheduling, and a PipeWire
// ALSA sink node under WirePlumber, played through paplay, pw-play and
// pipewire-pulse. What the loopback's capture side takes down equals the
// engine's output of what was played, with the equalizer on and off, also
// when streams join one that plays (PulseAudio then rewinds most of its
// buffer). Then each server runs the shipped desktop recipe, and a band
// raised on the card's mixer is heard at that band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/loopback_recording.h"
#include "support/pcm_config.h"
#include "support/process.h"
#include "support/rig_controls.h"
#include "support/sound_server.h"

using namespace corvalune_test;

namespace {

constexpr unsigned kRate = 48000, kChannels = 2;
constexpr size_t kFrameBytes = 2 * kChannels; // the servers' streams are S16_LE
const std::vector<int> kGains = {5, 3, 0, -2, 4, -6, 2, 6, -3, 12};

// Servers drop a stream's first few hundred frames (PulseAudio 128-384 over
// the loopback) and pw-play its last 1280; the comparison starts where the
// recording does and stops this far before the end of the file.
constexpr size_t kMaxLostStart = 8192;
constexpr size_t kTailMargin = 4800;

const char *const kRecorderS16 =
    "arecord -q -D hw:Loopback,1,0 -t raw -f S16_LE -r 48000 -c 2 -d 120";
const char *const kRecorderS32 =
    "arecord -q -D hw:Loopback,1,0 -t raw -f S32_LE -r 48000 -c 2 -d 120";

// The PCM the servers' sinks open: type corvalune straight over the
// loopback's first playback substream, with the eleven controls there.
std::string servers_config()
{
    return module_type_block() + "pcm.eq_servers {\n type corvalune\n" +
           loopback_playback_body(0) + "}\n";
}

std::string source_file(const std::string &path)
{
    return std::string(CORVALUNE_SOURCE_DIR) + "/" + path;
}

// What the plugin makes of samples: the engine's output with kGains, or the
// samples themselves while the equalizer is off.
std::vector<unsigned char> processed(const std::vector<unsigned char> &input, bool on)
{
    return on ? engine_output(SND_PCM_FORMAT_S16_LE, kChannels, kRate, kGains, input) : input;
}

std::vector<unsigned char> frames_of(const std::vector<unsigned char> &bytes, size_t from,
                                     size_t to)
{
    return {bytes.begin() + static_cast<long>(from * kFrameBytes),
            bytes.begin() + static_cast<long>(to * kFrameBytes)};
}

// Whether the recording holds what the plugin makes of input, up to
// kTailMargin before the end, from the frame at which the recording begins.
// A server loses a stream's first frames in one of two ways: it writes them
// after the card has passed their place in the ring, so that the card plays
// the silence it held and the plugin's output of the rest follows from the
// whole file; or the stream's first frames never reach the plugin, whose
// equalizer then starts fresh at the first frame that does.
testing::AssertionResult recording_holds_played(const std::vector<unsigned char> &recording,
                                                const std::vector<unsigned char> &input,
                                                bool on)
{
    const size_t frames = input.size() / kFrameBytes;
    size_t first = 0;
    while (first < recording.size() / kFrameBytes &&
           std::all_of(&recording[first * kFrameBytes], &recording[(first + 1) * kFrameBytes],
                       [](unsigned char b) { return b == 0; }))
        first++;
    constexpr size_t probe = 64;
    if ((first + probe) * kFrameBytes > recording.size())
        return testing::AssertionFailure() << "the recording (" << recording.size()
                                           << " bytes) is silent";
    const auto whole = processed(input, on);
    std::vector<unsigned char> expected;
    size_t lost = 0;
    const char *how = "";
    for (; lost < kMaxLostStart && expected.empty(); lost++) {
        if (std::memcmp(&whole[lost * kFrameBytes], &recording[first * kFrameBytes],
                        probe * kFrameBytes) == 0) {
            expected = frames_of(whole, lost, frames - kTailMargin);
            how = "played late";
        } else if (const auto fresh = processed(frames_of(input, lost, lost + probe), on);
                   std::memcmp(fresh.data(), &recording[first * kFrameBytes], fresh.size()) ==
                   0) {
            expected = processed(frames_of(input, lost, frames - kTailMargin), on);
            how = "never reached the plugin";
        }
    }
    if (expected.empty())
        return testing::AssertionFailure()
               << "the recording does not begin with the file from any of its first "
               << kMaxLostStart << " frames";
    lost--;
    if (recording.size() < first * kFrameBytes + expected.size())
        return testing::AssertionFailure()
               << "the recording ends "
               << (first * kFrameBytes + expected.size() - recording.size()) / kFrameBytes
               << " frames before the compared part of the file does";
    // Every sample compared, so that a failure tells how far and how long the
    // output strayed.
    size_t wrong = 0, first_wrong = 0, last_wrong = 0;
    int largest = 0;
    for (size_t i = 0; i < expected.size() / 2; i++) {
        int16_t want, got;
        std::memcpy(&want, &expected[2 * i], 2);
        std::memcpy(&got, &recording[first * kFrameBytes + 2 * i], 2);
        if (want == got)
            continue;
        if (wrong++ == 0)
            first_wrong = i / kChannels;
        last_wrong = i / kChannels;
        largest = std::max(largest, std::abs(want - got));
    }
    if (wrong == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << wrong << " samples differ, by up to " << largest << " LSB, from frame "
           << first_wrong << " to frame " << last_wrong << " of the "
           << expected.size() / kFrameBytes << " compared (the first " << lost
           << " frames of the file " << how << ")";
}

// The largest rewind PulseAudio's log reports, in frames of S16_LE stereo.
size_t largest_rewind(const std::string &log)
{
    static const std::regex rewound("Rewound ([0-9]+) bytes");
    size_t largest = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), rewound), end; it != end; ++it)
        largest = std::max<size_t>(largest, std::stoul((*it)[1]) / kFrameBytes);
    return largest;
}

// The level of a recording of S32_LE samples: the RMS of its loud middle half.
double level_db(const std::vector<unsigned char> &recording)
{
    std::vector<int32_t> samples(recording.size() / 4);
    std::memcpy(samples.data(), recording.data(), samples.size() * 4);
    const auto loud = [](int32_t s) { return std::abs(static_cast<double>(s)) > 1 << 20; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    if (first >= last)
        return -200;
    const auto span = last - first;
    double sum = 0;
    long n = 0;
    for (auto it = first + span / 4; it < last - span / 4; ++it, ++n)
        sum += static_cast<double>(*it) * *it;
    return 10 * std::log10(sum / std::max(n, 1L) / 2147483648.0 / 2147483648.0);
}

// A sine of this frequency at -20 dBFS, S16_LE stereo.
std::vector<unsigned char> sine(double frequency, size_t frames)
{
    std::vector<unsigned char> bytes(frames * kFrameBytes);
    for (size_t n = 0; n < frames; n++) {
        const auto s = static_cast<int16_t>(std::lround(
            3277 * std::sin(2 * M_PI * frequency * static_cast<double>(n) / kRate)));
        for (unsigned c = 0; c < kChannels; c++)
            std::memcpy(&bytes[(n * kChannels + c) * 2], &s, 2);
    }
    return bytes;
}

class CardServers : public testing::Test {
protected:
    std::string dir;
    std::string alsa_config_path;
    LoopbackControls controls;

    void SetUp() override
    {
        if (snd_card_get_index("Loopback") < 0)
            GTEST_SKIP() << "no loopback card here: these tests run inside the ALSA rig";
        // The shipped recipe plays on the default card, which the rig makes
        // the loopback card.
        ASSERT_EQ(snd_card_get_index("Loopback"), 0);
        for (const char *program : {"pulseaudio", "pactl", "paplay", "pipewire", "wireplumber",
                                    "pipewire-pulse", "pw-play", "pw-metadata", "dbus-daemon"})
            ASSERT_EQ(run_command(std::string("command -v ") + program).exit_code, 0)
                << program << " is not installed (scripts/alsa-vm installs it)";
        ASSERT_TRUE(controls.ready());
        dir = testing::TempDir() + "corvalune_servers_" + std::to_string(getpid()) + "/";
        ASSERT_EQ(run_command("mkdir -p " + shell_quote(dir)).exit_code, 0);
        const std::string config = servers_config();
        write_bytes(dir + "servers.conf", std::vector<unsigned char>(config.begin(), config.end()));
        alsa_config_path = "/usr/share/alsa/alsa.conf:" + source_file("conf/60-corvalune.conf") +
                           ":" + dir + "servers.conf";
        // The controls as the plugin makes them, so that they hold their
        // values before the server first opens the PCM.
        controls.remove_all(0);
        ASSERT_EQ(controls.create_all(0), 0);
    }

    void TearDown() override
    {
        if (controls.ready())
            controls.remove_all(0);
        if (!dir.empty())
            run_command("rm -rf " + shell_quote(dir));
    }

    void set_equalizer(bool on, const std::vector<int> &gains)
    {
        for (unsigned b = 0; b < 10; b++)
            ASSERT_EQ(controls.set_band(0, b, gains[b]), 0) << b;
        ASSERT_EQ(controls.set_enabled(0, on), 0);
    }

    std::string wav(const std::string &name, const std::vector<unsigned char> &samples)
    {
        write_bytes(dir + name, wav_file(SND_PCM_FORMAT_S16_LE, kRate, kChannels, samples));
        return dir + name;
    }
};

// PulseAudio: one stream alone, or joined ten times by short streams while
// it plays. The joining streams are digital silence, so the mix stays the
// first stream's samples, while each join makes PulseAudio rewind most of its
// buffer and write it again through the plugin, in chunks of 16368 frames.
// With its own buffer of 2 s and with one of 1 s: a rewind reaches back
// further than a chunk more often with the shorter one.
struct pulse_case {
    const char *name;
    bool on;
    bool joins;
    unsigned buffer_seconds; // 0: PulseAudio's own choice, 2 s
};

void PrintTo(const pulse_case &c, std::ostream *out) { *out << c.name; }

// How often a stream joins: each rewind reaches back a different distance
// into the chunks PulseAudio wrote, and only some of them land far inside
// one, which is where re-running the filter memory is hardest.
constexpr int kJoins = 10;

// PulseAudio wakes up when this much is left in the card's buffer (20 ms at
// first, raised after each underrun). The emulated guest wakes it up late
// now and then, and the card then plays what the ring held a buffer ago: a
// wide margin keeps the server's own underruns out of the comparison.
constexpr size_t kWatermarkFrames = kRate / 4;

// The lines of PulseAudio's log that tell of its own underruns.
std::string underruns(const std::string &log)
{
    std::string lines;
    size_t at = 0;
    while ((at = log.find('\n', at)) != std::string::npos) {
        const size_t end = log.find('\n', at + 1);
        const std::string line = log.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (line.find("Underrun") != std::string::npos ||
            line.find("Increasing wakeup watermark") != std::string::npos)
            lines += line + "\n";
        at++;
    }
    return lines;
}

class CardPulseAudio : public CardServers, public testing::WithParamInterface<pulse_case> {};

TEST_P(CardPulseAudio, CaptureEqualsTheEngineWithTimerScheduling)
{
    const pulse_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(set_equalizer(c.on, kGains));
    const auto input = channel_noise(SND_PCM_FORMAT_S16_LE, kChannels, 7 * kRate);
    const std::string music = wav("music.wav", input);
    const std::string joining = wav("joining.wav", std::vector<unsigned char>(
                                                       kRate / 10 * kFrameBytes, 0));
    server_home home(alsa_config_path);
    home.write_file("corvalune-test.pa",
                    "load-module module-alsa-sink device=eq_servers tsched=1 "
                    "sink_name=corvalune_test format=s16le rate=48000 channels=2 "
                    "tsched_buffer_watermark=" +
                        std::to_string(kWatermarkFrames * kFrameBytes) +
                        (c.buffer_seconds ? " tsched_buffer_size=" +
                                                std::to_string(c.buffer_seconds * kRate * kFrameBytes)
                                          : std::string()) +
                        "\n"
                    "load-module module-native-protocol-unix\n"
                    "set-default-sink corvalune_test\n");
    std::string log;
    const auto recording = record_while(kRecorderS16, dir + "recording.raw", [&] {
        pulseaudio_server server(home, home.dir() + "/corvalune-test.pa");
        ASSERT_TRUE(server.ready());
        background_command playing(home.env() + "paplay " + shell_quote(music));
        if (c.joins) {
            const std::string join = home.env() + "paplay " + shell_quote(joining);
            std::string joins = "sleep 0.8";
            for (int n = 0; n < kJoins; n++)
                joins += " && " + join + " && sleep 0.2";
            const auto joined = run_command(joins);
            EXPECT_EQ(joined.exit_code, 0) << joined.output;
        }
        const auto played = playing.wait();
        EXPECT_EQ(played.exit_code, 0) << played.output;
        server.stop();
        log = server.log();
    });
    // Timer scheduling, which PulseAudio turns off in a virtual machine, or
    // the test would not see the rewinds a desktop sees.
    ASSERT_NE(log.find("Successfully enabled timer-based scheduling mode."), std::string::npos)
        << "PulseAudio did not run with timer scheduling; its log:\n"
        << log;
    if (c.joins) {
        EXPECT_GE(largest_rewind(log), 16384u) << "the joins made no large rewind";
    }

    EXPECT_TRUE(recording_holds_played(recording, input, c.on))
        << "PulseAudio's own underruns:\n"
        << underruns(log);
}

INSTANTIATE_TEST_SUITE_P(Streams, CardPulseAudio,
                         testing::Values(pulse_case{"AloneEqualizerOn", true, false, 0},
                                         pulse_case{"AloneEqualizerOff", false, false, 0},
                                         pulse_case{"JoinedEqualizerOn", true, true, 0},
                                         pulse_case{"JoinedEqualizerOff", false, true, 0},
                                         pulse_case{"JoinedOneSecondBuffer", true, true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// PipeWire: a sink node of the test's own on the corvalune PCM, played
// through pw-play, or through pipewire-pulse with paplay.
struct pipewire_case {
    const char *name;
    bool on;
    bool through_pulse;
};

void PrintTo(const pipewire_case &c, std::ostream *out) { *out << c.name; }

class CardPipeWire : public CardServers, public testing::WithParamInterface<pipewire_case> {};

TEST_P(CardPipeWire, CaptureEqualsTheEngine)
{
    const pipewire_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(set_equalizer(c.on, kGains));
    const auto input = channel_noise(SND_PCM_FORMAT_S16_LE, kChannels, 3 * kRate);
    const std::string music = wav("music.wav", input);
    server_home home(alsa_config_path);
    home.write_file("config/pipewire/pipewire.conf.d/corvalune-test.conf",
                    "context.objects = [\n"
                    "  { factory = adapter\n"
                    "    args = {\n"
                    "      factory.name = api.alsa.pcm.sink\n"
                    "      node.name = \"corvalune_test\"\n"
                    "      media.class = \"Audio/Sink\"\n"
                    "      api.alsa.path = \"eq_servers\"\n"
                    "      audio.format = \"S16LE\"\n"
                    "      audio.rate = 48000\n"
                    "      audio.channels = 2\n"
                    "      audio.position = [ FL FR ]\n"
                    "    }\n"
                    "  }\n"
                    "]\n");
    std::string log;
    const auto recording = record_while(kRecorderS16, dir + "recording.raw", [&] {
        pipewire_server server(home, c.through_pulse);
        ASSERT_TRUE(server.ready("corvalune_test"));
        const auto played = run_command(
            home.env() + (c.through_pulse ? "paplay " : "pw-play --target corvalune_test ") +
            shell_quote(music));
        EXPECT_EQ(played.exit_code, 0) << played.output;
        server.stop();
        log = server.log();
    });
    EXPECT_TRUE(recording_holds_played(recording, input, c.on)) << log;
}

INSTANTIATE_TEST_SUITE_P(Players, CardPipeWire,
                         testing::Values(pipewire_case{"PwPlayEqualizerOn", true, false},
                                         pipewire_case{"PwPlayEqualizerOff", false, false},
                                         pipewire_case{"PipeWirePulseEqualizerOn", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The shipped recipe, as the package installs it among the examples: each
// server plays a 1 kHz tone through the ready PCM on the default card, first
// with every band at 0 dB, then with the 1 kHz band raised 12 dB on the
// card's mixer; the second recording is 12 dB louder.
class CardDesktopRecipe : public CardServers, public testing::WithParamInterface<const char *> {
protected:
    // Plays the tone through the running server and returns its level.
    double tone_level(const server_home &home, const std::string &player,
                      const std::function<void()> &start_server,
                      const std::function<void()> &stop_server)
    {
        const std::string tone = wav("tone.wav", sine(1000, kRate * 3 / 2));
        const auto recording = record_while(kRecorderS32, dir + "recording.raw", [&] {
            start_server();
            const auto played = run_command(home.env() + player + " " + shell_quote(tone));
            EXPECT_EQ(played.exit_code, 0) << played.output;
            stop_server();
        });
        return level_db(recording);
    }
};

TEST_P(CardDesktopRecipe, RaisedBandIsHeard)
{
    const std::string server_name = GetParam();
    std::vector<int> flat(10, 0), raised(10, 0);
    raised[5] = 12; // "Corvalune Band 5 freq 1 kHz"
    server_home home(alsa_config_path);
    std::unique_ptr<pulseaudio_server> pulse;
    std::unique_ptr<pipewire_server> pipewire;
    std::string player;
    std::function<void()> start, stop;
    if (server_name == "PulseAudio") {
        // default.pa ends by reading default.pa.d, where the recipe goes;
        // the protocol module is the part of default.pa a client needs.
        home.write_file("default.pa", "load-module module-native-protocol-unix\n"
                                      ".include " +
                                          source_file("conf/desktop/corvalune.pa") + "\n");
        player = "paplay";
        start = [&] {
            pulse = std::make_unique<pulseaudio_server>(home, home.dir() + "/default.pa");
            ASSERT_TRUE(pulse->ready());
        };
        stop = [&] {
            const std::string log = pulse->log();
            EXPECT_NE(log.find("Successfully enabled timer-based scheduling mode."),
                      std::string::npos)
                << log;
            pulse.reset();
        };
    } else {
        const auto recipe = read_bytes(source_file("conf/desktop/corvalune-pipewire.conf"));
        ASSERT_FALSE(recipe.empty());
        home.write_file("config/pipewire/pipewire.conf.d/corvalune-pipewire.conf",
                        std::string(recipe.begin(), recipe.end()));
        player = "pw-play --target corvalune";
        start = [&] {
            pipewire = std::make_unique<pipewire_server>(home, false);
            ASSERT_TRUE(pipewire->ready("corvalune"));
        };
        stop = [&] { pipewire.reset(); };
    }
    ASSERT_NO_FATAL_FAILURE(set_equalizer(true, flat));
    const double before = tone_level(home, player, start, stop);
    ASSERT_NO_FATAL_FAILURE(set_equalizer(true, raised));
    const double after = tone_level(home, player, start, stop);
    EXPECT_GT(before, -30) << "the tone was not heard";
    EXPECT_NEAR(after - before, 12, 1.5) << before << " dB, then " << after << " dB";
}

INSTANTIATE_TEST_SUITE_P(Servers, CardDesktopRecipe, testing::Values("PulseAudio", "PipeWire"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
