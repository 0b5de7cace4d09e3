// The equalizer's designed magnitude response, evaluated from the five
// coefficients that the engine computes for each band.
#ifndef CORVALUNE_TOOLS_RESPONSE_H
#define CORVALUNE_TOOLS_RESPONSE_H

#include <complex>
#include <memory>
#include <vector>

#include "core/bands.h"
#include "eq.h"
#include "plugin_eq_state.h"

namespace corvalune::tool {

// The engine's handle and the plugin's state, from the engine.
using corvalune::eq_state_ptr;
using corvalune::new_plugin_eq_state;

// |H| in dB of one designed section, from the five coefficients the engine
// computed for it, at z^-1 = z1 (e^-jw).
double section_db(const eq_band &band, std::complex<double> z1);

class designed_response {
public:
    designed_response(uint32_t rate, const band_gains &gains);

    // |H(e^jw)| of the whole cascade at freq, in dB.
    double db_at(double freq) const;
    std::vector<double> db_at(const std::vector<double> &freqs) const;

    uint32_t rate() const { return rate_; }
    const eq_state &state() const { return *eq_; }

private:
    // |H(e^jw)| of band b alone, in dB.
    double band_db_at(std::size_t band, double freq) const;

    uint32_t rate_;
    eq_state_ptr eq_;
};

// The highest point of a designed response, from 0 Hz to just below half
// the rate: the headroom its gains need in front of them.
struct response_peak {
    double db = 0;
    double freq = 0;
};
response_peak highest_point(const designed_response &response);

// Frequencies from lo up to hi (both included when they fall on the grid),
// steps_per_octave to the octave, anchored at 1 kHz so that the band centres
// of octave grids lie on it.
std::vector<double> log_grid(double lo, double hi, int steps_per_octave);

} // namespace corvalune::tool

#endif
