// Real players on the rig's loopback card: ffmpeg, GStreamer's alsasink and
// sox's play each play a WAV file through a PCM of type corvalune and through
// the ready PCM of the shipped snippet, as aplay does. The recordings equal
// the engine's processing of the file, and the plugin sees each player's
// stream as it sees aplay's.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "support/band_names.h"
#include "support/loopback_recording.h"
#include "support/pcm_config.h"
#include "support/process.h"
#include "support/syslog_capture.h"

using namespace corvalune_test;

namespace {

const std::array<std::string, kBands> &kBandNames = band_control_names();

const std::vector<int> kGains = {5, 3, 0, -2, 4, -6, 2, 6, -3, 12};
constexpr unsigned kRate = 48000, kChannels = 2;

// A player: the command line that plays FILE on DEVICE.
struct player {
    const char *name;
    std::string (*command)(const std::string &device, const std::string &file);
};

const player kPlayers[] = {
    {"aplay",
     [](const std::string &device, const std::string &file) {
         return "aplay -q -D " + shell_quote(device) + " " + shell_quote(file);
     }},
    // -c:a copy: the file's samples as they are, not ffmpeg's default S16.
    {"ffmpeg",
     [](const std::string &device, const std::string &file) {
         return "ffmpeg -nostdin -loglevel error -i " + shell_quote(file) +
                " -c:a copy -f alsa " + shell_quote(device);
     }},
    {"gst-launch-1.0",
     [](const std::string &device, const std::string &file) {
         return "gst-launch-1.0 -q filesrc location=" + shell_quote(file) +
                " ! wavparse ! alsasink device=" + shell_quote(device);
     }},
    // Without AUDIODRIVER, play first probes the device with 8-bit samples,
    // which the equalizer refuses, and then reports no default device.
    {"play",
     [](const std::string &device, const std::string &file) {
         return "env AUDIODRIVER=alsa AUDIODEV=" + shell_quote(device) + " play -q " +
                shell_quote(file);
     }},
};

// Where a file is played: the PCM's name, the file's format, and what the
// plugin receives (the ready PCM's plug turns S16_LE into S32_LE).
struct route {
    const char *label;
    const char *device;
    snd_pcm_format_t file_format;
};

const route kRoutes[] = {
    {"a PCM of type corvalune", "eq_clients", SND_PCM_FORMAT_S32_LE},
    {"the ready PCM", "corvalune", SND_PCM_FORMAT_S16_LE},
};

std::string controls_block()
{
    std::string text = "controls [\n  { name \"Corvalune Enabled\" }\n";
    for (const std::string &name : kBandNames)
        text += std::string("  { name \"") + name + "\" }\n";
    return text + "]\n";
}

class CardClients : public testing::Test {
protected:
    std::string dir;
    std::string env;

    void SetUp() override
    {
        if (snd_card_get_index("Loopback") < 0)
            GTEST_SKIP() << "no loopback card here: these tests run inside the ALSA rig";
        // The ready PCM plays on card 0 unless told otherwise; the rig makes
        // the loopback card 0.
        ASSERT_EQ(snd_card_get_index("Loopback"), 0);
        for (const player &p : kPlayers)
            ASSERT_EQ(run_command(std::string("command -v ") + p.name).exit_code, 0)
                << p.name << " is not installed (scripts/test installs it)";
        dir = testing::TempDir() + "corvalune_clients_" + std::to_string(getpid()) + "/";
        ASSERT_EQ(run_command("mkdir -p " + shell_quote(dir)).exit_code, 0);
        const std::string config = module_type_block() +
                                   "pcm.eq_clients {\n type corvalune\n"
                                   " slave.pcm { type hw card Loopback device 0 subdevice 0 }\n" +
                                   controls_block() + "}\n";
        std::ofstream(dir + "clients.conf") << config;
        env = "env ALSA_CONFIG_PATH=" +
              shell_quote("/usr/share/alsa/alsa.conf:" + std::string(CORVALUNE_SOURCE_DIR) +
                          "/conf/60-corvalune.conf:" + dir + "clients.conf") +
              " ";
        // Opening the PCM makes the controls; then the gains, switched on.
        auto loaded = load_config(config);
        snd_pcm_t *pcm = nullptr;
        ASSERT_EQ(snd_pcm_open_lconf(&pcm, "eq_clients", SND_PCM_STREAM_PLAYBACK, 0, loaded.get()),
                  0);
        snd_pcm_close(pcm);
        std::string commands;
        for (size_t b = 0; b < kBands; b++)
            commands += std::string("cset name='") + kBandNames[b] + "' " +
                        std::to_string(kGains[b]) + "\n";
        commands += "cset name='Corvalune Enabled' on\n";
        const auto set = run_command("printf %s " + shell_quote(commands) +
                                     " | amixer -q -c Loopback -s");
        ASSERT_EQ(set.exit_code, 0) << set.output;
    }

