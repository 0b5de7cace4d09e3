// Fitting a target curve with corvalune-eq --fit: designed responses of
// known whole-decibel gains come back exactly, smooth and narrow targets are
// fitted better than rounding the target at the band centres, both file
// formats read the same curve, and bad targets fail with a clear message
// before anything is written.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fit/fit.h"
#include "fit/fit_report.h"
#include "core/response.h"
#include "support/tool_run.h"

namespace {

using corvalune_test::exists;
using corvalune_test::expect_refused;
using corvalune_test::run_program;
using corvalune_test::run_result;
using corvalune_test::scratch_dir;
using corvalune_test::slurp;
using corvalune_test::write_file;
using corvalune::tool::band_centres;
using corvalune::tool::band_gains;
using corvalune::tool::designed_response;
using corvalune::tool::fit_options;
using corvalune::tool::fit_result;
using corvalune::tool::fit_target;
using corvalune::tool::kTargetLineLimit;
using corvalune::tool::kTargetSizeLimit;
using corvalune::tool::target_curve;

// ---- Targets ----------------------------------------------------------------

// Frequencies from lo to hi, steps to the octave, rounded to `digits`
// decimals as a published table would hold them.
std::vector<double> table_frequencies(double lo, double hi, double steps, int digits)
{
    std::vector<double> f;
    const double scale = std::pow(10.0, digits);
    for (double v = lo; v <= hi * 1.0001; v *= std::exp2(1 / steps)) {
        const double rounded = std::round(v * scale) / scale;
        if (f.empty() || rounded > f.back())
            f.push_back(rounded);
    }
    if (f.back() < hi)
        f.push_back(hi);
    return f;
}

target_curve curve_of(const std::vector<double> &freqs, double (*db)(double), int digits = 6)
{
    target_curve t{"synthetic", freqs, {}};
    const double scale = std::pow(10.0, digits);
    for (double f : freqs)
        t.db.push_back(std::round(db(f) * scale) / scale);
    return t;
}

// The designed response of gains, at the given frequencies, rounded to
// `digits` decimals.
target_curve designed_target(uint32_t rate, const band_gains &gains,
                             const std::vector<double> &freqs, int digits)
{
    const designed_response designed(rate, gains);
    target_curve t{"designed", freqs, {}};
    const double scale = std::pow(10.0, digits);
    for (double f : freqs)
        t.db.push_back(std::round(designed.db_at(f) * scale) / scale);
    return t;
}

std::string csv_text(const target_curve &t)
{
    std::string text = "frequency,raw\n";
    char row[64];
    for (std::size_t i = 0; i < t.freq.size(); i++) {
        std::snprintf(row, sizeof row, "%.2f,%.6f\n", t.freq[i], t.db[i]);
        text += row;
    }
    return text;
}

std::string graphic_eq_text(const target_curve &t)
{
    std::string text = "GraphicEQ:";
    char entry[64];
    for (std::size_t i = 0; i < t.freq.size(); i++) {
        std::snprintf(entry, sizeof entry, "%s %g %.1f", i ? ";" : "", t.freq[i], t.db[i]);
        text += entry;
    }
    return text + "\n";
}

// ---- Running the tool -------------------------------------------------------

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

run_result eq_tool(const std::vector<std::string> &args, const scratch_dir &dir)
{
    return run_program(CORVALUNE_EQ_PROGRAM, args, dir);
}

// The "--gains LIST" line of the report.
std::string printed_gains(const std::string &out)
{
    const std::size_t at = out.find("\n  --gains ");
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + 11;
    return out.substr(start, out.find('\n', start) - start);
}

bool have_gnuplot()
{
    return std::system("command -v gnuplot >/dev/null 2>&1") == 0;
}

// ---- Designed responses come back exactly -------------------------------------

struct gains_case {
    const char *name;
    band_gains gains;
};

void PrintTo(const gains_case &c, std::ostream *os)
{
    *os << c.name;
}

// The ends of a band control's range.
constexpr double kTop = corvalune::tool::kGainMax;
constexpr double kBottom = corvalune::tool::kGainMin;

const gains_case kDesignedCases[] = {
    {"flat", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"all_top", {kTop, kTop, kTop, kTop, kTop, kTop, kTop, kTop, kTop, kTop}},
    {"all_bottom",
     {kBottom, kBottom, kBottom, kBottom, kBottom, kBottom, kBottom, kBottom, kBottom, kBottom}},
    {"alternating_top_first",
     {kTop, kBottom, kTop, kBottom, kTop, kBottom, kTop, kBottom, kTop, kBottom}},
    {"alternating_bottom_first",
     {kBottom, kTop, kBottom, kTop, kBottom, kTop, kBottom, kTop, kBottom, kTop}},
    {"step_down", {kTop, kTop, kTop, kTop, kTop, kBottom, kBottom, kBottom, kBottom, kBottom}},
    {"shelves_only", {kBottom, 0, 0, 0, 0, 0, 0, 0, 0, kTop}},
    {"loudness", {6, 6, 0, 0, 0, -3, 0, 0, 4, 4}},
    {"mixed", {3, -7, 5, 0, -12, 9, -2, 4, -24, 11}},
    {"one_band", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
};

struct sampling_case {
    const char *name;
    double steps_per_octave;
    int freq_digits, db_digits;
};

// A fine table, the spacing of published GraphicEQ lines (whole hertz, a
// tenth of a decibel) and a coarse third-octave table.
const sampling_case kSamplings[] = {
    {"fine", 48, 2, 6},
    {"graphic_eq", 12, 0, 1},
    {"third_octave", 3, 0, 2},
};

class FitDesigned : public testing::TestWithParam<std::tuple<gains_case, uint32_t>> {};

TEST_P(FitDesigned, RecoversTheGainsExactly)
{
    const auto &[c, rate] = GetParam();
    for (const sampling_case &s : kSamplings) {
        SCOPED_TRACE(s.name);
        // Up to half the rate, where the designs of the upper bands change.
        const auto freqs = table_frequencies(20, std::min(20000.0, rate / 2.0),
                                             s.steps_per_octave, s.freq_digits);
        fit_options options;
        options.rate = rate;
        const fit_result fit = fit_target(designed_target(rate, c.gains, freqs, s.db_digits), options);
        EXPECT_EQ(fit.gains, c.gains);
        for (std::size_t b = 0; b < fit.gains.size(); b++)
            EXPECT_NEAR(fit.real_gains[b], c.gains[b], s.db_digits == 6 ? 0.05 : 0.5) << b;
        if (s.db_digits == 6) {
            EXPECT_LT(fit.error.max, 1e-5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitDesigned,
    testing::Combine(testing::ValuesIn(kDesignedCases),
                     testing::Values(48000u, 44100u, 32000u, 16000u)),
    [](const testing::TestParamInfo<std::tuple<gains_case, uint32_t>> &info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               std::to_string(std::get<1>(info.param));
    });

// ---- Better than rounding the target at the centres ---------------------------

double tilt(double f)
{
    // From +7.5 dB at 20 Hz to -6.5 dB at 20 kHz, straight over log frequency.
    return -1.5 * std::log2(f / 1000);
}

double notch(double f)
{
    // -9 dB at the 4 kHz centre, a sixth of an octave wide at half depth.
    const double octaves = std::log2(f / 4000) / (1.0 / 6);
    return -9 * std::exp2(-4 * octaves * octaves);
}

struct shape_case {
    const char *name;
    double (*db)(double);
    double rms_ratio; // the fit's RMS error at most this share of rounding's
};

void PrintTo(const shape_case &c, std::ostream *os)
{
    *os << c.name;
}

class FitShape : public testing::TestWithParam<shape_case> {};

TEST_P(FitShape, IsNoWorseThanRoundingTheTargetAtTheCentres)
{
    const shape_case &c = GetParam();
    for (uint32_t rate : {48000u, 44100u}) {
        fit_options options;
        options.rate = rate;
        const target_curve target = curve_of(table_frequencies(20, 20000, 24, 2), c.db);
        const fit_result fit = fit_target(target, options);
        band_gains rounded{};
        for (std::size_t b = 0; b < rounded.size(); b++)
            rounded[b] = std::clamp(std::round(c.db(band_centres()[b])), kBottom, kTop) + 0.0;
        const auto plain = corvalune::tool::error_of(fit, rounded);
        std::printf("%s at %u Hz: fit %s RMS %.3f dB, max %.3f dB; rounding %s RMS %.3f dB, "
                    "max %.3f dB; the fit's RMS is %.0f%% of rounding's, its max %.0f%%\n",
                    c.name, rate, corvalune::tool::format_gains(fit.gains).c_str(),
                    fit.error.rms, fit.error.max, corvalune::tool::format_gains(rounded).c_str(),
                    plain.rms, plain.max, 100 * fit.error.rms / plain.rms,
                    100 * fit.error.max / plain.max);
        EXPECT_LE(fit.error.rms, plain.rms * c.rms_ratio) << rate;
        EXPECT_LE(fit.error.max, plain.max) << rate;
        // The whole decibels cost little against the real-valued optimum.
        EXPECT_LE(fit.real_error.rms, fit.error.rms) << rate;
        EXPECT_LT(fit.error.rms, fit.real_error.rms + 0.15) << rate;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FitShape,
                         testing::Values(shape_case{"tilt", tilt, 0.35},
                                         shape_case{"notch", notch, 0.5}),
                         [](const testing::TestParamInfo<shape_case> &info) {
                             return std::string(info.param.name);
                         });

// A target no ten bands can reach is fitted as well as the range allows,
// with the error shown; without the limit it is reached.
TEST(FitReach, BeyondTheRangeIsFittedAsWellAsPossible)
{
    const target_curve target =
        curve_of(table_frequencies(20, 20000, 12, 0), [](double) { return 30.0; });
    const fit_result limited = fit_target(target, fit_options{});
    for (double g : limited.gains)
        EXPECT_EQ(g, 12.0);
    EXPECT_GT(limited.error.rms, 10);
    fit_options unlimited;
    unlimited.unlimited = true;
    const fit_result free = fit_target(target, unlimited);
    EXPECT_LT(free.error.rms, limited.error.rms / 4);
    EXPECT_GT(*std::max_element(free.gains.begin(), free.gains.end()), 12.0);
    std::printf("+30 dB everywhere: RMS error %.2f dB within -24..12, %.2f dB with --unlimited "
                "(%s)\n",
                limited.error.rms, free.error.rms,
                corvalune::tool::format_gains(free.gains).c_str());
}

// A target of few points far apart is measured between them as drawn
// there (straight over log frequency): the fit of "GraphicEQ: 20 1; 20000 1"
// is the fit of +1 dB at every point, and the error it reports is no smaller
// than the error of its gains against that line anywhere.
TEST(FitReach, ASparseTargetIsMeasuredBetweenItsPoints)
{
    const target_curve sparse = corvalune::tool::parse_target("GraphicEQ: 20 1; 20000 1", "sparse");
    const target_curve dense =
        curve_of(table_frequencies(20, 20000, 12, 0), [](double) { return 1.0; });
    for (uint32_t rate : {48000u, 44100u}) {
        fit_options options;
        options.rate = rate;
        const fit_result fit = fit_target(sparse, options);
        EXPECT_EQ(fit.gains, fit_target(dense, options).gains) << rate;
        const designed_response designed(rate, fit.gains);
        double worst = 0;
        for (double f : table_frequencies(20, 20000, 48, 2))
            worst = std::max(worst, std::fabs(designed.db_at(f) - 1));
        EXPECT_LE(worst, fit.error.max + 0.05) << rate;
        EXPECT_LT(worst, 1.5) << rate;
    }
}

// ---- Reading targets -----------------------------------------------------------

struct format_case {
    const char *name;
    std::string text;
    const char *column = nullptr; // --fit-column
};

// The text of an ASCII string in UTF-16 with its byte order mark.
std::string utf16(const std::string &ascii, bool big_endian)
{
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
        out += big_endian ? '\0' : c;
        out += big_endian ? c : '\0';
    }
    return out;
}

void PrintTo(const format_case &c, std::ostream *os)
{
    *os << c.name;
}

class FitFormats : public testing::TestWithParam<format_case> {};

TEST_P(FitFormats, ReadTheSameCurve)
{
    corvalune::tool::target_options options;
    if (GetParam().column)
        options.column = GetParam().column;
    const target_curve t = corvalune::tool::parse_target(GetParam().text, "t", options);
    EXPECT_EQ(t.freq, (std::vector<double>{20, 1000, 20000}));
    EXPECT_EQ(t.db, (std::vector<double>{-1.5, 0, 2.25}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitFormats,
    testing::Values(
        format_case{"csv_header", "frequency,gain\n20,-1.5\n1000,0\n20000,2.25\n"},
        format_case{"csv_no_header", "20,-1.5\n1000,0.0\n20000,+2.25"},
        format_case{"csv_byte_order_mark", "\xEF\xBB\xBF" "20,-1.5\n1000,0\n20000,2.25\n"},
        format_case{"csv_blanks_after_commas", "Frequency, Gain\n20, -1.5\n 1000 , 0\n20000, 2.25\n"},
        format_case{"csv_third_column", "freq,spl,phase\n20,-1.5,10\n1000,0,0\n20000,2.25,-30\n",
                    "spl"},
        format_case{"csv_third_column_without_a_header", "20,-1.5,10\n1000,0,0\n20000,2.25,-30\n"},
        format_case{"csv_column_by_name", "frequency,raw,equalization\n20,3,-1.5\n1000,1,0\n20000,0,2.25\n"},
        format_case{"csv_column_chosen", "frequency,raw,equalization\n20,-1.5,7\n1000,0,1\n20000,2.25,0\n",
                    "RAW"},
        format_case{"semicolons_column_chosen", "Frequenz;Roh;Ziel\r\n20;9;-1,5\r\n1000;9;0\r\n20000;9;2,25\r\n",
                    "Ziel"},
        format_case{"csv_utf16_le", utf16("frequency,gain\r\n20,-1.5\r\n1000,0\r\n20000,2.25\r\n", false)},
        format_case{"csv_utf16_be", utf16("frequency,gain\n20,-1.5\n1000,0\n20000,2.25\n", true)},
        format_case{"graphic_eq_utf16", utf16("Preamp: -3 dB\r\nGraphicEQ: 20 -1.5; 1000 0; 20000 2.25", false)},
        format_case{"semicolons_decimal_comma", "Frequenz;Pegel\r\n20;-1,5\r\n1000;0\r\n20000;2,25\r\n"},
        format_case{"semicolons_decimal_point", "20;-1.5\n1000;0\n20000;2.25\n"},
        format_case{"blanks_decimal_comma", "20 -1,5\n1000\t0\n20000  2,25\n"},
        format_case{"graphic_eq_decimal_comma", "Preamp: -3,5 dB\nGraphicEQ: 20 -1,5; 1000 0; 20000 2,25"},
        format_case{"csv_quoted", "\"frequency\",\"gain\"\n\"20\",\"-1.5\"\n1000,0\n20000,2.25\n"},
        format_case{"csv_quoted_column", "\"frequency\",\"raw\",\"equalization\"\n20,3,-1.5\n1000,1,0\n20000,0,2.25\n",
                    "equalization"},
        format_case{"whitespace", "20\t-1.5\n\n1000    0\n20000 2.25e0\n"},
        format_case{"comments", "# measured\n* by hand\n20 -1.5\n# between\n1000 0\n20000 2.25\n"},
        format_case{"graphic_eq", "GraphicEQ: 20 -1.5; 1000 0; 20000 2.25"},
        format_case{"graphic_eq_byte_order_mark", "\xEF\xBB\xBFGraphicEQ: 20 -1.5; 1000 0; 20000 2.25"},
        format_case{"graphic_eq_in_a_configuration",
                    "Preamp: -6.2 dB\r\ngraphiceq: 20 -1.5;1000 0 ; 20000\t2.25;\r\n"}),
    [](const testing::TestParamInfo<format_case> &info) { return std::string(info.param.name); });

// A decimal comma reads as the point does in every field that is not
// separated by commas: the preamp, a filter's values, a GraphicEQ: entry.
TEST(FitFormats, DecimalCommasReadAsPointsEverywhere)
{
    const std::string points = "Preamp: -3.5 dB\nFilter 1: ON PK Fc 1000.5 Hz Gain -3.5 dB Q 1.41\n"
                               "Filter 2: ON LSC 10.5 dB Fc 105.5 Hz Gain 5.5 dB\n";
    std::string commas = points;
    for (char &c : commas)
        if (c == '.')
            c = ',';
    const target_curve p = corvalune::tool::parse_target(points, "points");
    const target_curve c = corvalune::tool::parse_target(commas, "commas");
    EXPECT_EQ(c.notes.preamp, -3.5);
    EXPECT_EQ(c.notes.preamp, p.notes.preamp);
    EXPECT_EQ(c.freq, p.freq);
    EXPECT_EQ(c.db, p.db);
    const target_curve g = corvalune::tool::parse_target("Preamp: -3,5\nGraphicEQ: 20 -1,5; 20000 0", "g");
    EXPECT_EQ(g.notes.preamp, -3.5);
    EXPECT_EQ(g.db, (std::vector<double>{-1.5, 0}));
}

// Both formats, written as files and fitted by the tool, give the gains the
// fit gives in-process; the report carries the errors and the preamp advice.
TEST(FitTool, BothFormatsPrintTheFittedGainsAndTheAdvice)
{
    const scratch_dir dir("corvalune-fit-");
    const band_gains gains = {6, 6, 0, 0, 0, -3, 0, 0, 4, 4};
    const target_curve target =
        designed_target(44100, gains, table_frequencies(20, 20000, 12, 0), 2);
    write_text(dir.file("t.csv"), csv_text(target));
    write_text(dir.file("t.txt"), graphic_eq_text(target));
    // The highest point of the designed curve, hertz by hertz up to half the
    // rate; the preamp is that, rounded up to a tenth of a decibel.
    const designed_response designed(44100, gains);
    double peak = designed.db_at(0.0);
    for (double f = 1; f <= 22050; f += f < 1000 ? 0.25 : 1)
        peak = std::max(peak, designed.db_at(f));
    char peak_text[16], preamp_text[16];
    std::snprintf(peak_text, sizeof peak_text, "%+.2f dB", peak);
    std::snprintf(preamp_text, sizeof preamp_text, "%.1f", std::ceil(peak * 10) / 10);
    for (const char *file : {"t.csv", "t.txt"}) {
        const run_result r = eq_tool({"--fit", dir.file(file), "--rate", "44100"}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(printed_gains(r.out), "6,6,0,0,0,-3,0,0,4,4") << r.out;
        EXPECT_NE(r.out.find("at 44100 Hz over 20-20000 Hz"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n    1  63 Hz          +6"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Error over 20-20000 Hz: RMS 0.0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("Highest point of the fitted response: ") + peak_text),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(std::string("Preamp needed to avoid clipping: -") + preamp_text + " dB."),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("The ready PCM's \"Corvalune Preamp\" takes it"), std::string::npos);
        EXPECT_NE(r.out.find("softvol or route PCM"), std::string::npos);
        EXPECT_NE(r.out.find("player's volume"), std::string::npos);
    }
}

// --fit FILE stands where --gains stands: a file equalized with the fit is
// the file equalized with the printed gains, at the file's own rate.
TEST(FitTool, EqualizesAFileAndDrawsThePicture)
{
    const scratch_dir dir("corvalune-fit-");
    const std::string in = dir.file("in.wav"), fitted = dir.file("fitted.wav"),
                      given = dir.file("given.wav"), png = dir.file("fit.png");
    write_text(dir.file("tilt.csv"), csv_text(curve_of(table_frequencies(20, 20000, 12, 0), tilt)));
    {
        std::vector<int16_t> samples(2 * 4000);
        uint32_t seed = 3;
        for (auto &s : samples) {
            seed = seed * 1664525u + 1013904223u;
            s = static_cast<int16_t>(static_cast<int32_t>(seed >> 20) - 2048);
        }
        ASSERT_NO_FATAL_FAILURE(write_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, samples));
    }
    run_result r = eq_tool({"--fit", dir.file("tilt.csv"), in, fitted}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("at 44100 Hz"), std::string::npos) << r.out;
    const std::string gains = printed_gains(r.out);
    ASSERT_FALSE(gains.empty()) << r.out;
    r = eq_tool({"--gains", gains, in, given}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(fitted), slurp(given));
    EXPECT_NE(slurp(fitted), slurp(in));

    if (!have_gnuplot())
        GTEST_SKIP() << "gnuplot is not installed";
    r = eq_tool({"--fit", dir.file("tilt.csv"), "--plot", png}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Target, fitted response and error, over the fit range.
    const target_curve target = corvalune::tool::read_target(dir.file("tilt.csv"));
    const auto request = corvalune::tool::fit_plot(fit_target(target, fit_options{}), png);
    ASSERT_EQ(request.curves.size(), 3u);
    EXPECT_EQ(request.curves[0].title, "target");
    EXPECT_EQ(request.curves[0].freq, target.freq);
    EXPECT_EQ(request.curves[0].db, target.db);
    EXPECT_EQ(request.curves[1].title, "fitted response, --gains " + gains);
    EXPECT_EQ(request.curves[2].title, "error (fitted - target)");
    const designed_response designed(48000, corvalune::tool::parse_gains(gains, false));
    for (const auto &curve : {request.curves[1], request.curves[2]}) {
        ASSERT_EQ(curve.db.size(), curve.freq.size());
        ASSERT_GT(curve.freq.size(), 100u);
    }
    for (std::size_t i = 0; i < request.curves[1].freq.size(); i++)
        EXPECT_NEAR(request.curves[1].db[i], designed.db_at(request.curves[1].freq[i]), 1e-9);
    for (std::size_t i = 0; i < target.freq.size(); i++)
        EXPECT_NEAR(request.curves[2].db[i], designed.db_at(target.freq[i]) - target.db[i], 1e-9);
}

TEST(FitTool, HelpExplainsTheFit)
{
    const scratch_dir dir("corvalune-fit-");
    const run_result r = eq_tool({"--help"}, dir);
    ASSERT_EQ(r.status, 0);
    for (const char *text : {"or:  corvalune-eq --fit=TARGET [OPTION]... [INPUT OUTPUT]",
                             "      --fit=TARGET ", "      --fit-range=LO-HI ",
                             "'GraphicEQ: 20 -1.2; 21 -1.1; ...'", "-60..60 with --unlimited"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// A target short of the range fails with the missing part named; the range
// it covers, given with --fit-range, is then fitted.
TEST(FitTool, TheCoveredPartIsFittedWhenTheRangeSaysSo)
{
    const scratch_dir dir("corvalune-fit-");
    write_text(dir.file("short.csv"),
               csv_text(curve_of(table_frequencies(100, 10000, 12, 0), tilt)));
    run_result r = eq_tool({"--fit", dir.file("short.csv")}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("short.csv: the target covers 100-10000 Hz: it misses 20-100 Hz and "
                         "10000-20000 Hz of the fit range 20-20000 Hz (--fit-range 100-10000 "
                         "fits the part it covers)"),
              std::string::npos)
        << r.err;
    r = eq_tool({"--fit", dir.file("short.csv"), "--fit-range", "100-10k"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("over 100-10000 Hz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error over 100-10000 Hz: RMS"), std::string::npos) << r.out;

    // Within a twelfth of an octave of the ends is close enough.
    write_text(dir.file("nearly.csv"),
               csv_text(curve_of(table_frequencies(21, 18900, 12, 0), tilt)));
    r = eq_tool({"--fit", dir.file("nearly.csv")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("over 20-20000 Hz"), std::string::npos) << r.out;
    write_text(dir.file("short.csv"),
               csv_text(curve_of(table_frequencies(20, 18800, 12, 0), tilt)));
    r = eq_tool({"--fit", dir.file("short.csv")}, dir);
    EXPECT_EQ(r.status, 1) << r.out;
}

// ---- The README's example ------------------------------------------------------

// A synthetic correction of the kind headphone databases publish: a bass
// shelf, a broad dip at 3 kHz and a narrow peak at 9 kHz.
double headphone_example(double f)
{
    const auto bump = [f](double centre, double octaves, double db) {
        const double x = std::log2(f / centre) / octaves;
        return db * std::exp2(-4 * x * x);
    };
    return 6 / (1 + std::pow(f / 120, 2)) + bump(3000, 0.7, -4) + bump(9000, 0.25, 5);
}

// The README's target: doc/fit-example.txt holds this curve as a GraphicEQ
// line (CORVALUNE_WRITE_FIT_EXAMPLE=1 writes it anew), and the README quotes
// what the tool prints for it.
TEST(FitExample, TheReadmeQuotesWhatTheToolPrintsForIt)
{
    const std::string source = CORVALUNE_SOURCE_DIR;
    const std::string path = source + "/doc/fit-example.txt";
    const std::string text =
        graphic_eq_text(curve_of(table_frequencies(20, 20000, 12, 0), headphone_example, 1));
    if (const char *write = std::getenv("CORVALUNE_WRITE_FIT_EXAMPLE"); write && *write == '1')
        write_text(path, text);
    ASSERT_EQ(slurp(path), text) << "CORVALUNE_WRITE_FIT_EXAMPLE=1 writes " << path << " anew";

    const scratch_dir dir("corvalune-fit-");
    run_result r = eq_tool({"--fit", path}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t at; (at = r.out.find(path)) != std::string::npos;)
        r.out.replace(at, path.size(), "doc/fit-example.txt");

    // The block under "$ corvalune-eq --fit doc/fit-example.txt": every line
    // but "..." is a line of the output.
    const std::string readme = slurp(source + "/README.md");
    const std::size_t section = readme.find("\n## Correction files\n");
    ASSERT_NE(section, std::string::npos);
    const std::string command = "$ corvalune-eq --fit doc/fit-example.txt\n";
    const std::size_t start = readme.find(command, section);
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = readme.find("```", start);
    std::istringstream quoted(readme.substr(start + command.size(), end - start - command.size()));
    std::size_t lines = 0;
    for (std::string line; std::getline(quoted, line);) {
        if (line == "...")
            continue;
        EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line;
        lines++;
    }
    EXPECT_GT(lines, 10u);
    EXPECT_NE(readme.find("(doc/fit.png)", section), std::string::npos);
}

// ---- Bad input ----------------------------------------------------------------

struct bad_case {
    const char *name;
    const char *target; // the target file's text; nullptr: no such file
    std::vector<std::string> args;
    int status;
    const char *message;
};

void PrintTo(const bad_case &c, std::ostream *os)
{
    *os << c.name;
}

class FitRefuses : public testing::TestWithParam<bad_case> {};

TEST_P(FitRefuses, WithAClearMessageAndNothingWritten)
{
    const bad_case &c = GetParam();
    const scratch_dir dir("corvalune-fit-");
    const std::string target = dir.file("target.csv"), out = dir.file("out.wav"),
                      png = dir.file("out.png");
    if (c.target)
        write_text(target, c.target);
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000,
                                       1, std::vector<int16_t>(100, 1000)));
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a == "TARGET" ? target
                       : a == "DIR"  ? dir.file("")
                       : a == "IN"   ? dir.file("in.wav")
                       : a == "OUT"  ? out
                       : a == "PNG"  ? png
                                     : a);
    expect_refused(eq_tool(args, dir), c.status, c.message, out);
    EXPECT_FALSE(exists(png));
}

const char *const kGood = "20,0\n1000,0\n20000,0\n";

INSTANTIATE_TEST_SUITE_P(
    Table, FitRefuses,
    testing::Values(
        bad_case{"no_such_file", nullptr, {"--fit", "TARGET", "IN", "OUT"}, 1,
                 "target.csv: No such file or directory"},
        bad_case{"a_directory", nullptr, {"--fit", "DIR", "--plot", "PNG"}, 1, "is a directory"},
        // Read no further than a target's size.
        bad_case{"an_endless_device", nullptr, {"--fit", "/dev/zero", "IN", "OUT"}, 1,
                 "/dev/zero: is larger than 16 MiB, more than any target holds"},
        bad_case{"empty_file", "", {"--fit", "TARGET", "IN", "OUT"}, 1,
                 "target.csv: no usable rows: expected lines of a frequency in Hz and a gain in "
                 "dB, or a GraphicEQ: line"},
        bad_case{"header_only", "frequency,gain\n", {"--fit", "TARGET"}, 1, "no usable rows"},
        bad_case{"text_only", "hello\nworld\n", {"--fit", "TARGET", "--plot", "PNG"}, 1,
                 "no usable rows"},
        bad_case{"empty_graphic_eq", "GraphicEQ:\n", {"--fit", "TARGET"}, 1,
                 "no usable rows: its GraphicEQ: line is empty"},
        bad_case{"row_not_a_number", "20,0\n1000,loud\n20000,0\n", {"--fit", "TARGET"}, 1,
                 "target.csv: line 2: '1000,loud' is not a frequency and a gain"},
        bad_case{"row_one_field", "20,0\n1000\n20000,0\n", {"--fit", "TARGET"}, 1,
                 "line 2: '1000' is not a frequency and a gain"},
        bad_case{"frequencies_decreasing", "20,0\n1000,0\n500,0\n20000,0\n",
                 {"--fit", "TARGET", "IN", "OUT"}, 1,
                 "target.csv: line 3: frequencies are not increasing (500 Hz after 1000 Hz)"},
        bad_case{"frequency_repeated", "20,0\n1000,0\n1000,1\n20000,0\n", {"--fit", "TARGET"},
                 1, "line 3: frequencies are not increasing (1000 Hz after 1000 Hz)"},
        bad_case{"frequency_zero", "0,0\n1000,0\n20000,0\n", {"--fit", "TARGET"}, 1,
                 "line 1: frequency 0 Hz is not above 0 Hz"},
        bad_case{"graphic_eq_entry", "GraphicEQ: 20 0; 1000; 20000 0\n", {"--fit", "TARGET"}, 1,
                 "line 1, GraphicEQ entry 2: '1000' is not a frequency and a gain"},
        bad_case{"graphic_eq_decreasing", "GraphicEQ: 20 0; 2000 0; 1000 0; 20000 0",
                 {"--fit", "TARGET"}, 1,
                 "GraphicEQ entry 3: frequencies are not increasing (1000 Hz after 2000 Hz)"},
        bad_case{"misses_the_top", "20,0\n1000,0\n10000,0\n", {"--fit", "TARGET", "IN", "OUT"},
                 1,
                 "the target covers 20-10000 Hz: it misses 10000-20000 Hz of the fit range "
                 "20-20000 Hz (--fit-range 20-10000 fits the part it covers)"},
        bad_case{"misses_the_bottom", "50,0\n1000,0\n20000,0\n", {"--fit", "TARGET"}, 1,
                 "it misses 20-50 Hz of the fit range 20-20000 Hz (--fit-range 50-20000"},
        bad_case{"misses_the_given_range", kGood, {"--fit", "TARGET", "--fit-range", "10-1000"},
                 1, "it misses 10-20 Hz of the fit range 10-1000 Hz"},
        bad_case{"outside_the_range", "30000,0\n40000,0\n", {"--fit", "TARGET"}, 1,
                 "the target covers 30000-40000 Hz, outside the fit range 20-20000 Hz"},
        bad_case{"one_point", "1000,3\n", {"--fit", "TARGET", "--plot", "PNG"}, 1,
                 "the target holds only 1000 Hz, outside the fit range 20-20000 Hz"},
        bad_case{"range_not_lo_hi", kGood, {"--fit", "TARGET", "--fit-range", "20"}, 2,
                 "--fit-range: '20' is not LO-HI (for example 20-20000)"},
        bad_case{"range_not_numbers", kGood, {"--fit", "TARGET", "--fit-range", "low-high"}, 2,
                 "is not LO-HI"},
        bad_case{"range_reversed", kGood, {"--fit", "TARGET", "--fit-range", "2000-100"}, 2,
                 "--fit-range: '2000-100' does not end above its start"},
        bad_case{"range_above_half_the_rate", kGood,
                 {"--fit", "TARGET", "--rate", "44100", "--fit-range", "20-22100"}, 2,
                 "--fit-range: 22100 Hz lies above half the rate (22050 Hz)"},
        bad_case{"range_without_fit", kGood, {"--preset", "flat", "--fit-range", "20-200", "-r"},
                 2, "--fit-range applies to --fit"},
        bad_case{"fit_and_gains", kGood, {"--fit", "TARGET", "--preset", "flat"}, 2,
                 "--gains, --preset, --from-card and --fit exclude each other"},
        bad_case{"rate_with_files", kGood, {"--fit", "TARGET", "--rate", "44100", "IN", "OUT"},
                 2, "--rate applies to --response"},
        bad_case{"one_file", kGood, {"--fit", "TARGET", "IN"}, 2, "missing file operand"}),
    [](const testing::TestParamInfo<bad_case> &info) { return std::string(info.param.name); });

// ---- Equalizer APO parametric files -------------------------------------------

struct drawn_case {
    const char *name;
    const char *filter; // one Filter line
    double freq;        // Hz
    double db;          // the response there, from the filter's own definition
    double tolerance;
};

void PrintTo(const drawn_case &c, std::ostream *os)
{
    *os << c.name;
}

class FitParametricDraws : public testing::TestWithParam<drawn_case> {};

// Each type at the points its definition fixes: a peak's gain at Fc, a
// shelf's half gain at its midpoint and its whole gain far out, a pass
// section's |H| = Q at Fc.
TEST_P(FitParametricDraws, EachTypeWhereItsDefinitionFixesTheResponse)
{
    const drawn_case &c = GetParam();
    for (uint32_t rate : {48000u, 44100u}) {
        corvalune::tool::target_options options;
        options.rate = rate;
        const target_curve t = corvalune::tool::parse_target(
            std::string("Preamp: -2 dB\n") + c.filter + "\n", "t", options);
        EXPECT_NEAR(corvalune::tool::target_at(t, c.freq), c.db, c.tolerance) << rate;
        EXPECT_LT(t.freq.front(), 1.01);
        EXPECT_NEAR(t.freq.back(), rate / 2.0, rate / 2.0 * 1e-4 + 1e-9);
        EXPECT_EQ(t.notes.filters, 1u);
        EXPECT_EQ(t.notes.filters_rate, rate);
        EXPECT_EQ(t.notes.preamp, -2.0);
    }
}

// 125 Hz, 250 Hz, 1 kHz and 4 kHz lie on the drawn grid (a 96th of an
// octave from 1 kHz), so the values there are the filters' own.
INSTANTIATE_TEST_SUITE_P(
    Table, FitParametricDraws,
    testing::Values(
        drawn_case{"pk_at_fc", "Filter 1: ON PK Fc 1000 Hz Gain -3.0 dB Q 1.41", 1000, -3, 1e-9},
        drawn_case{"pk_decimal_comma", "Filter 1: ON PK Fc 1000 Hz Gain -3,0 dB Q 1,41", 1000, -3, 1e-9},
        drawn_case{"pk_bandwidth", "Filter: ON PK Fc 250 Hz Gain 6 dB BW Oct 1.0", 250, 6, 1e-9},
        drawn_case{"pk_flat_far_off", "Filter: ON PK Fc 4000 Hz Gain 6 dB Q 4", 20, 0, 1e-3},
        drawn_case{"lsc_midpoint", "Filter 1: ON LSC Fc 125 Hz Gain 5.5 dB Q 0.70", 125, 2.75, 1e-9},
        drawn_case{"lsc_shelf", "Filter 1: ON LSC Fc 125 Hz Gain 5.5 dB Q 0.70", 1, 5.5, 1e-3},
        drawn_case{"lsc_slope_midpoint", "Filter 1: ON LSC 12dB Fc 250 Hz Gain -6 dB", 250, -3, 1e-9},
        drawn_case{"hsc_midpoint", "Filter 6: ON HSC Fc 4000 Hz Gain -1.9 dB Q 0.70", 4000, -0.95, 1e-9},
        drawn_case{"hsc_shelf", "Filter 6: ON HSC Fc 4000 Hz Gain -1.9 dB Q 0.70", 20000, -1.9, 0.02},
        drawn_case{"ls_default_slope_midpoint", "Filter: ON LS Fc 250 Hz Gain 6 dB", 250, 3, 1e-9},
        // With a slope, Fc is the corner: the midpoint lies 10^(|G|/(80 S))
        // above it (below for HS), here at 125 Hz for 12 dB at 12 dB per
        // octave (S = 1), and at 4 kHz for -3 dB at 6 dB per octave.
        drawn_case{"ls_corner", "Filter: ON LS 12dB Fc 88.4932 Hz Gain 12 dB", 125, 6, 1e-4},
        drawn_case{"ls_corner_shelf", "Filter: ON LS 12 dB Fc 88.4932 Hz Gain 12 dB", 1, 12, 1e-3},
        drawn_case{"hs_corner", "Filter: ON HS 6dB Fc 4754.01 Hz Gain -3 dB", 4000, -1.5, 1e-4},
        drawn_case{"lp_butterworth", "Filter: ON LP Fc 4000 Hz", 4000, -3.0103, 1e-4},
        drawn_case{"hp_q", "Filter: ON HP Fc 125 Hz Q 2", 125, 6.0206, 1e-4},
        drawn_case{"hp_passes_above", "Filter: ON HPQ Fc 125 Hz Q 0.707", 4000, 0, 1e-3},
        drawn_case{"off_is_passed_over",
                   "Filter 1: ON PK Fc 250 Hz Gain 1 dB Q 1\nFilter 2: OFF PK Fc 250 Hz Gain 6 dB Q 1",
                   250, 1, 1e-9}),
    [](const testing::TestParamInfo<drawn_case> &info) { return std::string(info.param.name); });

// Many filters together may reach further than a double holds (forty low
// passes fall to nothing at the top): the drawn target is held within the
// 200 dB a target's gain may have, so the fit's error stays a number.
TEST(FitParametric, ADeepCascadeIsHeldWithinTwoHundredDecibels)
{
    std::string text;
    for (int i = 1; i <= 40; i++)
        text += "Filter " + std::to_string(i) + ": ON LP Fc 30 Hz\n";
    corvalune::tool::target_options options;
    options.rate = 44100;
    const target_curve t = corvalune::tool::parse_target(text, "t", options);
    for (double db : t.db) {
        EXPECT_TRUE(std::isfinite(db));
        EXPECT_GE(db, -200.0);
    }
    EXPECT_EQ(t.db.back(), -200.0);
    const fit_result fit = fit_target(t, fit_options{});
    EXPECT_TRUE(std::isfinite(fit.error.rms));
}

// The test's own RBJ cookbook sections for the published file below: |H| in
// dB of peaking and Q-shelf sections at f.
double cookbook_db(const char *type, double fc, double gain, double q, double rate, double f)
{
    const double A = std::pow(10.0, gain / 40), w0 = 2 * M_PI * fc / rate;
    const double alpha = std::sin(w0) / (2 * q), c = std::cos(w0), r = 2 * std::sqrt(A) * alpha;
    double b[3], a[3];
    if (std::string(type) == "PK") {
        b[0] = 1 + alpha * A, b[1] = -2 * c, b[2] = 1 - alpha * A;
        a[0] = 1 + alpha / A, a[1] = -2 * c, a[2] = 1 - alpha / A;
    } else if (std::string(type) == "LSC") {
        b[0] = A * ((A + 1) - (A - 1) * c + r), b[1] = 2 * A * ((A - 1) - (A + 1) * c);
        b[2] = A * ((A + 1) - (A - 1) * c - r), a[0] = (A + 1) + (A - 1) * c + r;
        a[1] = -2 * ((A - 1) + (A + 1) * c), a[2] = (A + 1) + (A - 1) * c - r;
    } else {
        b[0] = A * ((A + 1) + (A - 1) * c + r), b[1] = -2 * A * ((A - 1) + (A + 1) * c);
        b[2] = A * ((A + 1) + (A - 1) * c - r), a[0] = (A + 1) - (A - 1) * c + r;
        a[1] = 2 * ((A - 1) - (A + 1) * c), a[2] = (A + 1) - (A - 1) * c - r;
    }
    const std::complex<double> z = std::polar(1.0, 2 * M_PI * f / rate);
    return 20 * std::log10(std::abs((b[0] * z * z + b[1] * z + b[2]) / (a[0] * z * z + a[1] * z + a[2])));
}

// A headphone correction as Equalizer APO files are published: a preamp, a
// bass shelf, peaks, a treble shelf, one filter switched off.
struct published_filter {
    const char *type;
    double fc, gain, q;
};
const published_filter kPublished[] = {
    {"LSC", 105, 5.5, 0.70}, {"PK", 200, -2.1, 0.58}, {"PK", 1600, 1.4, 1.62},
    {"PK", 3300, 3.8, 2.45}, {"PK", 5600, -2.6, 4.00}, {"HSC", 10000, -1.9, 0.70}};

std::string published_text()
{
    std::string text = "Preamp: -6.3 dB\r\n";
    char line[96];
    int n = 0;
    for (const published_filter &f : kPublished) {
        std::snprintf(line, sizeof line, "Filter %d: ON %s Fc %g Hz Gain %.1f dB Q %.2f\r\n", ++n,
                      f.type, f.fc, f.gain, f.q);
        text += line;
    }
    return text + "Filter 7: OFF PK Fc 8000 Hz Gain 6.0 dB Q 3.00\r\n";
}

// Its curve as rows: the sum of the sections at whole hertz, a 48th of an
// octave apart, as measurement files hold it.
std::string published_rows(double rate)
{
    std::string text = "frequency,gain\n";
    char row[64];
    for (double f : table_frequencies(20, 20000, 48, 0)) {
        double db = 0;
        for (const published_filter &p : kPublished)
            db += cookbook_db(p.type, p.fc, p.gain, p.q, rate, f);
        std::snprintf(row, sizeof row, "%g,%.4f\n", f, db);
        text += row;
    }
    return text;
}

TEST(FitParametric, GivesTheGainsOfItsCurveWrittenAsRows)
{
    const scratch_dir dir("corvalune-fit-");
    write_text(dir.file("eq.txt"), published_text());
    write_text(dir.file("eq16.txt"), utf16(published_text(), false));
    for (const char *rate : {"48000", "44100"}) {
        SCOPED_TRACE(rate);
        write_text(dir.file("rows.csv"), published_rows(std::stod(rate)));
        const run_result rows = eq_tool({"--fit", dir.file("rows.csv"), "--rate", rate}, dir);
        ASSERT_EQ(rows.status, 0) << rows.err;
        EXPECT_EQ(rows.out.find("Target:"), std::string::npos) << rows.out;
        const std::string gains = printed_gains(rows.out);
        ASSERT_FALSE(gains.empty()) << rows.out;
        for (const char *file : {"eq.txt", "eq16.txt"}) {
            const run_result r = eq_tool({"--fit", dir.file(file), "--rate", rate}, dir);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(printed_gains(r.out), gains) << r.out;
            EXPECT_EQ(r.out.rfind("Target: the response of the 6 Equalizer APO filters of " +
                                      dir.file(file) + " at " + rate +
                                      " Hz (1 OFF filter passed over).\n"
                                      "Its Preamp: -6.3 dB is not part of the target (the "
                                      "preamp the fit needs is below).\n\nFit of ",
                                  0),
                      0u)
                << r.out;
            EXPECT_NE(r.out.find("Preamp needed to avoid clipping"), std::string::npos) << r.out;
        }
    }
}

// A measurement file with many columns: the correction column by its name,
// any other by --fit-column.
TEST(FitParametric, AWideTableSaysWhichColumnItFits)
{
    const scratch_dir dir("corvalune-fit-");
    std::string text = "frequency,raw,smoothed,error,equalization,target\n";
    char row[96];
    for (double f : table_frequencies(20, 20000, 24, 0)) {
        std::snprintf(row, sizeof row, "%g,%.2f,%.2f,0,%.2f,0\n", f, 3 + tilt(f), 2 + tilt(f),
                      -tilt(f));
        text += row;
    }
    write_text(dir.file("m.csv"), text);
    write_text(dir.file("tilt.csv"), csv_text(curve_of(table_frequencies(20, 20000, 24, 0), tilt)));
    run_result r = eq_tool({"--fit", dir.file("m.csv")}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Target: the column 'equalization' of " + dir.file("m.csv") +
                              " (--fit-column NAME takes another).\n\nFit of ",
                          0),
              0u)
        << r.out;
    const std::string correction = printed_gains(r.out);
    r = eq_tool({"--fit", dir.file("m.csv"), "--fit-column", "smoothed"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Target: the column 'smoothed' of " + dir.file("m.csv") + ".\n\n", 0), 0u)
        << r.out;
    EXPECT_NE(printed_gains(r.out), correction);
    const run_result tilted = eq_tool({"--fit", dir.file("tilt.csv")}, dir);
    ASSERT_EQ(tilted.status, 0) << tilted.err;
    band_gains minus{};
    const band_gains plus = corvalune::tool::parse_gains(printed_gains(tilted.out), false);
    for (std::size_t b = 0; b < plus.size(); b++)
        minus[b] = -plus[b] + 0.0;
    EXPECT_EQ(correction, corvalune::tool::format_gains(minus));
}

struct target_refusal {
    const char *name;
    std::string text;
    std::vector<std::string> args; // after --fit TARGET
    int status;
    const char *message; // the whole first line after "corvalune-eq: ", TARGET the path
};

void PrintTo(const target_refusal &c, std::ostream *os)
{
    *os << c.name;
}

class FitRefusesTarget : public testing::TestWithParam<target_refusal> {};

TEST_P(FitRefusesTarget, NamingTheLineAndWhatIsWrong)
{
    const target_refusal &c = GetParam();
    const scratch_dir dir("corvalune-fit-");
    const std::string target = dir.file("target.txt");
    write_text(target, c.text);
    std::vector<std::string> args = {"--fit", target};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result r = eq_tool(args, dir);
    expect_refused(r, c.status, "", dir.file("none"));
    std::string expected = c.message;
    for (std::size_t at; (at = expected.find("TARGET")) != std::string::npos;)
        expected.replace(at, 6, target);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "corvalune-eq: " + expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitRefusesTarget,
    testing::Values(
        target_refusal{"type_it_cannot_draw", "Preamp: -1 dB\nFilter 1: ON NO Fc 1000 Hz\n", {}, 1,
                       "TARGET: line 2: 'Filter 1: ON NO Fc 1000 Hz': cannot draw a filter of type "
                       "NO (the fit draws PK, LS, HS, LSC, HSC, LP and HP filters)"},
        target_refusal{"type_missing", "Filter 1: ON\n", {}, 1,
                       "TARGET: line 1: 'Filter 1: ON': no filter type after ON"},
        target_refusal{"neither_on_nor_off", "Filter 1: PK Fc 1000 Hz Gain 3 dB Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter 1: PK Fc 1000 Hz Gain 3 dB Q 1': expected ON or "
                       "OFF after the colon"},
        target_refusal{"peak_without_q", "Filter 2: ON PK Fc 1000 Hz Gain 3 dB\n", {}, 1,
                       "TARGET: line 1: 'Filter 2: ON PK Fc 1000 Hz Gain 3 dB': PK needs Q or BW Oct"},
        target_refusal{"peak_without_gain", "Filter: ON PK Fc 1000 Hz Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON PK Fc 1000 Hz Q 1': PK needs Gain"},
        target_refusal{"without_fc", "Filter: ON HP Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON HP Q 1': HP needs Fc"},
        target_refusal{"fc_above_half_the_rate", "Filter: ON PK Fc 30000 Hz Gain 3 dB Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON PK Fc 30000 Hz Gain 3 dB Q 1': Fc 30000 Hz "
                       "does not lie between 0 Hz and half the rate (24000 Hz)"},
        target_refusal{"fc_above_half_a_given_rate", "Filter: ON LP Fc 20000 Hz\n",
                       {"--rate", "32000"}, 1,
                       "TARGET: line 1: 'Filter: ON LP Fc 20000 Hz': Fc 20000 Hz does not lie "
                       "between 0 Hz and half the rate (16000 Hz)"},
        target_refusal{"midpoint_above_half_the_rate", "Filter: ON LS 6dB Fc 20000 Hz Gain 12 dB\n",
                       {}, 1,
                       "TARGET: line 1: 'Filter: ON LS 6dB Fc 20000 Hz Gain 12 dB': its shelf's "
                       "midpoint, 39905.2 Hz, lies at or above half the rate (24000 Hz)"},
        target_refusal{"shelf_with_q", "Filter: ON LS Fc 100 Hz Gain 3 dB Q 0.7\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON LS Fc 100 Hz Gain 3 dB Q 0.7': LS takes a "
                       "slope, not Q (LSC is the shelf with Q)"},
        target_refusal{"slope_and_q", "Filter: ON HSC 12dB Fc 8000 Hz Gain 3 dB Q 0.7\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON HSC 12dB Fc 8000 Hz Gain 3 dB Q 0.7': HSC "
                       "takes a slope or Q, not both"},
        target_refusal{"slope_too_steep", "Filter: ON LS 120dB Fc 100 Hz Gain 12 dB\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON LS 120dB Fc 100 Hz Gain 12 dB': its slope is "
                       "too steep for a gain of 12 dB"},
        target_refusal{"slope_not_a_number", "Filter: ON LS steep Fc 100 Hz Gain 12 dB\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON LS steep Fc 100 Hz Gain 12 dB': 'steep' is "
                       "not a slope in dB"},
        target_refusal{"q_zero", "Filter: ON PK Fc 100 Hz Gain 3 dB Q 0\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON PK Fc 100 Hz Gain 3 dB Q 0': Q 0 is not "
                       "above 0"},
        target_refusal{"q_and_bandwidth", "Filter: ON PK Fc 100 Hz Gain 3 dB Q 1 BW Oct 1\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON PK Fc 100 Hz Gain 3 dB Q 1 BW Oct 1': PK takes "
                       "Q or BW Oct, not both"},
        target_refusal{"bandwidth_on_a_shelf", "Filter: ON LSC Fc 100 Hz Gain 3 dB BW Oct 1\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON LSC Fc 100 Hz Gain 3 dB BW Oct 1': LSC takes "
                       "no BW Oct"},
        target_refusal{"unknown_word", "Filter: ON PK Freq 100 Hz Gain 3 dB Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON PK Freq 100 Hz Gain 3 dB Q 1': 'Freq' is not "
                       "one of Fc, Gain, Q and BW Oct"},
        target_refusal{"gain_without_number", "Filter: ON PK Fc 100 Hz Gain loud Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter: ON PK Fc 100 Hz Gain loud Q 1': Gain without a "
                       "number"},
        target_refusal{"another_command", "Filter: ON PK Fc 100 Hz Gain 3 dB Q 1\nChannel: L\n", {},
                       1,
                       "TARGET: line 2: 'Channel: L' cannot be drawn: beside its Filter lines the "
                       "fit reads only Preamp: lines and comments"},
        target_refusal{"filters_and_graphic_eq",
                       "Filter: ON PK Fc 100 Hz Gain 3 dB Q 1\nGraphicEQ: 20 0; 20000 0\n", {}, 1,
                       "TARGET: holds Filter lines (line 1) and a GraphicEQ: line (line 2): the "
                       "fit draws one or the other"},
        target_refusal{"preamp_not_a_number", "Preamp: loud\nGraphicEQ: 20 0; 20000 0\n", {}, 1,
                       "TARGET: line 1: 'Preamp: loud' is not a preamp in dB"},
        target_refusal{"wide_header_without_column", "frequency,raw,smoothed\n20,0,0\n20000,0,0\n",
                       {}, 1,
                       "TARGET: its header names 3 columns (frequency, raw, smoothed): say which "
                       "holds the target with --fit-column NAME"},
        target_refusal{"column_not_in_the_header", "frequency,raw,smoothed\n20,0,0\n20000,0,0\n",
                       {"--fit-column", "target"}, 2,
                       "--fit-column: TARGET has no column 'target' (its columns: frequency, raw, "
                       "smoothed)"},
        target_refusal{"column_of_the_frequencies", "frequency,raw,smoothed\n20,0,0\n20000,0,0\n",
                       {"--fit-column", "Frequency"}, 2,
                       "--fit-column: 'Frequency' is the first column of TARGET, the frequencies"},
        target_refusal{"column_without_a_header", "20,0,0\n20000,0,0\n", {"--fit-column", "raw"}, 2,
                       "--fit-column: TARGET has no header line naming its columns"},
        target_refusal{"column_of_a_configuration", "GraphicEQ: 20 0; 20000 0\n",
                       {"--fit-column", "raw"}, 2,
                       "--fit-column: TARGET is an equalizer configuration, not a table of columns"},
        target_refusal{"row_short_of_the_column", "frequency,raw,equalization\n20,1\n20000,0,0\n",
                       {}, 1,
                       "TARGET: line 2: '20,1' has no number in its column 'equalization'"},
        target_refusal{"utf16_cut_short", std::string("\xFF\xFE" "2\0" "0", 5), {}, 1,
                       "TARGET: is UTF-16 (it begins with its byte order mark) but ends in half a "
                       "character"},
        target_refusal{"utf16_broken_pair", std::string("\xFF\xFE\x00\xD8" "2\0", 6), {}, 1,
                       "TARGET: is UTF-16 (it begins with its byte order mark) but holds a broken "
                       "surrogate pair at byte 2"},
        target_refusal{"utf16_without_its_mark", std::string("2\0" "0\0" ",\0" "0\0", 8), {}, 1,
                       "TARGET: holds NUL bytes, so it is not text (UTF-16 is read only after its "
                       "byte order mark: save the file as UTF-8)"},
        // Numbers that would be misread, and values no target means.
        target_refusal{"slope_with_a_sign_glued_to_its_unit", "Filter 1: ON LS 6%dB\n", {}, 1,
                       "TARGET: line 1: 'Filter 1: ON LS 6%dB': '6%dB' is not a slope in dB"},
        target_refusal{"fc_with_a_thousands_separator",
                       "Filter 1: ON PK Fc 1,000 Hz Gain 3 dB Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter 1: ON PK Fc 1,000 Hz Gain 3 dB Q 1': '1,000' "
                       "groups its digits with a comma, a thousands separator or a decimal comma: "
                       "write it without thousands separators"},
        target_refusal{"graphic_eq_thousands_separator", "GraphicEQ: 20 0; 1,000 0; 20000 0\n",
                       {}, 1,
                       "TARGET: line 1, GraphicEQ entry 2: '1,000' groups its digits with a "
                       "comma, a thousands separator or a decimal comma: write it without "
                       "thousands separators"},
        target_refusal{"semicolons_thousands_separator", "20;0\n12,500;0\n20000;0\n", {}, 1,
                       "TARGET: line 2: '12,500' groups its digits with a comma, a thousands "
                       "separator or a decimal comma: write it without thousands separators"},
        target_refusal{"commas_that_may_be_decimal", "20,5,5,4\n1000,0,0,0\n20000,0,0,0\n", {}, 1,
                       "TARGET: line 1: '20,5,5,4' may hold decimal commas: without a header line "
                       "or a decimal point, its commas cannot be told from separators (name the "
                       "columns in a header line, or separate them with semicolons)"},
        target_refusal{"more_fields_than_the_header", "frequency,gain\n20,-1,5\n20000,0\n", {}, 1,
                       "TARGET: line 2: '20,-1,5' has 3 fields where its header names 2: decimal "
                       "commas in a table separated by commas? (separate its columns with "
                       "semicolons)"},
        target_refusal{"second_graphic_eq", "GraphicEQ: 20 0; 20000 0\nPreamp: -1 dB\nGraphicEQ: 20 3; 20000 3\n",
                       {}, 1,
                       "TARGET: line 3: a second GraphicEQ: line (the first is line 1): the fit "
                       "reads one curve (put their sum in one line)"},
        target_refusal{"gain_absurd", "Filter 1: ON PK Fc 1000 Hz Gain 1e308 dB Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter 1: ON PK Fc 1000 Hz Gain 1e308 dB Q 1': 1e+308 dB "
                       "lies outside -200..200 dB"},
        target_refusal{"gain_not_finite", "Filter 1: ON PK Fc 1000 Hz Gain 1e999 dB Q 1\n", {}, 1,
                       "TARGET: line 1: 'Filter 1: ON PK Fc 1000 Hz Gain 1e999 dB Q 1': Gain "
                       "without a number"},
        target_refusal{"q_absurd", "Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1e308\n", {}, 1,
                       "TARGET: line 1: 'Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1e308': Q 1e+308 "
                       "lies above 1000"},
        target_refusal{"bandwidth_absurd", "Filter 1: ON PK Fc 1000 Hz Gain 3 dB BW Oct 1e308\n",
                       {}, 1,
                       "TARGET: line 1: 'Filter 1: ON PK Fc 1000 Hz Gain 3 dB BW Oct 1e308': BW "
                       "Oct 1e+308 lies above 20 octaves"},
        target_refusal{"preamp_absurd", "Preamp: -1e308 dB\nGraphicEQ: 20 0; 20000 0\n", {}, 1,
                       "TARGET: line 1: 'Preamp: -1e308 dB': -1e+308 dB lies outside -200..200 dB"},
        target_refusal{"row_gain_absurd", "20,0\n1000,1e308\n20000,0\n", {}, 1,
                       "TARGET: line 2: 1e+308 dB lies outside -200..200 dB"},
        target_refusal{"graphic_eq_gain_absurd", "GraphicEQ: 20 0; 1000 -1e308; 20000 0\n", {}, 1,
                       "TARGET: line 1, GraphicEQ entry 2: -1e+308 dB lies outside -200..200 dB"},
        target_refusal{"frequency_absurd", "20,0\n1000,0\n1e308,0\n", {}, 1,
                       "TARGET: line 3: frequency 1e+308 Hz lies above 1 MHz"},
        target_refusal{"first_row_neither_header_nor_data", "20,loud\n1000,0\n20000,0\n", {}, 1,
                       "TARGET: line 1: '20,loud' is not a frequency and a gain"},
        target_refusal{"line_too_long", std::string(kTargetLineLimit + 1, ' ') + "\n20,0\n", {}, 1,
                       "TARGET: line 1 is longer than 1 MiB, more than any target's line holds"},
        target_refusal{"file_too_large", std::string(kTargetSizeLimit + 1, '\n'), {}, 1,
                       "TARGET: is larger than 16 MiB, more than any target holds"}),
    [](const testing::TestParamInfo<target_refusal> &info) { return std::string(info.param.name); });

// Room EQ Wizard's exports begin with title lines and write unused filters
// as None; Equalizer APO passes over both, and so does the fit.
TEST(FitParametric, RoomEqWizardExportsReadAsTheirFilters)
{
    const std::string filters = "Filter  1: ON  PK       Fc   48.6 Hz  Gain  -9.1 dB  Q  3.65\n"
                                "Filter  2: ON  PK       Fc   1200 Hz  Gain   2.5 dB  Q  1.20\n";
    const target_curve plain = corvalune::tool::parse_target(filters, "plain");
    const target_curve rew = corvalune::tool::parse_target(
        "Filter Settings file\n\nRoom EQ V5.20\nDated: 24-Dec-2026 12:00:00\n\nNotes:\n\n"
        "Equaliser: Generic\nAverage 1\n" +
            filters + "Filter  3: ON  None\nFilter  4: OFF None\n",
        "rew");
    EXPECT_EQ(rew.freq, plain.freq);
    EXPECT_EQ(rew.db, plain.db);
    EXPECT_EQ(rew.notes.filters, 2u);
    EXPECT_EQ(rew.notes.filters_off, 1u);
    EXPECT_NEAR(corvalune::tool::target_at(rew, 1200), 2.5, 0.1);
}

TEST(FitParametric, TheColumnOptionBelongsToTheFit)
{
    const scratch_dir dir("corvalune-fit-");
    const run_result r = eq_tool({"--preset", "flat", "--fit-column", "raw", "-r"}, dir);
    expect_refused(r, 2, "", dir.file("none"));
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "corvalune-eq: --fit-column applies to --fit");
}

TEST(FitParametric, APreampBesideAGraphicEqIsReportedTheSameWay)
{
    const scratch_dir dir("corvalune-fit-");
    const target_curve target =
        designed_target(48000, {6, 6, 0, 0, 0, -3, 0, 0, 4, 4}, table_frequencies(20, 20000, 12, 0), 2);
    write_text(dir.file("plain.txt"), graphic_eq_text(target));
    write_text(dir.file("apo.txt"), "Preamp: -6.2 dB\r\nPreamp: -0.5 dB\r\n" + graphic_eq_text(target));
    const run_result plain = eq_tool({"--fit", dir.file("plain.txt")}, dir);
    const run_result apo = eq_tool({"--fit", dir.file("apo.txt")}, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(apo.status, 0) << apo.err;
    EXPECT_EQ(plain.out.rfind("Fit of ", 0), 0u) << plain.out;
    // Equalizer APO adds its Preamp: lines up.
    const std::string note =
        "Its Preamp: -6.7 dB is not part of the target (the preamp the fit needs is below).\n\n";
    EXPECT_EQ(apo.out.rfind(note, 0), 0u) << apo.out;
    EXPECT_EQ(printed_gains(apo.out), printed_gains(plain.out));
    EXPECT_EQ(printed_gains(apo.out), "6,6,0,0,0,-3,0,0,4,4");
}

} // namespace
