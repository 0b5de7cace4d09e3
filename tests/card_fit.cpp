// corvalune-eq --fit FILE --to-card N on a real sound card: the rig's dummy
// card carries the eleven controls as the plugin makes them, the fitted
// gains land on them and --from-card reads them back; a fit that fails
// writes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugin_control.h"
#include "response.h"
#include "support/band_names.h"
#include "support/card.h"
#include "support/process.h"

using corvalune_test::ControlClient;
using corvalune_test::Element;
using corvalune_test::run_command;
using corvalune_test::shell_quote;

namespace {

const Element kEnabled{"Corvalune Enabled"};

Element band_element(int band)
{
    return {corvalune_test::band_control_name(static_cast<unsigned>(band))};
}

class FitToCard : public testing::Test {
protected:
    void SetUp() override
    {
        card_ = corvalune_test::find_card("Dummy");
        if (card_ < 0)
            GTEST_SKIP() << "no sound card \"Dummy\" on this machine: card tests run inside "
                            "the ALSA rig (scripts/alsa-vm)";
        client_ = std::make_unique<ControlClient>(card_);
        ASSERT_TRUE(client_->ok()) << snd_strerror(client_->open_error());
        remove_all();
        ASSERT_EQ(client_->add_boolean(kEnabled, 1), 0);
        for (int b = 0; b < 10; b++)
            ASSERT_EQ(client_->add_integer(band_element(b), 1, -24, 12, 1), 0) << b;
        char pattern[] = "/tmp/corvalune-fit-card-XXXXXX";
        dir_ = mkdtemp(pattern);
    }

    void TearDown() override
    {
        if (client_)
            remove_all();
        if (!dir_.empty())
            run_command("rm -rf " + shell_quote(dir_));
    }

    void remove_all()
    {
        EXPECT_EQ(client_->remove_if_present(kEnabled), 0);
        for (int b = 0; b < 10; b++)
            EXPECT_EQ(client_->remove_if_present(band_element(b)), 0);
    }

    corvalune_test::command_result tool(const std::string &args)
    {
        return run_command(shell_quote(CORVALUNE_EQ_PROGRAM) + " " + args);
    }

    std::vector<long> card_values()
    {
        std::vector<long> values;
        for (int b = 0; b < 10; b++)
            values.push_back(client_->state(band_element(b)).values.at(0));
        values.push_back(client_->state(kEnabled).values.at(0));
        return values;
    }

    int card_ = -1;
    std::unique_ptr<ControlClient> client_;
    std::string dir_;
};

TEST_F(FitToCard, TheFittedGainsReadBackFromTheCard)
{
    // The designed response of known gains, as a GraphicEQ line.
    const corvalune::tool::band_gains gains = {-3, 7, 0, -12, 2, 0, 5, -24, 12, 1};
    const corvalune::tool::designed_response designed(48000, gains);
    std::string line = "GraphicEQ:";
    for (double f = 20; f < 20001; f *= 1.0595) {
        char entry[48];
        std::snprintf(entry, sizeof entry, "%s %.0f %.2f", f == 20 ? "" : ";", f,
                      designed.db_at(std::round(f)));
        line += entry;
    }
    char last[48];
    std::snprintf(last, sizeof last, "; 20000 %.2f\n", designed.db_at(20000));
    std::ofstream(dir_ + "/target.txt") << line << last;

    const auto written =
        tool("--fit " + shell_quote(dir_ + "/target.txt") + " --to-card " + std::to_string(card_));
    ASSERT_EQ(written.exit_code, 0) << written.output;
    EXPECT_NE(written.output.find("--gains -3,7,0,-12,2,0,5,-24,12,1\n"), std::string::npos)
        << written.output;
    EXPECT_EQ(card_values(), (std::vector<long>{-3, 7, 0, -12, 2, 0, 5, -24, 12, 1, 1}));

    const auto read = tool("--from-card " + std::to_string(card_) + " --response");
    ASSERT_EQ(read.exit_code, 0) << read.output;
    EXPECT_NE(read.output.find("(-3,7,0,-12,2,0,5,-24,12,1 dB, on)"), std::string::npos)
        << read.output;
}

TEST_F(FitToCard, AFailedFitWritesNothing)
{
    const auto before = card_values();
    // Frequencies that do not increase, then a target short of the range.
    for (const char *text : {"20,1\n1000,2\n500,3\n20000,0\n", "100,1\n1000,2\n10000,3\n"}) {
        std::ofstream(dir_ + "/bad.csv") << text;
        const auto r =
            tool("--fit " + shell_quote(dir_ + "/bad.csv") + " --to-card " + std::to_string(card_));
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_EQ(card_values(), before) << text;
    }
}

} // namespace
