// The ready PCM "corvalune" of the shipped snippet on the rig's two cards
// (Loopback as card 0, Dummy as card 1): without arguments it follows the
// system's default card, defaults.pcm.card, for both the sound and the
// controls; explicit SLAVE and CARD arguments win; and dmix behind it lets
// several players share one card.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "plugin_control.h"
#include "support/card.h"
#include "support/plugin_elements.h"
#include "support/pcm_config.h"
#include "support/process.h"

using namespace corvalune_test;

namespace {

namespace fs = std::filesystem;

// How many playback substreams of the card's first PCM device run now.
int running_playbacks(int card)
{
    int running = 0;
    std::error_code ec;
    const fs::path dir = "/proc/asound/card" + std::to_string(card) + "/pcm0p";
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        if (!entry.path().filename().string().starts_with("sub"))
            continue;
        std::ifstream status(entry.path() / "status");
        const std::string text{std::istreambuf_iterator<char>(status),
                               std::istreambuf_iterator<char>()};
        if (text.find("RUNNING") != std::string::npos)
            running++;
    }
    return running;
}

bool wait_for_playback(int card)
{
    for (int i = 0; i < 600; i++) {
        if (running_playbacks(card) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class ReadyPcm : public testing::Test {
protected:
    void SetUp() override
    {
        if (corvalune_test::find_card("Loopback") != 0 || corvalune_test::find_card("Dummy") != 1)
            GTEST_SKIP() << "needs the loopback card as card 0 and the dummy card as card 1: "
                            "card tests run inside the ALSA rig (scripts/alsa-vm)";
        dir_ = testing::TempDir() + "corvalune_ready_" + std::to_string(getpid()) + "/";
        ASSERT_EQ(run_command("mkdir -p " + shell_quote(dir_)).exit_code, 0);
        for (int card : {0, 1}) {
            clients_[card] = std::make_unique<ControlClient>(card);
            ASSERT_TRUE(clients_[card]->ok());
        }
        remove_controls();
    }

    void TearDown() override
    {
        if (clients_[0] && clients_[1])
            remove_controls();
        if (!dir_.empty())
            run_command("rm -rf " + shell_quote(dir_));
    }

    void remove_controls()
    {
        for (auto &client : clients_) {
            // The softvol in front of the equalizer makes its own.
            EXPECT_EQ(client->remove_if_present(kPreamp), 0);
            EXPECT_EQ(remove_plugin_elements(*client), 0);
        }
    }

    // The system's configuration, the snippet of this tree, then `extra`.
    std::string alsa_env(const std::string &extra)
    {
        const std::string conf = dir_ + "extra.conf";
        std::ofstream(conf) << corvalune_test::module_type_block() << extra;
        return "env ALSA_CONFIG_PATH=" +
               shell_quote("/usr/share/alsa/alsa.conf:" CORVALUNE_SOURCE_DIR
                           "/conf/60-corvalune.conf:" + conf) + " ";
    }

    // The cards holding all twelve controls: a bit per card.
    int cards_with_controls()
    {
        int cards = 0;
        for (int card : {0, 1}) {
            bool all = clients_[card]->state(kEnabled).exists &&
                       clients_[card]->state(kPreamp).exists;
            for (size_t b = 0; b < kBands; b++)
                all = all && clients_[card]->state(band_element(b)).exists;
            if (all)
                cards |= 1 << card;
        }
        return cards;
    }

    std::string dir_;
    std::unique_ptr<ControlClient> clients_[2];
};

struct follow_case {
    const char *device;
    const char *extra; // configuration after the snippet
    int sound_card;
};

TEST_F(ReadyPcm, SoundAndControlsGoWhereTheDefaultsOrTheArgumentsSay)
{
    const follow_case cases[] = {
        {"corvalune", "", 0},
        {"corvalune", "defaults.pcm.card 1\n", 1},
        {"corvalune:SLAVE=\"hw:0,0\",CARD=0", "defaults.pcm.card 1\n", 0},
        {"corvalune:SLAVE=\"hw:1,0\",CARD=1", "", 1},
    };
    for (const follow_case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " with '" + c.extra + "'");
        remove_controls();
        corvalune_test::background_command player(
            "exec " + alsa_env(c.extra) + "aplay -q -D " + shell_quote(c.device) +
            " -t raw -f S16_LE -r 48000 -c 2 -d 2 /dev/zero");
        EXPECT_TRUE(wait_for_playback(c.sound_card)) << "card " << c.sound_card << " never played";
        EXPECT_EQ(running_playbacks(1 - c.sound_card), 0);
        const auto played = player.wait();
        EXPECT_EQ(played.exit_code, 0) << played.output;
        EXPECT_EQ(cards_with_controls(), 1 << c.sound_card);
    }
}

// dmix mixes straight into a hw device, so it goes behind the equalizer:
// two players at once, each with its own equalizer on the same controls,
// share one substream of the card.
TEST_F(ReadyPcm, TwoPlayersShareTheCardThroughDmixBehindIt)
{
    const std::string env = alsa_env("");
    const std::string play = env + "aplay -q -D " +
                             shell_quote("corvalune:SLAVE=\"dmix:0\",CARD=0") +
                             " -t raw -f S16_LE -r 48000 -c 2 ";
    corvalune_test::background_command first("exec " + play + "-d 8 /dev/zero");
    ASSERT_TRUE(wait_for_playback(0));
    corvalune_test::background_command second("exec " + play + "-d 3 /dev/zero");
    // Two substreams would run at some moment if each player had its own.
    int most = 0;
    for (int i = 0; i < 60; i++) {
        most = std::max(most, running_playbacks(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(most, 1) << "the players did not share one substream";
    const auto second_played = second.wait();
    EXPECT_EQ(second_played.exit_code, 0) << second_played.output;
    const auto first_played = first.wait();
    EXPECT_EQ(first_played.exit_code, 0) << first_played.output;
    EXPECT_EQ(cards_with_controls(), 1);
}

} // namespace
