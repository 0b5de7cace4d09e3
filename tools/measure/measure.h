// Measuring a response from a played test signal and its capture: the
// output spectrum over the input spectrum, in fractional-octave bands.
#ifndef CORVALUNE_TOOLS_MEASURE_H
#define CORVALUNE_TOOLS_MEASURE_H

#include <complex>
#include <cstdint>
#include <vector>

namespace corvalune::tool {

struct sweep_shape {
    uint32_t rate = 48000;
    double f_start = 10;     // Hz
    double f_end = 22000;    // Hz, kept below half the rate
    double seconds = 4;      // length of the sweep itself
    double lead = 0.25;      // s of silence before it
    double tail = 1.0;       // s of silence after it, for the filters' decay
    double peak = 0.25;      // amplitude, full scale = 1
    double fade = 0.05;      // s of raised-cosine fade at each end
};

// An exponential (logarithmic) sine sweep framed by silence, full scale = 1.
std::vector<double> log_sweep(const sweep_shape &shape);

// In-place radix-2 transform; the size must be a power of two.
void fft(std::vector<std::complex<double>> &data);

// Response of the path from reference to capture at each grid frequency, in
// dB: the capture's power over the reference's power, both summed over the
// bins within +-smoothing_octaves/2 of the frequency. Both signals are taken
// whole, zero-padded to one transform length, so any delay of the capture
// drops out as long as the capture holds the whole response to the
// reference. NaN where the reference has no energy.
std::vector<double> measure_response(const std::vector<double> &reference,
                                     const std::vector<double> &capture, uint32_t rate,
                                     const std::vector<double> &grid, double smoothing_octaves);

// Delay of capture behind reference in samples, from the peak of their
// cross-correlation (both zero-padded to one transform length).
long capture_delay(const std::vector<double> &reference, const std::vector<double> &capture);

struct deviation {
    double max_abs_db = 0; // largest |measured - designed| in the range
    double at_freq = 0;    // where it occurs
    bool complete = true;  // every grid point in the range was measured
};

deviation compare_curves(const std::vector<double> &grid, const std::vector<double> &designed,
                         const std::vector<double> &measured, double lo, double hi);

} // namespace corvalune::tool

#endif
