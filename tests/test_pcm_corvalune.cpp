// The front end through real libasound on a machine without a sound card:
// PCMs of type corvalune opened from configuration text over null and file
// slaves, prepared with real hardware parameters, written with real frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "support/pcm_config.h"
#include "support/process.h"
#include "support/syslog_capture.h"

using namespace corvalune_test;

namespace {

const std::string kNullSlave = "slave.pcm { type null }\n";

std::vector<SyslogMessage> errors_only(const std::vector<SyslogMessage> &lines)
{
    std::vector<SyslogMessage> errors;
    for (const auto &line : lines)
        if (line.priority == LOG_ERR)
            errors.push_back(line);
    return errors;
}

struct open_case {
    const char *what;
    std::string body;
    int expected;                         // 0 or a negative code
    std::vector<std::string> error_lines; // LOG_ERR lines, exact
};

void PrintTo(const open_case &c, std::ostream *os) { *os << c.what; }

class PcmOpenTable : public testing::TestWithParam<open_case> {
protected:
    SyslogCapture log;
};

TEST_P(PcmOpenTable, OpensOrRefuses)
{
    CORVALUNE_REQUIRE_SYSLOG(log);
    const open_case &c = GetParam();
    auto opened = open_corvalune(c.body);
    EXPECT_EQ(opened.err, c.expected) << snd_strerror(opened.err);
    EXPECT_EQ(opened.pcm != nullptr, c.expected == 0);
    std::vector<SyslogMessage> expected;
    for (const auto &text : c.error_lines)
        expected.push_back(syslog_line(LOG_ERR, text));
    EXPECT_EQ(errors_only(log.take()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Configuration, PcmOpenTable,
    testing::Values(
        open_case{"slave only", kNullSlave, 0, {}},
        open_case{"ignored keys", "comment \"front speakers\"\nhint { show on description \"x\" }\n" +
                                      kNullSlave + "type corvalune\n",
                  0, {}},
        open_case{"empty controls", kNullSlave + "controls []", 0, {}},
        open_case{"unknown key after a valid slave and controls",
                  kNullSlave + "controls []\ncolour blue\n", -EINVAL, {"Unknown field colour"}},
        open_case{"no slave", "controls []\n", -EINVAL, {"No slave defined for Tarnel Corvalune"}},
        open_case{"controls not a compound", kNullSlave + "controls \"Corvalune Enabled\"\n",
                  -EINVAL, {"Invalid field controls: expected a compound of control definitions"}},
        // Both controls blocks are collected: the definition of the second
        // is the one that reaches the card lookup.
        open_case{"two controls blocks", kNullSlave + "controls []\ncontrols.x { name \"Corvalune Enabled\" }\n",
                  -EINVAL, {"No card defined for pcm stream"}},
        open_case{"control over a slave without a card",
                  kNullSlave + "controls [ { name \"Corvalune Enabled\" } ]\n", -EINVAL,
                  {"No card defined for pcm stream"}},
        open_case{"control definition not a compound",
                  kNullSlave + "controls [ \"Corvalune Enabled\" ]\n", -EINVAL,
                  {"Unable to parse mixer control for alsa plugin Tarnel Corvalune: Invalid argument"}}));

TEST(PcmOpen, UnopenableSlaveKeepsItsCode)
{
    SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    const std::string slave = "{ type hw card 7 device 3 }";
    // What libasound itself says when opening that slave directly.
    auto config = load_config("pcm.direct " + slave + "\n");
    snd_pcm_t *direct = nullptr;
    const int expected = snd_pcm_open_lconf(&direct, "direct", SND_PCM_STREAM_PLAYBACK, 0,
                                            config.get());
    ASSERT_LT(expected, 0);

    auto opened = open_corvalune("slave.pcm " + slave);
    EXPECT_EQ(opened.err, expected);
    EXPECT_EQ(errors_only(log.take()),
              std::vector<SyslogMessage>{syslog_line(
                  LOG_ERR, std::string("Unable to create external alsa plugin under_test: ") +
                               snd_strerror(expected))});
}

std::vector<std::string> band_lines()
{
    return {"band[ 0] = 44.547727(22.273864 .. 44.547727)",
            "band[ 1] = 63.000000(44.547727 .. 89.095454)",
            "band[ 2] = 125.000000(88.388348 .. 176.776695)",
            "band[ 3] = 250.000000(176.776695 .. 353.553391)",
            "band[ 4] = 500.000000(353.553391 .. 707.106781)",
            "band[ 5] = 1000.000000(707.106781 .. 1414.213562)",
            "band[ 6] = 2000.000000(1414.213562 .. 2828.427125)",
            "band[ 7] = 4000.000000(2828.427125 .. 5656.854249)",
            "band[ 8] = 8000.000000(5656.854249 .. 11313.708499)",
            "band[ 9] = 11313.708499(11313.708499 .. 22627.416998)"};
}

TEST(PcmInit, FirstPrepareBuildsOnceLaterOnesNote)
{
    SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    auto opened = open_corvalune(kNullSlave);
    ASSERT_EQ(opened.err, 0);
    ASSERT_EQ(set_hw_params(opened.pcm.get(), SND_PCM_FORMAT_S16_LE, 48000, 2), 0);

    std::vector<SyslogMessage> expected{syslog_line(
        LOG_DEBUG, "Initialize alsa plugin Tarnel Corvalune, stream = PLAYBACK, format = S16_LE, "
                   "rate = 48000, channels = 2")};
    for (const auto &line : band_lines())
        expected.push_back(syslog_line(LOG_DEBUG, line));
    EXPECT_EQ(log.take(), expected);

    ASSERT_EQ(snd_pcm_prepare(opened.pcm.get()), 0);
    EXPECT_EQ(log.take(), std::vector<SyslogMessage>{syslog_line(
                              LOG_DEBUG, "Already initialized alsa plugin Tarnel Corvalune")});
}

snd_pcm_tstamp_t tstamp_mode(snd_pcm_t *pcm)
{
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_tstamp_t mode = SND_PCM_TSTAMP_NONE;
    EXPECT_EQ(snd_pcm_sw_params_current(pcm, sw), 0);
    EXPECT_EQ(snd_pcm_sw_params_get_tstamp_mode(sw, &mode), 0);
    return mode;
}

// New hardware parameters bring libasound's default software parameters,
// timestamps off: every init that sets the stream up switches them on, the
// stream already built or not.
TEST(PcmInit, EveryInitAfterNewHardwareParametersSwitchesTimestampsOn)
{
    auto opened = open_corvalune(kNullSlave);
    ASSERT_EQ(opened.err, 0);
    snd_pcm_t *pcm = opened.pcm.get();
    ASSERT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2), 0);
    EXPECT_EQ(tstamp_mode(pcm), SND_PCM_TSTAMP_ENABLE) << "first init";
    ASSERT_EQ(snd_pcm_hw_free(pcm), 0);
    ASSERT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2), 0);
    EXPECT_EQ(tstamp_mode(pcm), SND_PCM_TSTAMP_ENABLE) << "the same parameters again";
    ASSERT_EQ(snd_pcm_hw_free(pcm), 0);
    ASSERT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_S32_LE, 44100, 4), 0);
    EXPECT_EQ(tstamp_mode(pcm), SND_PCM_TSTAMP_ENABLE) << "new parameters";
    ASSERT_EQ(snd_pcm_prepare(pcm), 0);
    EXPECT_EQ(tstamp_mode(pcm), SND_PCM_TSTAMP_ENABLE) << "a later prepare";
}

