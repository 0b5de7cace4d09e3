// corvalune-eq --to-card on a real sound card: the rig's dummy card carries
// the eleven controls as the plugin makes them (two members each), and the
// tool must write the gains onto every member and set the switch, through
// the control interface, readable by --from-card and by amixer alike. It
// creates nothing: a card without the controls, or with one missing, is
// reported by name and left as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin_control.h"
#include "support/eq_card_controls.h"
#include "support/process.h"

using namespace corvalune_test;

namespace {

class ToCard : public corvalune_test::EqCardControls {
protected:
    ToCard() : EqCardControls(2) {}

    std::string to_card() const { return "--to-card " + std::to_string(card_); }

    // Every member of every band, then of the switch.
    std::vector<long> card_values()
    {
        std::vector<long> values;
        for (size_t b = 0; b < kBands; b++)
            for (long v : client_->state(band_element(b)).values)
                values.push_back(v);
        for (long v : client_->state(kEnabled).values)
            values.push_back(v);
        return values;
    }

    static std::vector<long> both_members(const std::vector<long> &gains, bool on)
    {
        std::vector<long> values;
        for (long g : gains)
            values.insert(values.end(), {g, g});
        values.insert(values.end(), {on ? 1L : 0L, on ? 1L : 0L});
        return values;
    }

};

struct written_case {
    const char *args;
    std::vector<long> gains;
    const char *gains_text;
};

TEST_F(ToCard, GainsAndSwitchReadBackThroughFromCardAndAmixer)
{
    const written_case cases[] = {
        {"--preset loudness", {6, 6, 0, 0, 0, -3, 0, 0, 4, 4}, "6,6,0,0,0,-3,0,0,4,4"},
        {"--gains -24,12,0,5,-1,0,0,3,2,-7", {-24, 12, 0, 5, -1, 0, 0, 3, 2, -7},
         "-24,12,0,5,-1,0,0,3,2,-7"},
    };
    for (const written_case &c : cases) {
        SCOPED_TRACE(c.args);
        const auto written = tool(to_card() + " " + c.args);
        ASSERT_EQ(written.exit_code, 0) << written.output;
        EXPECT_EQ(written.output, "");
        EXPECT_EQ(card_values(), both_members(c.gains, true));

        const auto read = tool("--from-card " + std::to_string(card_) + " --response");
        ASSERT_EQ(read.exit_code, 0) << read.output;
        EXPECT_NE(read.output.find("card " + std::to_string(card_) + " (" + c.gains_text +
                                   " dB, on)"),
                  std::string::npos)
            << read.output;

        for (size_t b = 0; b < kBands; b++) {
            const auto amixer = run_command("amixer -c " + std::to_string(card_) +
                                            " cget name=" + shell_quote(band_element(b).name));
            ASSERT_EQ(amixer.exit_code, 0) << amixer.output;
            const std::string g = std::to_string(c.gains[b]);
            EXPECT_NE(amixer.output.find(": values=" + g + "," + g + "\n"), std::string::npos)
                << amixer.output;
        }
    }

    // --off switches the equalizer off and leaves the gains.
    const auto off = tool(to_card() + " --off");
    ASSERT_EQ(off.exit_code, 0) << off.output;
    EXPECT_EQ(card_values(), both_members(cases[1].gains, false));
    const auto amixer = run_command("amixer -c " + std::to_string(card_) +
                                    " cget name='Corvalune Enabled'");
    EXPECT_NE(amixer.output.find(": values=off,off\n"), std::string::npos) << amixer.output;
    // And with gains, writes them and keeps it off.
    const auto off_with_gains = tool(to_card() + " --preset bass --off");
    ASSERT_EQ(off_with_gains.exit_code, 0) << off_with_gains.output;
    EXPECT_EQ(card_values(), both_members({8, 6, 3, 0, 0, 0, 0, 0, 0, 0}, false));
}

TEST_F(ToCard, ACardWithoutTheControlsGetsNoneAndIsTold)
{
    remove_all();
    const auto r = tool(to_card() + " --preset loudness");
    EXPECT_EQ(r.exit_code, 1);
    const std::string n = std::to_string(card_);
    EXPECT_EQ(r.output, "corvalune-eq: card " + n +
                            " has no Corvalune controls, and --to-card creates none: they "
                            "appear when a corvalune PCM with them is opened once, e.g. aplay "
                            "-D 'corvalune:SLAVE=\"hw:" + n + "\",CARD=" + n + "' any.wav\n");
    EXPECT_FALSE(client_->state(kEnabled).exists);
    for (size_t b = 0; b < kBands; b++)
        EXPECT_FALSE(client_->state(band_element(b)).exists) << b;
}

// A missing element is named, and nothing is written to the others.
TEST_F(ToCard, AMissingControlIsNamedAndNothingIsWritten)
{
    struct missing_case {
        std::vector<Element> removed;
        const char *args;
        const char *named;
    };
    const missing_case cases[] = {
        {{band_element(3)}, "--preset loudness", "'Corvalune Band 3 freq 250 Hz'"},
        {{band_element(0), band_element(9)}, "--preset loudness",
         "'Corvalune Band 0 freq 31.5 Hz', 'Corvalune Band 9 freq 16 kHz'"},
        {{kEnabled}, "--off", "'Corvalune Enabled'"},
    };
    for (const missing_case &c : cases) {
        SCOPED_TRACE(c.named);
        for (const Element &e : c.removed)
            ASSERT_EQ(client_->remove(e), 0);
        const std::vector<long> before = card_values();
        const auto r = tool(to_card() + " " + c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find("corvalune-eq: card " + std::to_string(card_) + " lacks " +
                                c.named + "; nothing was written ("),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(card_values(), before);
        for (const Element &e : c.removed) {
            EXPECT_FALSE(client_->state(e).exists) << e.name;
            ASSERT_EQ(e.name == kEnabled.name
                          ? client_->add_boolean(e, 2)
                          : client_->add_integer(e, 2, kGainMin, kGainMax, kGainStep),
                      0);
        }
    }
}

// Of several elements of one name the one at index 0 counts, as for the
// plugin's definitions without index, also when one at a higher index was
// made first and so stands first in the card's list.
TEST_F(ToCard, TheElementAtIndexZeroCountsWhateverTheOrderOfCreation)
{
    Element switch_2 = kEnabled, band_2 = band_element(5);
    switch_2.index = band_2.index = 2;
    ASSERT_EQ(client_->remove(kEnabled), 0);
    ASSERT_EQ(client_->remove(band_element(5)), 0);
    ASSERT_EQ(client_->add_boolean(switch_2, 2), 0);
    ASSERT_EQ(client_->add_integer(band_2, 2, kGainMin, kGainMax, kGainStep), 0);
    ASSERT_EQ(client_->add_boolean(kEnabled, 2), 0);
    ASSERT_EQ(client_->add_integer(band_element(5), 2, kGainMin, kGainMax, kGainStep), 0);

    const std::vector<long> band_2_before = client_->state(band_2).values;
    const std::vector<long> switch_2_before = client_->state(switch_2).values;

    const auto written = tool(to_card() + " --preset loudness");
    EXPECT_EQ(written.exit_code, 0) << written.output;
    EXPECT_EQ(card_values(), both_members({6, 6, 0, 0, 0, -3, 0, 0, 4, 4}, true));
    EXPECT_EQ(client_->state(band_2).values, band_2_before);
    EXPECT_EQ(client_->state(switch_2).values, switch_2_before);
    const auto read = tool("--from-card " + std::to_string(card_) + " --response");
    EXPECT_NE(read.output.find("(6,6,0,0,0,-3,0,0,4,4 dB, on)"), std::string::npos)
        << read.output;

    EXPECT_EQ(client_->remove(switch_2), 0);
    EXPECT_EQ(client_->remove(band_2), 0);
}

// The switch alone needs no band controls.
TEST_F(ToCard, OffNeedsOnlyTheSwitch)
{
    for (size_t b = 0; b < kBands; b++)
        ASSERT_EQ(client_->remove(band_element(b)), 0);
    ASSERT_EQ(client_->write(kEnabled, {1, 1}), 0);
    const auto r = tool(to_card() + " --off");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(client_->state(kEnabled).values, (std::vector<long>{0, 0}));
}

// Gains the card's controls cannot hold are refused before anything is written.
TEST_F(ToCard, GainsTheControlsCannotHoldAreRefused)
{
    struct refused_case {
        const char *args;
        const char *message;
    };
    const refused_case cases[] = {
        {"--gains 0,1.5,0,0,0,0,0,0,0,0",
         "'Corvalune Band 1 freq 63 Hz' on hw:CARD takes whole dB from -24 to 12, not 1.5"},
        {"--unlimited --gains 0,0,0,0,0,0,0,0,0,13",
         "'Corvalune Band 9 freq 16 kHz' on hw:CARD takes whole dB from -24 to 12, not 13"},
        {"--unlimited --gains -25,0,0,0,0,0,0,0,0,0",
         "'Corvalune Band 0 freq 31.5 Hz' on hw:CARD takes whole dB from -24 to 12, not -25"},
    };
    const std::vector<long> before = card_values();
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string message = c.message;
        message.replace(message.find("CARD"), 4, std::to_string(card_));
        const auto r = tool(to_card() + " " + c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, "corvalune-eq: " + message + "; nothing was written\n");
        EXPECT_EQ(card_values(), before);
    }
}

} // namespace
