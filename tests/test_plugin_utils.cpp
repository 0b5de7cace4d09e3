// The stream settings record.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "plugin_utils.h"

namespace {

struct SettingsCase {
    uint32_t rate;
    uint16_t bit_rate;
    uint16_t channels;
    uint32_t max_sample_value;
};

void PrintTo(const SettingsCase &c, std::ostream *os)
{
    *os << c.rate << " Hz, " << c.bit_rate << " bits, " << c.channels << " channels";
}

class PcmSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(PcmSettings, KeepsTheFiguresAndTheLargestSignedSample)
{
    const SettingsCase &c = GetParam();
    pcm_settings *settings = plugin_utils_new_pcm_settings(c.rate, c.bit_rate, c.channels);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->rate, c.rate);
    EXPECT_EQ(settings->bit_rate, c.bit_rate);
    EXPECT_EQ(settings->channels, c.channels);
    EXPECT_EQ(settings->max_sample_value, c.max_sample_value);
    plugin_utils_free_pcm_settings(settings);
}

INSTANTIATE_TEST_SUITE_P(Widths, PcmSettings,
                         ::testing::Values(SettingsCase{8000, 8, 1, 127},
                                           SettingsCase{48000, 16, 2, 32767},
                                           SettingsCase{44100, 24, 6, 8388607},
                                           SettingsCase{32000, 32, 8, 2147483647},
                                           SettingsCase{4294967295u, 16, 65535, 32767}),
                         [](const ::testing::TestParamInfo<SettingsCase> &info) {
                             return std::to_string(info.param.bit_rate) + "_bits_" +
                                    std::to_string(info.index);
                         });

// 2^(bits - 1) - 1, in integers, for every width a signed sample can have.
TEST(PcmSettingsWidths, EveryWidthFromOneToThirtyTwoBits)
{
    for (uint16_t bits = 1; bits <= 32; ++bits) {
        pcm_settings *settings = plugin_utils_new_pcm_settings(48000, bits, 2);
        const uint32_t expected = static_cast<uint32_t>((uint64_t{1} << (bits - 1)) - 1);
        EXPECT_EQ(settings->max_sample_value, expected) << bits << " bits";
        plugin_utils_free_pcm_settings(settings);
    }
    // A NULL record is nothing to free.
    plugin_utils_free_pcm_settings(nullptr);
}

} // namespace