struct stream_case {
    snd_pcm_stream_t stream;
    snd_pcm_format_t format;
    unsigned rate;
    unsigned channels;
    const char *error; // nullptr when accepted
};

void PrintTo(const stream_case &c, std::ostream *os)
{
    *os << snd_pcm_stream_name(c.stream) << " " << snd_pcm_format_name(c.format) << " " << c.rate
        << " Hz x" << c.channels;
}

class PcmInitTable : public testing::TestWithParam<stream_case> {};

TEST_P(PcmInitTable, AcceptsOrRefusesTheStream)
{
    SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    const stream_case &c = GetParam();
    auto opened = open_corvalune(kNullSlave, c.stream);
    ASSERT_EQ(opened.err, 0);
    const int err = set_hw_params(opened.pcm.get(), c.format, c.rate, c.channels);
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    // The initialisation line comes first, also for a stream then refused.
    char first[256];
    snprintf(first, sizeof first,
             "Initialize alsa plugin Tarnel Corvalune, stream = %s, format = %s, rate = %u, "
             "channels = %u",
             snd_pcm_stream_name(c.stream), snd_pcm_format_name(c.format), c.rate, c.channels);
    EXPECT_EQ(lines.front(), syslog_line(LOG_DEBUG, first));
    if (c.error) {
        EXPECT_EQ(err, -EINVAL);
        EXPECT_EQ(errors_only(lines), std::vector<SyslogMessage>{syslog_line(LOG_ERR, c.error)});
        // Nothing was built: the next prepare checks again.
        EXPECT_EQ(snd_pcm_prepare(opened.pcm.get()), -EINVAL);
    } else {
        EXPECT_EQ(err, 0) << snd_strerror(err);
        EXPECT_EQ(lines.size(), 11u);
    }
}

