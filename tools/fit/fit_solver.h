// The search behind a fit: the ten band gains whose designed response,
// computed from the engine's own coefficients, comes closest to a target at
// given points, first as real numbers and then in whole decibels.
#ifndef CORVALUNE_TOOLS_FIT_SOLVER_H
#define CORVALUNE_TOOLS_FIT_SOLVER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "core/bands.h"

namespace corvalune::tool {

// Where the error is measured: frequencies in Hz, the share of the range
// each point stands for, and the target there in dB.
struct fit_points {
    const std::vector<double> &freq;
    const std::vector<double> &weight;
    const std::vector<double> &target;
};

class fit_solver {
public:
    // Gains are searched within gain_min..gain_max; the points must outlive
    // the solver. Throws tool_error when the engine refuses the rate.
    fit_solver(uint32_t rate, const fit_points &points, double gain_min, double gain_max);
    ~fit_solver();
    fit_solver(const fit_solver &) = delete;
    fit_solver &operator=(const fit_solver &) = delete;

    // A start near the optimum, from linear least squares on the bands'
    // responses per decibel of gain.
    band_gains linear_start();

    struct real_result {
        band_gains gains;
        double cost; // weighted squared error
        int iterations;
    };
    // The real-valued optimum reached from start, within the range.
    real_result real_fit(band_gains start);

    // The best whole-decibel gains near the real-valued optimum.
    band_gains whole_fit(const band_gains &real);

private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace corvalune::tool

#endif
