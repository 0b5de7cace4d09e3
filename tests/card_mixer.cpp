// corvalune-mixer on a real card, in a terminal as a user runs it: tmux at
// 80x24 over the rig's dummy card ("Dummy", named by its id) carrying the
// eleven controls. What the screen shows, what keys write (read back with
// amixer), what another mixer writes (shown within a second), a preset
// saved with `s` that corvalune-eq then lists, and a card without the
// controls.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/eq_card_controls.h"
#include "support/process.h"
#include "support/terminal_session.h"
#include "support/tool_run.h"

using namespace corvalune_test;
using namespace std::chrono_literals;

namespace {

const char *const kLabels[] = {"31.5", "63", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"};

class MixerOnCard : public EqCardControls {
protected:
    MixerOnCard() : EqCardControls(2), dir_("corvalune-mixer-") {}

    void SetUp() override
    {
        EqCardControls::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!have_tmux())
            GTEST_SKIP() << "tmux is not installed (scripts/test installs it)";
    }

    // The mixer in tmux, with its presets in the scratch folder.
    std::unique_ptr<terminal_session> start()
    {
        const std::string env = "env HOME=" + shell_quote(dir_.file("")) +
                                " XDG_CONFIG_HOME=" + shell_quote(dir_.file("config")) + " ";
        auto session = std::make_unique<terminal_session>(
            dir_.file(""), "mixer",
            env + shell_quote(CORVALUNE_MIXER_PROGRAM) + " -c Dummy; sleep 60", 80, 24);
        EXPECT_TRUE(session->ok());
        return session;
    }

    // Member 0 of a control as amixer reads it ("values=4,4" gives "4").
    std::string amixer_value(const std::string &name)
    {
        const auto r = run_command("amixer -c " + std::to_string(card_) + " cget name=" +
                                   shell_quote(name));
        const std::size_t at = r.output.find(": values=");
        if (r.exit_code != 0 || at == std::string::npos)
            return "(" + r.output + ")";
        const std::size_t from = at + 9;
        return r.output.substr(from, r.output.find_first_of(",\n", from) - from);
    }

    bool wait_amixer(const std::string &name, const std::string &wanted)
    {
        for (int i = 0; i < 20; i++) {
            if (amixer_value(name) == wanted)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    scratch_dir dir_;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The value shown above band's label: the word on the row over the labels'
// row, in the label's columns.
std::string shown_value(const std::string &screen, std::size_t band)
{
    const auto lines = lines_of(screen);
    for (std::size_t i = 1; i < lines.size(); i++) {
        if (lines[i].find("31.5") == std::string::npos || lines[i].find("16k") == std::string::npos)
            continue;
        // Labels stand one after another: find this one after the one before.
        std::size_t at = 0;
        for (std::size_t b = 0; b <= band; b++)
            at = lines[i].find(kLabels[b], b == 0 ? 0 : at + 1);
        const std::string &above = lines[i - 1];
        const std::size_t start = above.find_last_of(' ', at) + 1;
        return above.substr(start, above.find(' ', start) - start);
    }
    return "(no labels)";
}

TEST_F(MixerOnCard, ShowsTheBandsAndWritesAndFollowsTheCard)
{
    for (std::size_t b = 0; b < kBands; b++)
        ASSERT_EQ(client_->write(band_element(static_cast<int>(b)), {b == 0 ? 3 : 0, 0}), 0);
    ASSERT_EQ(client_->write(kEnabled, {1, 1}), 0);
    auto mixer = start();
    std::string screen;
    ASSERT_TRUE(mixer->wait_for(
        [](const std::string &s) { return s.find("Item: 31.5 Hz band: +3 dB") != std::string::npos; },
        5s, screen))
        << screen;
    std::cout << "corvalune: corvalune-mixer at 80x24:\n" << screen;
    for (std::size_t b = 0; b < kBands; b++)
        EXPECT_EQ(shown_value(screen, b), b == 0 ? "+3" : "+0") << kLabels[b] << "\n" << screen;
    EXPECT_NE(screen.find("Equalizer ON"), std::string::npos) << screen;

    // Up on the lowest band, then Page Down on the next, 0 back on it, m off.
    mixer->send_keys("Up");
    EXPECT_TRUE(wait_amixer(band_control_name(0), "4")) << amixer_value(band_control_name(0));
    mixer->send_keys("Right PageDown");
    EXPECT_TRUE(wait_amixer(band_control_name(1), "-6")) << amixer_value(band_control_name(1));
    mixer->send_keys("0 m");
    EXPECT_TRUE(wait_amixer(band_control_name(1), "0")) << amixer_value(band_control_name(1));
    EXPECT_TRUE(wait_amixer(kEnabledName, "off")) << amixer_value(kEnabledName);

    // Another mixer's change shows within a second of amixer's exit (the
    // time counts the screen reads, each a tmux run of its own).
    ASSERT_EQ(run_command("amixer -q -c " + std::to_string(card_) + " cset name=" +
                          shell_quote(band_control_name(9)) + " -- -7")
                  .exit_code,
              0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(mixer->wait_for(
        [](const std::string &s) { return shown_value(s, 9) == "-7"; }, 1s, screen))
        << screen;
    std::cout << "corvalune: amixer's change was on the mixer's screen after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - before)
                     .count()
              << " ms\n";

    // s saves the gains under a name; corvalune-eq lists it.
    mixer->send_keys("s m i n e Enter");
    EXPECT_TRUE(mixer->wait_for(
        [](const std::string &s) { return s.find("saved preset 'mine'") != std::string::npos; },
        2s, screen))
        << screen;
    const auto listed = run_command("env HOME=" + shell_quote(dir_.file("")) +
                                    " XDG_CONFIG_HOME=" + shell_quote(dir_.file("config")) + " " +
                                    shell_quote(CORVALUNE_EQ_PROGRAM) + " --list-presets");
    EXPECT_NE(listed.output.find("mine"), std::string::npos) << listed.output;

    // q quits and gives the terminal back.
    mixer->send_keys("q");
    EXPECT_TRUE(mixer->wait_for(
        [](const std::string &s) { return s.find("m:on/off") == std::string::npos; }, 2s, screen))
        << screen;
}

TEST_F(MixerOnCard, ACardWithoutTheControlsSaysWhatIsMissingUntilTheyAppear)
{
    remove_all();
    auto mixer = start();
    std::string screen;
    EXPECT_TRUE(mixer->wait_for(
        [](const std::string &s) {
            return s.find("play through the corvalune PCM once to create them") !=
                   std::string::npos;
        },
        5s, screen))
        << screen;
    // libasound starts an integer element at its minimum.
    ASSERT_EQ(add_plugin_elements(*client_, 2), 0);
    EXPECT_TRUE(mixer->wait_for(
        [](const std::string &s) { return s.find("Item: 31.5 Hz band: -24 dB") != std::string::npos; },
        1s, screen))
        << screen;
}

} // namespace