const char *const kRateError = "Unsupported sample rate %d Hz. Supported sample rates are "
                               "48 kHz,      44.1 kHz, 32 kHz, 16 kHz and 8 kHz";

std::string rate_error(int rate)
{
    char text[200];
    snprintf(text, sizeof text, kRateError, rate);
    return text;
}

const std::string kRate96k = rate_error(96000);
const std::string kRate22k = rate_error(22050);

INSTANTIATE_TEST_SUITE_P(
    Streams, PcmInitTable,
    testing::Values(
        stream_case{SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 8000, 1, nullptr},
        stream_case{SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S32_LE, 16000, 8, nullptr},
        stream_case{SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 32000, 2, nullptr},
        stream_case{SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_S32_LE, 44100, 2, nullptr},
        stream_case{SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_S16_LE, 48000, 6, nullptr},
        stream_case{SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_FLOAT_LE, 48000, 2,
                    "Unsupported format FLOAT_LE. Supported formats are S32_LE and S16_LE"},
        stream_case{SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S24_LE, 48000, 2,
                    "Unsupported format S24_LE. Supported formats are S32_LE and S16_LE"},
        stream_case{SND_PCM_STREAM_CAPTURE, SND_PCM_FORMAT_U16_LE, 48000, 2,
                    "Unsupported format U16_LE. Supported formats are S32_LE and S16_LE"},
        stream_case{SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_BE, 48000, 2,
                    "Unsupported format S16_BE. Supported formats are S32_LE and S16_LE"},
        stream_case{SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S16_LE, 96000, 2, kRate96k.c_str()},
        stream_case{SND_PCM_STREAM_PLAYBACK, SND_PCM_FORMAT_S32_LE, 22050, 2, kRate22k.c_str()}));

// A file slave keeps every byte the plugin hands on.
class PcmTransfer : public testing::Test {
protected:
    std::string path = testing::TempDir() + "corvalune_transfer_" + std::to_string(getpid()) + ".raw";
    void TearDown() override { std::remove(path.c_str()); }

    std::string file_slave() const
    {
        return "slave.pcm { type file slave.pcm { type null } file \"" + path +
               "\" format \"raw\" }\n";
    }

