// corvalune-eq --from-card on a real sound card: the rig's dummy card
// ("Dummy") carries the eleven controls the plugin makes, written by this
// test's own control handle as a mixer program writes them. The tool must
// take member 0 of each, as the plugin does, and render or describe exactly
// what the same gains given on the command line give.
#include <gtest/gtest.h>

#include <fstream>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_control.h"
#include "core/response.h"
#include "support/eq_card_controls.h"
#include "support/process.h"
#include "support/tool_run.h"

using namespace corvalune_test;

namespace {

// The eleven controls at index 0, two members each (the plugin's default
// count), removed again at the end.
class CardControls : public corvalune_test::EqCardControls {
protected:
    CardControls() : EqCardControls(2) {}

    // Member 0 holds the setting; member 1 holds something else, which must
    // not count.
    void set(bool enabled, const std::vector<long> &gains)
    {
        ASSERT_EQ(client_->write(kEnabled, {enabled ? 1 : 0, enabled ? 0 : 1}), 0);
        for (size_t b = 0; b < kBands; b++)
            ASSERT_EQ(client_->write(band_element(b),
                                     {gains[b], gains[b] == kGainMin ? kGainMax : kGainMin}),
                      0);
    }

    std::string card_arg() const { return "--from-card " + std::to_string(card_); }
};

const std::vector<long> kCardGains = {3, -2, 0, 5, 0, -6, 0, 12, -24, 1};
const char *const kCardGainsText = "3,-2,0,5,0,-6,0,12,-24,1";

// The band table and the grid of a --response run, without its first line.
std::string response_body(const std::string &output)
{
    return output.substr(output.find('\n'));
}

TEST_F(CardControls, ResponseIsThatOfTheSameGainsGivenByHand)
{
    set(true, kCardGains);
    const auto from_card = tool(card_arg() + " --response --rate 44100");
    ASSERT_EQ(from_card.exit_code, 0) << from_card.output;
    EXPECT_NE(from_card.output.find("card " + std::to_string(card_) + " (" + kCardGainsText +
                                    " dB, on)"),
              std::string::npos)
        << from_card.output;
    const auto by_hand = tool(std::string("--gains ") + kCardGainsText + " --response --rate 44100");
    ASSERT_EQ(by_hand.exit_code, 0) << by_hand.output;
    EXPECT_EQ(response_body(from_card.output), response_body(by_hand.output));
}

TEST_F(CardControls, SwitchedOffTheResponseIsFlat)
{
    set(false, kCardGains);
    const auto r = tool(card_arg() + " --response");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("dB, off)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("switched off: samples pass unchanged"), std::string::npos);
    EXPECT_EQ(r.output.find("+12.00"), std::string::npos) << r.output;
}

std::vector<int16_t> read_s16(const std::string &path)
{
    SF_INFO info;
    return corvalune_test::read_file<int16_t>(path, info);
}

TEST_F(CardControls, FilesAreEqualizedWithTheCardsGainsOrCopiedWhenOff)
{
    const std::string dir = testing::TempDir();
    const std::string in = dir + "card_eq_in.wav", out = dir + "card_eq_out.wav";
    std::vector<int16_t> samples(2 * 4800);
    uint32_t seed = 3;
    for (auto &s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768) / 4;
    }
    ASSERT_NO_FATAL_FAILURE(
        corvalune_test::write_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 2, samples));

    set(true, kCardGains);
    auto r = tool(card_arg() + " " + shell_quote(in) + " " + shell_quote(out));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto eq = corvalune::tool::new_plugin_eq_state(SND_PCM_FORMAT_S16_LE, 2, 32000);
    int32_t gains[PLUGIN_CONTROL_N_BANDS];
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; b++)
        gains[b] = static_cast<int32_t>(kCardGains[b]);
    eq_set_band_gains_int(eq.get(), gains);
    std::vector<int16_t> expected = samples;
    eq_process(eq.get(), expected.data(), expected.data(), 4800);
    EXPECT_EQ(read_s16(out), expected);
    EXPECT_NE(expected, samples);

    set(false, kCardGains);
    r = tool(card_arg() + " " + shell_quote(in) + " " + shell_quote(out));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(read_s16(out), samples);
}

TEST_F(CardControls, ACardWithoutTheControlsIsAnError)
{
    remove_all();
    const auto r = tool(card_arg() + " --response");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("corvalune-eq: card " + std::to_string(card_) +
                            " has no Corvalune controls"),
              std::string::npos)
        << r.output;
}

// What the bash completion offers after these words and a last, partly
// typed one.
corvalune_test::command_result completed(const std::string &words, const std::string &typed)
{
    return run_command(
        "bash --norc --noprofile -c 'source \"$1\"; shift; COMP_WORDS=(\"$@\");"
        " COMP_CWORD=$(($# - 1)); _corvalune_eq; printf \"%s\\n\" \"${COMPREPLY[@]}\"' bash " +
        shell_quote(CORVALUNE_SOURCE_DIR "/tools/eq/corvalune-eq.bash") + " " + words + " " +
        shell_quote(typed));
}

// The bash completion offers the numbers of the cards there are: the rig's
// loopback card 0 and dummy card 1; and their ids once a letter is typed.
TEST(CardCompletion, OffersTheCardNumbers)
{
    if (find_card("Loopback") != 0 || find_card("Dummy") != 1)
        GTEST_SKIP() << "needs the loopback card as card 0 and the dummy card as card 1: card "
                        "tests run inside the ALSA rig (scripts/alsa-vm)";
    for (const char *option : {"--to-card", "-c", "--from-card="}) {
        SCOPED_TRACE(option);
        std::string words = shell_quote(CORVALUNE_EQ_PROGRAM) + " " + option;
        if (words.back() == '=')
            words.replace(words.size() - 1, 1, " =");
        const auto r = completed(words, "");
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, "0\n1\n");
        const auto ids = completed(words, "L");
        EXPECT_EQ(ids.exit_code, 0) << ids.output;
        EXPECT_EQ(ids.output, "Loopback\n");
    }
}

} // namespace
