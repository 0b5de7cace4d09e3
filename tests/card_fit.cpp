// corvalune-eq --fit FILE --to-card N on a real sound card: the rig's dummy
// card carries the eleven controls as the plugin makes them, the fitted
// gains land on them and --from-card reads them back; a fit that fails
// writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugin_control.h"
#include "core/response.h"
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

// An Equalizer APO parametric file: the gains the report prints are the
// gains on the card.
TEST_F(FitToCard, AParametricFileLandsOnTheCard)
{
    std::ofstream(dir_ + "/eq.txt") << "Preamp: -6.3 dB\r\n"
                                       "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\r\n"
                                       "Filter 2: ON PK Fc 3300 Hz Gain 3.8 dB Q 2.45\r\n"
                                       "Filter 3: ON HSC Fc 10000 Hz Gain -1.9 dB Q 0.70\r\n";
    const auto written =
        tool("--fit " + shell_quote(dir_ + "/eq.txt") + " --to-card " + std::to_string(card_));
    ASSERT_EQ(written.exit_code, 0) << written.output;
    EXPECT_NE(written.output.find("Its Preamp: -6.3 dB is not part of the target"),
              std::string::npos)
        << written.output;
    const std::size_t at = written.output.find("\n  --gains ");
    ASSERT_NE(at, std::string::npos) << written.output;
    const std::string gains =
        written.output.substr(at + 11, written.output.find('\n', at + 11) - at - 11);
    std::vector<long> expected;
    for (std::size_t start = 0; start <= gains.size();) {
        const std::size_t comma = std::min(gains.find(',', start), gains.size());
        expected.push_back(std::stol(gains.substr(start, comma - start)));
        start = comma + 1;
    }
    expected.push_back(1);
    EXPECT_EQ(card_values(), expected) << gains;
}

TEST_F(FitToCard, AFailedFitWritesNothing)
{
    const auto before = card_values();
    // Frequencies that do not increase, a target short of the range, a
    // filter the fit cannot draw, a table whose column is not clear.
    for (const char *text :
         {"20,1\n1000,2\n500,3\n20000,0\n", "100,1\n1000,2\n10000,3\n",
          "Preamp: -3 dB\nFilter 1: ON NO Fc 1000 Hz\n",
          "frequency,raw,smoothed\n20,1,1\n20000,0,0\n"}) {
        std::ofstream(dir_ + "/bad.csv") << text;
        const auto r =
            tool("--fit " + shell_quote(dir_ + "/bad.csv") + " --to-card " + std::to_string(card_));
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_EQ(card_values(), before) << text;
    }
}

} // namespace