    std::vector<unsigned char> written() const
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

template <typename Sample> std::vector<Sample> ramp(size_t n, int step)
{
    std::vector<Sample> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<Sample>(static_cast<long long>(i) * step - 7777);
    return v;
}

template <typename Sample> std::vector<unsigned char> bytes_of(const std::vector<Sample> &v)
{
    const auto *p = reinterpret_cast<const unsigned char *>(v.data());
    return {p, p + v.size() * sizeof(Sample)};
}

TEST_F(PcmTransfer, WithoutControlsEveryBlockIsCopied)
{
    struct copy_case {
        snd_pcm_format_t format;
        unsigned channels;
    };
    for (auto [format, channels] : {copy_case{SND_PCM_FORMAT_S16_LE, 2},
                                    copy_case{SND_PCM_FORMAT_S32_LE, 2},
                                    copy_case{SND_PCM_FORMAT_S32_LE, 1},
                                    copy_case{SND_PCM_FORMAT_S16_LE, 8}}) {
        SCOPED_TRACE(testing::Message() << snd_pcm_format_name(format) << " x" << channels);
        const snd_pcm_uframes_t frames = 1000;
        std::vector<unsigned char> input;
        {
            auto opened = open_corvalune(file_slave());
            ASSERT_EQ(opened.err, 0);
            ASSERT_EQ(set_hw_params(opened.pcm.get(), format, 48000, channels), 0);
            if (format == SND_PCM_FORMAT_S16_LE) {
                auto samples = ramp<int16_t>(frames * channels, 37);
                input = bytes_of(samples);
                ASSERT_EQ(snd_pcm_writei(opened.pcm.get(), samples.data(), frames),
                          static_cast<snd_pcm_sframes_t>(frames));
            } else {
                auto samples = ramp<int32_t>(frames * channels, 1234567);
                input = bytes_of(samples);
                ASSERT_EQ(snd_pcm_writei(opened.pcm.get(), samples.data(), frames),
                          static_cast<snd_pcm_sframes_t>(frames));
            }
            snd_pcm_drain(opened.pcm.get());
        }
        EXPECT_EQ(written(), input);
    }
}

// An application writing one buffer per channel gets the same frames out.
TEST_F(PcmTransfer, NonInterleavedChannelsComeOutInterleaved)
{
    const snd_pcm_uframes_t frames = 700;
    const auto left = ramp<int16_t>(frames, 11);
    const auto right = ramp<int16_t>(frames, -5);
    {
        auto opened = open_corvalune(file_slave());
        ASSERT_EQ(opened.err, 0);
        ASSERT_EQ(set_hw_params(opened.pcm.get(), SND_PCM_FORMAT_S16_LE, 44100, 2,
                                SND_PCM_ACCESS_RW_NONINTERLEAVED),
                  0);
        void *channels[2] = {const_cast<int16_t *>(left.data()),
                             const_cast<int16_t *>(right.data())};
        ASSERT_EQ(snd_pcm_writen(opened.pcm.get(), channels, frames),
                  static_cast<snd_pcm_sframes_t>(frames));
        snd_pcm_drain(opened.pcm.get());
    }
    std::vector<int16_t> interleaved;
    for (snd_pcm_uframes_t n = 0; n < frames; n++) {
        interleaved.push_back(left[n]);
        interleaved.push_back(right[n]);
    }
    EXPECT_EQ(written(), bytes_of(interleaved));
}

// New hardware parameters without a close rebuild the stream state: the copy
// then uses the new sample size and channel count.
TEST_F(PcmTransfer, NewHardwareParametersRebuildTheStream)
{
    SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    const snd_pcm_uframes_t frames = 300;
    const auto samples = ramp<int32_t>(frames * 4, 99991);
    {
        auto opened = open_corvalune(file_slave());
        ASSERT_EQ(opened.err, 0);
        snd_pcm_t *pcm = opened.pcm.get();
        ASSERT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2), 0);
        ASSERT_EQ(snd_pcm_hw_free(pcm), 0);
        // A refused stream in between keeps nothing of the first one.
        EXPECT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_FLOAT_LE, 48000, 2), -EINVAL);
        ASSERT_EQ(snd_pcm_hw_free(pcm), 0);
        log.take();
        ASSERT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_S32_LE, 44100, 4), 0);
        const auto lines = log.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(),
                  syslog_line(LOG_DEBUG, "Initialize alsa plugin Tarnel Corvalune, stream = "
                                         "PLAYBACK, format = S32_LE, rate = 44100, channels = 4"));
        ASSERT_EQ(snd_pcm_writei(pcm, samples.data(), frames),
                  static_cast<snd_pcm_sframes_t>(frames));
        snd_pcm_drain(pcm);
    }
    EXPECT_EQ(written(), bytes_of(samples));
}

// A later prepare of the same stream with a larger ring keeps the state
// but sizes the transfer's buffers anew: whole-ring transfers still pass.
TEST_F(PcmTransfer, LargerRingOnTheSameStreamIsTransferredWhole)
{
    SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    const snd_pcm_uframes_t frames = 3 * 8192;
    const auto samples = ramp<int16_t>(frames * 2, 7);
    {
        auto opened = open_corvalune(file_slave());
        ASSERT_EQ(opened.err, 0);
        snd_pcm_t *pcm = opened.pcm.get();
        ASSERT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_RW_INTERLEAVED,
                                64),
                  0);
        ASSERT_EQ(snd_pcm_hw_free(pcm), 0);
        log.take();
        ASSERT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_RW_INTERLEAVED,
                                2048),
                  0);
        EXPECT_EQ(log.take(), std::vector<SyslogMessage>{syslog_line(
                                  LOG_DEBUG, "Already initialized alsa plugin Tarnel Corvalune")});
        ASSERT_EQ(snd_pcm_writei(pcm, samples.data(), frames),
                  static_cast<snd_pcm_sframes_t>(frames));
        snd_pcm_drain(pcm);
    }
    EXPECT_EQ(written(), bytes_of(samples));
}

} // namespace

namespace {

// The shipped snippet's ready PCM shows in aplay -L with its description.
TEST(ReadyPcm, IsListedByAplay)
{
    const auto listed = corvalune_test::run_command(
        "ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" CORVALUNE_SOURCE_DIR
        "/conf/60-corvalune.conf aplay -L");
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_NE(listed.output.find("corvalune\n    Ten-band equalizer with mixer controls (Corvalune)\n"),
              std::string::npos)
        << listed.output;
}

} // namespace
