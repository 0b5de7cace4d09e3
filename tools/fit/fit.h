// Fitting a target curve: the ten whole-decibel band gains whose designed
// response, computed from the engine's own coefficients, comes closest to a
// published correction curve (headphones, a room).
#ifndef CORVALUNE_TOOLS_FIT_H
#define CORVALUNE_TOOLS_FIT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bands.h"
#include "fit/fit_target.h"

namespace corvalune::tool {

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
    target_notes notes; // what the target's file said besides the curve
    uint32_t rate = 0;
    fit_range range{};
    double gain_min = 0, gain_max = 0;
    band_gains real_gains{}; // the real-valued optimum
    band_gains gains{};      // whole decibels: the result
    // Where the fit measures the error: the target's own points within the
    // range, one in each 96th of an octave where they lie denser; where they
    // lie more than half an octave apart, the target drawn between them
    // (target_at) at the middle of each 96th of an octave of the gap. Each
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

// The highest frequency where the fit evaluates a designed response, just
// below half the rate.
double fit_top_frequency(uint32_t rate);

} // namespace corvalune::tool

#endif
