#include "core/response.h"

#include <cmath>
#include <complex>
#include <limits>

namespace corvalune::tool {

designed_response::designed_response(uint32_t rate, const band_gains &gains)
    : rate_(rate), eq_(new_plugin_eq_state(SND_PCM_FORMAT_S32_LE, 1, rate))
{
    if (!eq_)
        throw tool_error("the equalizer engine refused a state at " + std::to_string(rate) +
                         " Hz");
    eq_set_band_gains(eq_.get(), gains.data());
    // A call without frames brings the coefficients up to date, as the first
    // block of a stream does.
    int32_t none = 0;
    eq_process(eq_.get(), &none, &none, 0);
}

double section_db(const eq_band &b, std::complex<double> z1)
{
    const std::complex<double> z2 = z1 * z1;
    // The kernels add the feedback terms: y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2.
    const std::complex<double> h = (b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 - b.a1 * z1 - b.a2 * z2);
    return 20 * std::log10(std::abs(h));
}

double designed_response::band_db_at(std::size_t band, double freq) const
{
    return section_db(*eq_->bands[band], std::polar(1.0, -2 * M_PI * freq / rate_));
}

double designed_response::db_at(double freq) const
{
    double db = 0;
    for (std::size_t b = 0; b < eq_->n_bands; b++)
        db += band_db_at(b, freq);
    return db;
}

std::vector<double> designed_response::db_at(const std::vector<double> &freqs) const
{
    std::vector<double> db;
    db.reserve(freqs.size());
    for (double f : freqs)
        db.push_back(db_at(f));
    return db;
}

response_peak highest_point(const designed_response &response)
{
    // 0 Hz, a fine logarithmic grid from 1 Hz, and just below half the rate,
    // where a raised high shelf is highest (at half the rate itself a band
    // designed there gives 0/0).
    const double top = response.rate() / 2.0 * (1 - 1e-4);
    std::vector<double> grid = log_grid(1, top, 96);
    grid.insert(grid.begin(), 0.0);
    grid.push_back(top);
    response_peak peak{-std::numeric_limits<double>::infinity(), 0};
    for (double f : grid)
        if (const double db = response.db_at(f); db > peak.db)
            peak = {db, f};
    return peak;
}

std::vector<double> log_grid(double lo, double hi, int steps_per_octave)
{
    std::vector<double> grid;
    const double first = std::ceil(std::log2(lo / 1000.0) * steps_per_octave - 1e-9);
    const double last = std::floor(std::log2(hi / 1000.0) * steps_per_octave + 1e-9);
    for (double k = first; k <= last; k++)
        grid.push_back(1000.0 * std::exp2(k / steps_per_octave));
    return grid;
}

} // namespace corvalune::tool
