// corvalune-mixer's pure parts: the key table, what a key does to the card's
// settings (stepping and clamping of bands and preamp, on/off), the sliders'
// rows and the response curve's rows and headroom.
#include <gtest/gtest.h>

#include <cmath>
#include <curses.h>
#include <string>

#include "mixer/bindings.h"
#include "mixer/mixer_model.h"
#include "mixer/scale.h"
#include "presets/presets.h"

using namespace corvalune::tool;

namespace {

TEST(MixerKeys, EachKeyAsksForItsAction)
{
    struct row {
        int key;
        mixer_action action;
    };
    // The character '0' and the integer 0 are separate rows: the first asks for zero, the second,
    // like 'x' and '1', for no action. Comparing a key with 0 where '0' is meant would break both.
    const row rows[] = {
        {KEY_LEFT, mixer_action::select_left},  {'h', mixer_action::select_left},
        {KEY_RIGHT, mixer_action::select_right}, {'l', mixer_action::select_right},
        {KEY_UP, mixer_action::up_1db},          {'k', mixer_action::up_1db},
        {KEY_DOWN, mixer_action::down_1db},      {'j', mixer_action::down_1db},
        {KEY_PPAGE, mixer_action::up_6db},       {KEY_NPAGE, mixer_action::down_6db},
        {'0', mixer_action::zero},               {'m', mixer_action::toggle},
        {'p', mixer_action::presets},            {'s', mixer_action::save},
        {'a', mixer_action::swap_ab},            {'q', mixer_action::quit},
        {27, mixer_action::quit},                {'x', mixer_action::none},
        {'1', mixer_action::none},               {0, mixer_action::none},
    };
    for (const row &r : rows)
        EXPECT_EQ(action_for_key(r.key), r.action) << "key " << r.key;
}

TEST(MixerKeys, TheHelpLineNamesEveryKeyAndFitsEightyColumns)
{
    const std::string help = help_line();
    // 79 leaves the last of eighty columns free.
    EXPECT_LE(help.size(), 79u) << help;
    // Only these fragments are looked for, so the wording around them may change while each stays
    // in the line.
    for (const char *part : {"band", "1dB", "PgUp", "6dB", "0:", "m:", "p:", "s:", "a:", "q:"})
        EXPECT_NE(help.find(part), std::string::npos) << part << " in " << help;
}

// Slots run from band 0 to kBands - 1, with kPreampSlot next. A step past either end returns the
// same slot: the slot is unsigned, so 0 minus 1 would otherwise wrap to a huge index.
TEST(MixerModel, FocusMovesOverTheBandsToThePreampAndStopsAtTheEnds)
{
    EXPECT_EQ(next_slot(0, -1), 0u);
    EXPECT_EQ(next_slot(0, 1), 1u);
    EXPECT_EQ(next_slot(kBands - 1, 1), kPreampSlot);
    EXPECT_EQ(next_slot(kPreampSlot, 1), kPreampSlot);
    EXPECT_EQ(next_slot(kPreampSlot, -1), kBands - 1);
}

// Builds a card whose bands are all present. Only band 3 gets a level, so a test can tell a change
// to it from one that touches its neighbours.
card_settings settings_with(double band3, std::optional<double> preamp, bool enabled = true)
{
    card_settings s;
    s.enabled = s.has_switch = enabled;
    // The chained assignment above leaves has_switch false when enabled is false. Setting it again
    // gives a switched-off card a switch too, which the on/off test relies on.
    s.has_switch = true;
    s.has_band.fill(true);
    s.gains[3] = band3;
    s.preamp_db = preamp;
    return s;
}

TEST(MixerModel, KeysStepBandsAndPreampWithinTheirRanges)
{
    struct row {
        mixer_action action;
        std::size_t slot;
        double band3, preamp;
        std::optional<double> wanted; // the band's or the preamp's new level; none: no write
    };
    // Bands stop at 12 and -24 dB, the preamp at 0 and -24. A step that overshoots lands on the
    // limit: 9 + 6 gives 12, -20 - 6 gives -24, and the preamp's -3 + 6 gives 0. A level already
    // at its target yields no change, so nothing is written. Fractions survive a step: -8.5 + 1 is
    // -7.5.
    const row rows[] = {
        {mixer_action::up_1db, 3, 0, -8, 1},       {mixer_action::down_1db, 3, 0, -8, -1},
        {mixer_action::up_6db, 3, 9, -8, 12},      {mixer_action::up_1db, 3, 12, -8, std::nullopt},
        {mixer_action::down_6db, 3, -20, -8, -24}, {mixer_action::down_1db, 3, -24, 0, std::nullopt},
        {mixer_action::zero, 3, 5, -8, 0},         {mixer_action::zero, 3, 0, -8, std::nullopt},
        {mixer_action::up_1db, kPreampSlot, 0, -8.5, -7.5},
        {mixer_action::up_6db, kPreampSlot, 0, -3, 0},
        {mixer_action::up_1db, kPreampSlot, 0, 0, std::nullopt},
        {mixer_action::down_6db, kPreampSlot, 0, -20, -24},
        {mixer_action::zero, kPreampSlot, 0, -8.5, 0},
        {mixer_action::select_left, 3, 0, -8, std::nullopt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("action " + std::to_string(static_cast<int>(r.action)) + " slot " +
                     std::to_string(r.slot) + " from " + std::to_string(r.band3));
        const auto change = change_for(r.action, settings_with(r.band3, r.preamp), r.slot);
        // Once this holds, a change implies a wanted level, so the dereferences of r.wanted below
        // are valid. A mismatch ends the whole test, not just this row.
        ASSERT_EQ(change.has_value(), r.wanted.has_value());
        if (!change)
            continue;
        EXPECT_TRUE(change->enabled);
        if (r.slot == kPreampSlot) {
            // A preamp step carries no gains and gives its own level, while a band step carries
            // the gains and leaves the preamp to be worked out.
            EXPECT_FALSE(change->gains);
            EXPECT_EQ(change->preamp.mode, preamp_request::given);
            EXPECT_EQ(change->preamp.db, *r.wanted);
        } else {
            ASSERT_TRUE(change->gains);
            EXPECT_EQ((*change->gains)[3], *r.wanted);
            // Band 2 started at 0, so this shows that the step stayed on band 3.
            EXPECT_EQ((*change->gains)[2], 0);
            // As --to-card does: the preamp follows the gains.
            EXPECT_EQ(change->preamp.mode, preamp_request::automatic);
        }
    }
}

TEST(MixerModel, OnOffKeepsTheGainsAndLetsThePreampFollowThem)
{
    for (bool enabled : {true, false}) {
        // The slot is 0 while the raised band is 3: the toggle carries the gains along whatever
        // has the focus. The preamp set to -6 is not passed on as a given level.
        const auto change = change_for(mixer_action::toggle, settings_with(4, -6, enabled), 0);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->enabled, !enabled);
        ASSERT_TRUE(change->gains);
        EXPECT_EQ((*change->gains)[3], 4);
        EXPECT_EQ(change->preamp.mode, preamp_request::automatic);
    }
}

TEST(MixerScale, SlidersRunFromTwelveDownToMinusTwentyFour)
{
    // Ten rows span 36 dB in nine steps of 4 dB, so 0 dB is 12 / 4 = 3 rows down. Levels outside
    // the range are held to the end rows.
    EXPECT_EQ(slider_row(12, 10), 0);
    EXPECT_EQ(slider_row(0, 10), 3);
    EXPECT_EQ(slider_row(-24, 10), 9);
    EXPECT_EQ(slider_row(40, 10), 0);
    EXPECT_EQ(slider_row(-60, 10), 9);
}

// Columns are spaced evenly in octaves, so the point midway between two of them is the geometric
// mean of their frequencies, not the average.
TEST(MixerScale, CurveColumnsPutTheBandCentresUnderTheirBands)
{
    // Six columns a band: the centre lies between the band's third and fourth.
    EXPECT_NEAR(std::sqrt(column_frequency(2, 60) * column_frequency(3, 60)), 31.25, 1e-9);
    // Band 5 covers columns 30 to 35, and its centre is five octaves above band 0's: 31.25 * 32 =
    // 1000.
    EXPECT_NEAR(std::sqrt(column_frequency(32, 60) * column_frequency(33, 60)), 1000, 1e-9);
    EXPECT_LT(column_frequency(59, 60), kMixerRate / 2.0);
}

// The row of the mark in each column.
std::vector<int> mark_rows(const std::vector<std::string> &rows)
{
    // -1 stands for a column without a mark. The width comes from the first row, so there must be
    // at least one, and no later row may be wider.
    std::vector<int> at(rows[0].size(), -1);
    for (std::size_t r = 0; r < rows.size(); r++)
        for (std::size_t x = 0; x < rows[r].size(); x++)
            if (rows[r][x] != ' ') {
                // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
                // returning a vector can't do. After a failure the lower mark is kept.
                EXPECT_EQ(at[x], -1) << "two marks in column " << x;
                at[x] = static_cast<int>(r);
            }
    return at;
}

TEST(MixerScale, TheCurveIsTheDesignedResponseWithThePreamp)
{
    // Flat at 0 dB: every mark the middle of the 0 dB row (row 2 of 7).
    const auto flat = curve_rows({}, 60, 7);
    // Must hold before flat[2] is read.
    ASSERT_EQ(flat.size(), 7u);
    EXPECT_EQ(flat[2], std::string(60, '-'));

    // 1 kHz at +12 dB: the top row there, 0 dB far from it.
    output_response raised;
    // Seven rows from 12 to -24 dB are 6 dB apart, which puts +12 in row 0, 0 dB in row 2 and -12
    // in row 4.
    raised.gains[5] = 12;
    const auto at = mark_rows(curve_rows(raised, 60, 7));
    EXPECT_EQ(at[32], 0);
    EXPECT_EQ(at[33], 0);
    EXPECT_EQ(at[0], 2);
    EXPECT_EQ(at[59], 2);

    // The preamp lowers all of it; off leaves the preamp alone.
    raised.preamp_db = -12;
    // At 1 kHz, +12 and -12 cancel to 0 dB, row 2; column 0 has only the preamp's -12, row 4.
    // Switched off, column 32 drops to row 4 as well.
    EXPECT_EQ(mark_rows(curve_rows(raised, 60, 7))[32], 2);
    EXPECT_EQ(mark_rows(curve_rows(raised, 60, 7))[0], 4);
    raised.enabled = false;
    EXPECT_EQ(mark_rows(curve_rows(raised, 60, 7))[32], 4);
}

TEST(MixerScale, HeadroomIsWhatTheHighestPointLeavesBelowFullScale)
{
    output_response bass;
    bass.gains = preset_gains(named_preset("bass"));
    // The preamp is derived from these gains, so the peak should end just under full scale, with
    // less than 0.5 dB to spare.
    bass.preamp_db = preamp_needed(bass.gains);
    const headroom h = headroom_of(bass);
    EXPECT_GT(h.peak_freq, 20);
    EXPECT_LT(h.peak_freq, 100);
    EXPECT_LE(h.peak_db, 0);
    EXPECT_GE(h.left_db, 0);
    EXPECT_LT(h.left_db, 0.5);

    bass.preamp_db = 0;
    // Without the preamp the boost goes more than 7 dB over full scale, and the headroom turns
    // negative instead of stopping at 0.
    EXPECT_LT(headroom_of(bass).left_db, -7);
    bass.enabled = false;
    // With the bands off and the preamp at 0 the response is flat at 0 dB, which leaves exactly
    // nothing.
    EXPECT_EQ(headroom_of(bass).left_db, 0);
}

} // namespace
