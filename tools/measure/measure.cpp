/*
 * Generates a sine sweep and evaluates what comes back when it is played: level against frequency,
 * delay, and distance from a designed curve. Both analyses bring reference and capture to one
 * power-of-two length through spectrum, which runs fft on a padded copy. measure_response marks
 * unusable bands with NAN, and compare_curves turns those into an incomplete result. No state is
 * kept between calls.
 */
#include "measure/measure.h"

#include <algorithm>
#include <cmath>

#include "core/cli.h"

namespace corvalune::tool {

namespace {

// Entries past the end of the signal stay zero; n must be a power of two or fft throws.
std::vector<std::complex<double>> spectrum(const std::vector<double> &signal, std::size_t n)
{
    std::vector<std::complex<double>> data(n);
    for (std::size_t i = 0; i < signal.size() && i < n; i++)
        data[i] = signal[i];
    fft(data);
    return data;
}

// Power of two not below n.
std::size_t fft_size(std::size_t n)
{
    std::size_t size = 1;
    while (size < n)
        size <<= 1;
    return size;
}

} // namespace

// The phase is the integral of the rising frequency, hence the factor f1 * L and the -1 that
// starts it at zero. f_start must be above 0 and below the clamped end for L to be positive and
// finite. The defaults give 12000 + 192000 + 48000 samples.
std::vector<double> log_sweep(const sweep_shape &shape)
{
    const double fs = shape.rate;
    const double f1 = shape.f_start;
    const double f2 = std::min(shape.f_end, 0.46 * fs);
    const auto lead = static_cast<std::size_t>(std::lround(shape.lead * fs));
    const auto length = static_cast<std::size_t>(std::lround(shape.seconds * fs));
    const auto tail = static_cast<std::size_t>(std::lround(shape.tail * fs));
    const double fade = shape.fade * fs;
    // Instantaneous frequency f1 * exp(t / L) reaches f2 at the end.
    const double L = shape.seconds / std::log(f2 / f1);

    std::vector<double> signal(lead + length + tail, 0.0);
    for (std::size_t n = 0; n < length; n++) {
        const double t = n / fs;
        double gain = shape.peak;
        // The first and last samples get a gain of 0. A fade of 0 enters neither branch, so
        // nothing is divided by it.
        if (n < fade)
            gain *= 0.5 - 0.5 * std::cos(M_PI * n / fade);
        else if (length - 1 - n < fade)
            gain *= 0.5 - 0.5 * std::cos(M_PI * (length - 1 - n) / fade);
        signal[lead + n] = gain * std::sin(2 * M_PI * f1 * L * (std::exp(t / L) - 1));
    }
    return signal;
}

void fft(std::vector<std::complex<double>> &data)
{
    const std::size_t n = data.size();
    if (n & (n - 1))
        throw tool_error("transform length " + std::to_string(n) + " is not a power of two");
    // j follows i with its bits reversed, carrying from the top bit downwards. For n = 8, i = 1
    // gives j = 4 and i = 3 gives j = 6. Without the test i < j each pair would be swapped twice
    // and end up where it began.
    for (std::size_t i = 1, j = 0; i < n; i++) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * M_PI / static_cast<double>(len);
        const std::size_t half = len / 2;
        // Twiddles computed directly for each index keep the error at the
        // level of one rounding, also for long transforms.
        std::vector<std::complex<double>> twiddle(half);
        for (std::size_t k = 0; k < half; k++)
            twiddle[k] = std::polar(1.0, angle * static_cast<double>(k));
        for (std::size_t start = 0; start < n; start += len)
            for (std::size_t k = 0; k < half; k++) {
                const std::complex<double> u = data[start + k];
                const std::complex<double> v = data[start + k + half] * twiddle[k];
                data[start + k] = u + v;
                data[start + k + half] = u - v;
            }
    }
}

std::vector<double> measure_response(const std::vector<double> &reference,
                                     const std::vector<double> &capture, uint32_t rate,
                                     const std::vector<double> &grid, double smoothing_octaves)
{
    const std::size_t n = fft_size(std::max(reference.size(), capture.size()));
    const auto x = spectrum(reference, n);
    const auto y = spectrum(capture, n);
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(n);

    double peak_power = 0;
    for (std::size_t k = 0; k <= n / 2; k++)
        peak_power = std::max(peak_power, std::norm(x[k]));

    const double half_width = std::exp2(smoothing_octaves / 2);
    std::vector<double> db;
    db.reserve(grid.size());
    for (double f : grid) {
        // With a rate of 48000, n = 1024 and a third of an octave, a bin is 46.875 Hz wide: 70 Hz
        // gives lo = 2 and hi = 1, so bin 1 alone is taken.
        auto lo = static_cast<std::size_t>(std::ceil(f / half_width / bin_hz));
        auto hi = static_cast<std::size_t>(std::floor(f * half_width / bin_hz));
        hi = std::min(hi, n / 2);
        if (lo > hi) // narrower than one bin: the nearest bin alone
            lo = hi = std::min(static_cast<std::size_t>(std::lround(f / bin_hz)), n / 2);
        double px = 0, py = 0;
        for (std::size_t k = lo; k <= hi; k++) {
            px += std::norm(x[k]);
            py += std::norm(y[k]);
        }
        // px is a sum, so the limit below is scaled by the number of bins.
        const std::size_t bins = hi - lo + 1;
        // Where the reference lies 90 dB below its strongest bin (past the end of
        // the sweep) the ratio means nothing.
        if (px <= 1e-9 * peak_power * static_cast<double>(bins) || py <= 0)
            db.push_back(NAN);
        else
            db.push_back(10 * std::log10(py / px));
    }
    return db;
}

// In a transform of 16, a capture 3 samples early peaks at index 13 and yields -3.
long capture_delay(const std::vector<double> &reference, const std::vector<double> &capture)
{
    // Room for both lengths keeps the circular correlation from folding late lags onto early ones.
    const std::size_t n = fft_size(reference.size() + capture.size());
    auto x = spectrum(reference, n);
    auto y = spectrum(capture, n);
    // Inverse transform of Y conj(X) through the forward one: conj(F(conj(.))).
    for (std::size_t k = 0; k < n; k++)
        y[k] = std::conj(y[k] * std::conj(x[k]));
    // The outer conj and the factor 1/n are left out, since neither moves the peak of the real
    // part's magnitude.
    fft(y);
    std::size_t best = 0;
    double best_value = -1;
    for (std::size_t k = 0; k < n; k++) {
        // The magnitude also finds a capture of inverted polarity.
        const double v = std::abs(y[k].real());
        if (v > best_value) {
            best_value = v;
            best = k;
        }
    }
    // Indices past the middle are negative lags.
    return best < n / 2 ? static_cast<long>(best) : static_cast<long>(best) - static_cast<long>(n);
}

// The vectors run in parallel, so designed and measured need an entry for each grid point. Of
// equal deviations the first is kept.
deviation compare_curves(const std::vector<double> &grid, const std::vector<double> &designed,
                         const std::vector<double> &measured, double lo, double hi)
{
    deviation d;
    for (std::size_t i = 0; i < grid.size(); i++) {
        if (grid[i] < lo || grid[i] > hi)
            continue;
        if (!std::isfinite(measured[i]) || !std::isfinite(designed[i])) {
            d.complete = false;
            continue;
        }
        const double diff = std::fabs(measured[i] - designed[i]);
        if (diff > d.max_abs_db) {
            d.max_abs_db = diff;
            d.at_freq = grid[i];
        }
    }
    return d;
}

} // namespace corvalune::tool
