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
#include "support/eq_card_controls.h"
#include "support/process.h"

using namespace corvalune_test;

namespace {

class FitToCard : public corvalune_test::EqCardControls {
protected:
    FitToCard() : EqCardControls(1) {}

    void SetUp() override
    {
        EqCardControls::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char pattern[] = "/tmp/corvalune-fit-card-XXXXXX";
        dir_ = mkdtemp(pattern);
    }

    void TearDown() override
    {
        EqCardControls::TearDown();
        if (!dir_.empty())
            run_command("rm -rf " + shell_quote(dir_));
    }

    std::vector<long> card_values()
    {
        std::vector<long> values;
        for (size_t b = 0; b < kBands; b++)
            values.push_back(client_->state(band_element(b)).values.at(0));
        values.push_back(client_->state(kEnabled).values.at(0));
        return values;
    }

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
