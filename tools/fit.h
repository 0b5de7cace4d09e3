// Fitting a target curve: the ten whole-decibel band gains whose designed
// response, computed from the engine's own coefficients, comes closest to a
// published correction curve (headphones, a room).
#ifndef CORVALUNE_TOOLS_FIT_H
#define CORVALUNE_TOOLS_FIT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bands.h"
#include "plot.h"

namespace corvalune::tool {

// A target as read: gains in dB at strictly increasing frequencies in Hz.
struct target_curve {
    std::string source; // the file name, for messages
    std::vector<double> freq;
    std::vector<double> db;
};

// Rows of "frequency gain", separated by a comma, a semicolon, tabs or
// blanks, with or without a header line (lines starting with '#' or '*'
// are comments), or one line "GraphicEQ: 20 -1.2; 21 -1.1; ...". Fields
// separated by semicolons may carry a decimal comma. Columns after the
// second are ignored. Throws tool_error for a file without usable rows, a
// row that is not a frequency and a gain, or frequencies that do not
// increase.
target_curve parse_target(std::string_view text, const std::string &source);
// The same from a file; throws tool_error when it cannot be read.
target_curve read_target(const std::string &path);

struct fit_range {
    double lo; // Hz
    double hi;
};

// "20-20000" or "100-10k"; throws usage_error.
fit_range parse_fit_range(std::string_view text);

// The gains the fit may choose from with --unlimited.
constexpr double kFitUnlimitedMin = -60;
constexpr double kFitUnlimitedMax = 60;

struct fit_options {
    uint32_t rate = 48000;
    // Default: 20 Hz to 20 kHz, or to half the rate if that is lower.
    std::optional<fit_range> range;
    bool unlimited = false; // gains within kFitUnlimited* instead of kGainMin..kGainMax
};

struct fit_error {
    double rms = 0; // dB, over log frequency across the range
    double max = 0; // largest |fitted - target| in dB
    double max_freq = 0;
};

struct fit_result {
    std::string source;
    uint32_t rate = 0;
    fit_range range{};
    double gain_min = 0, gain_max = 0;
    band_gains real_gains{}; // the real-valued optimum
    band_gains gains{};      // whole decibels: the result
    // Where the fit measures the error: the target's own points within the
    // range, one in each 96th of an octave where they lie denser. Each
    // point stands for the stretch of log frequency closer to it than to its
    // neighbours, the first and last reaching the ends of the range; weight
    // is that share of the range.
    std::vector<double> freq;   // Hz
    std::vector<double> weight; // sums to 1
    std::vector<double> target; // dB
    std::vector<double> fitted; // the designed response of gains, dB
    fit_error error;            // of gains
    fit_error real_error;       // of real_gains
    int iterations = 0;         // of the real-valued search
    double peak_db = 0;         // highest point of the designed response, 0 Hz to half the rate
    double peak_freq = 0;
};

// Throws tool_error when the target does not cover the fit range (naming the
// missing part), and usage_error for a range the rate cannot hold.
fit_result fit_target(const target_curve &target, const fit_options &options);

// The error of any gains against the fit's target at its points.
fit_error error_of(const fit_result &fit, const band_gains &gains);

// The target at f, interpolated linearly over log frequency (the ends held).
double target_at(const target_curve &target, double f);

// What corvalune-eq prints: the gains as a --gains list and as a table, the
// errors, and the preamp the fitted response needs.
std::string fit_report(const fit_result &fit);

// Target, fitted response and error over the fit range.
plot_request fit_plot(const fit_result &fit, const std::string &png_path);

} // namespace corvalune::tool

#endif