    void TearDown() override
    {
        if (!dir.empty())
            run_command("rm -rf " + shell_quote(dir));
    }
};

TEST_F(CardClients, EachPlayerIsEqualizedAsAplayIs)
{
    SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    const size_t frames = kRate, padding = kRate * 3 / 10;
    const size_t frame_bytes = 4 * kChannels; // the recording is S32_LE
    for (const route &r : kRoutes) {
        SCOPED_TRACE(r.label);
        const auto input = channel_noise(r.file_format, kChannels, frames + padding);
        const std::string wav = dir + "input.wav";
        write_bytes(wav, wav_file(r.file_format, kRate, kChannels, input));
        // The plugin's stream: the file's S32_LE, or the ready PCM's plug
        // widening S16_LE to S32_LE.
        std::vector<unsigned char> widened(frame_bytes * (frames + padding));
        for (size_t i = 0; i < widened.size() / 4; i++) {
            int32_t s;
            if (r.file_format == SND_PCM_FORMAT_S16_LE) {
                int16_t narrow;
                std::memcpy(&narrow, &input[2 * i], 2);
                s = static_cast<int32_t>(static_cast<uint32_t>(narrow) << 16);
            } else {
                std::memcpy(&s, &input[4 * i], 4);
            }
            std::memcpy(&widened[4 * i], &s, 4);
        }
        auto expected = engine_output(SND_PCM_FORMAT_S32_LE, kChannels, kRate, kGains, widened);
        expected.resize(frames * frame_bytes);

        for (const player &p : kPlayers) {
            SCOPED_TRACE(p.name);
            // A loaded machine can stall the emulated guest long enough for
            // the player or the recorder to run dry, which leaves a gap in
            // the recording: a run with a gap is played once more, and the
            // second must hold.
            testing::AssertionResult held = testing::AssertionFailure();
            for (int run = 0; run < 2 && !held; ++run) {
                if (run > 0)
                    std::cout << "corvalune: " << p.name << ": " << held.message()
                              << "; played once more\n";
                log.take();
                const auto recording = record_while(
                    "arecord -q -D hw:Loopback,1,0 -t raw -f S32_LE -r 48000 -c 2 -d 120",
                    dir + "recording.raw", [&] {
                        const auto played = run_command(env + p.command(r.device, wav));
                        EXPECT_EQ(played.exit_code, 0) << played.output;
                    });
                held = recording_holds(recording, expected, frame_bytes);
            }
            EXPECT_TRUE(held);
            // The stream the plugin was handed, and nothing refused.
            const auto lines = log.take();
            ASSERT_FALSE(lines.empty()) << "the plugin logged nothing: did " << p.name
                                        << " go through it?";
            EXPECT_EQ(lines.front(),
                      syslog_line(LOG_DEBUG, "Initialize alsa plugin Tarnel Corvalune, stream = "
                                             "PLAYBACK, format = S32_LE, rate = 48000, "
                                             "channels = 2"));
            for (const SyslogMessage &line : lines)
                EXPECT_NE(line.priority, LOG_ERR) << line.text;
        }
    }
}

} // namespace
