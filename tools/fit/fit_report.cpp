/*
 * Turns a finished fit_result into the text report and into a plot_request, printing and drawing
 * nothing itself. Both functions read the same fit without changing it. Each rebuilds the designed
 * response from the rate and the whole-decibel gains to get levels at frequencies the fit did not
 * store, such as the band centres. Errors and the peak are taken from the fit as they are, so they
 * must be filled in before either function is called.
 */
#include "fit/fit_report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "core/cli.h"
#include "core/response.h"

namespace corvalune::tool {

namespace {

// The attribute lets the compiler check the arguments against the format. One call adds at most
// 511 characters.
__attribute__((format(printf, 2, 3))) void appendf(std::string &out, const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out += line;
}

} // namespace

std::string fit_report(const fit_result &fit)
{
    std::string out;
    // What was read, where the file gives more than a curve.
    const target_notes &notes = fit.notes;
    // The rate is nonzero only for a target drawn from Filter lines; tables and GraphicEQ files
    // leave it 0.
    if (notes.filters_rate) {
        appendf(out, "Target: the response of the %zu Equalizer APO filter%s of %s at %u Hz",
                notes.filters, notes.filters == 1 ? "" : "s", fit.source.c_str(),
                notes.filters_rate);
        if (notes.filters_off)
            appendf(out, " (%zu OFF filter%s passed over)", notes.filters_off,
                    notes.filters_off == 1 ? "" : "s");
        out += ".\n";
    }
    if (!notes.column.empty())
        appendf(out, "Target: the column '%s' of %s%s.\n", notes.column.c_str(),
                fit.source.c_str(), notes.column_by_name ? " (--fit-column NAME takes another)" : "");
    // Tests that a preamp was read, not its value, so one of 0 dB is reported too.
    if (notes.preamp)
        appendf(out, "Its Preamp: %s dB is not part of the target (the preamp the fit needs is "
                     "below).\n",
                g_text(*notes.preamp).c_str());
    if (!out.empty())
        out += "\n";
    // The g_text temporaries live until the call ends, which keeps their c_str() pointers valid.
    appendf(out, "Fit of %s at %u Hz over %s-%s Hz (%zu points), gains %s..%s dB:\n\n",
            fit.source.c_str(), fit.rate, g_text(fit.range.lo).c_str(),
            g_text(fit.range.hi).c_str(), fit.freq.size(), g_text(fit.gain_min).c_str(),
            g_text(fit.gain_max).c_str());
    appendf(out, "  --gains %s\n\n", format_gains(fit.gains).c_str());
    out += " band  centre    gain dB  real fit dB  target dB  fitted dB\n";
    const designed_response designed(fit.rate, fit.gains);
    // The fit's own points as a curve, so that target_at can interpolate the target at a band
    // centre between them.
    const target_curve points{fit.source, fit.freq, fit.target};
    const auto &centres = band_centres();
    for (std::size_t b = 0; b < kBands; b++) {
        const std::string_view label = band_label(b);
        appendf(out, " %4zu  %-8.*s  %+7.0f  %+11.2f", b, static_cast<int>(label.size()),
            label.data(), fit.gains[b], fit.real_gains[b]);
        // Outside the fit range there is no target to compare with, but the response still exists
        // below half the rate: with a range of 100-10000 Hz, a centre under 100 Hz shows a dash
        // and its fitted level.
        if (centres[b] >= fit.range.lo && centres[b] <= fit.range.hi)
            appendf(out, "  %+9.2f  %+9.2f\n", target_at(points, centres[b]),
                    designed.db_at(centres[b]));
        else if (centres[b] < fit.rate / 2.0)
            appendf(out, "  %9s  %+9.2f\n", "-", designed.db_at(centres[b]));
        else
            appendf(out, "  %9s  %9s\n", "-", "-");
    }
    appendf(out, "\nError over %s-%s Hz: RMS %.2f dB, max %.2f dB (at %s)\n",
        g_text(fit.range.lo).c_str(), g_text(fit.range.hi).c_str(), fit.error.rms,
        fit.error.max, hz_text(fit.error.max_freq, true, 3).c_str());
    appendf(out, "The real-valued fit: RMS %.2f dB, max %.2f dB\n", fit.real_error.rms, fit.real_error.max);

    appendf(out, "\nHighest point of the fitted response: %+.2f dB (at %s)\n", fit.peak_db,
        hz_text(fit.peak_freq, true, 3).c_str());
    // Rounded up to a tenth of a decibel, so that the advice is enough.
    const double preamp = std::ceil(fit.peak_db * 10 - 1e-9) / 10;
    // A peak of 3.21 dB gives 3.3. The 1e-9 keeps a peak of 3 dB with a trace of rounding noise at
    // 3.0 instead of 3.1.
    if (preamp <= 0) {
        out += "No preamp needed: the fitted response stays at or below 0 dB.\n";
    } else {
        appendf(out, "Preamp needed to avoid clipping: -%.1f dB.\n", preamp);
        // The factor is the same cut as a linear amplitude: 3.3 dB gives 10^(-3.3/20) = 0.684.
        appendf(out, "The ready PCM's \"Corvalune Preamp\" takes it (--to-card sets it). Before a\n"
            "corvalune PCM of your own, put a softvol or route PCM (a route PCM's ttable\n"
            "factor %.3f) that lowers the level by %.1f dB, or use the player's volume.\n",
            std::pow(10.0, -preamp / 20), preamp);
    }
    return out;
}

plot_request fit_plot(const fit_result &fit, const std::string &png_path)
{
    plot_request request;
    const std::size_t slash = fit.source.rfind('/');
    const std::string name =
        slash == std::string::npos ? fit.source : fit.source.substr(slash + 1);
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%u Hz: RMS %.2f dB, max %.2f dB", fit.rate,
                  fit.error.rms, fit.error.max);
    request.title = "corvalune fit of " + name + " at " + numbers;
    request.png_path = png_path;
    request.freq_lo = fit.range.lo;
    request.freq_hi = fit.range.hi;

    const designed_response designed(fit.rate, fit.gains);
    plot_curve target{"target", fit.freq, fit.target, "#202020"};
    target.width = 2.5;
    // The fitted response between the target's points too.
    plot_curve fitted{"fitted response, --gains " + format_gains(fit.gains), {}, {}, "#1f5fbf"};
    const double top = std::min(fit.range.hi, fit_top_frequency(fit.rate));
    // 481 points at equal frequency ratios, both ends included. Dividing by 480.0 keeps the
    // exponent fractional; integer division would give 0 until the last point.
    for (std::size_t i = 0; i <= 480; i++)
        fitted.freq.push_back(fit.range.lo * std::pow(top / fit.range.lo, i / 480.0));
    fitted.db = designed.db_at(fitted.freq);
    plot_curve error{"error (fitted - target)", fit.freq, {}, "#c0392b"};
    error.width = 1.5;
    error.dashed = true;
    // fitted and target share the indices of freq; a positive error means the response lies above
    // the target.
    for (std::size_t i = 0; i < fit.freq.size(); i++)
        error.db.push_back(fit.fitted[i] - fit.target[i]);
    // The three curves are moved from here on, so the markers below take their levels from
    // designed.
    request.curves = {std::move(target), std::move(fitted), std::move(error)};

    const auto &centres = band_centres();
    for (std::size_t b = 0; b < kBands; b++)
        if (centres[b] >= fit.range.lo && centres[b] <= fit.range.hi) {
            char gain[16];
            // The gains are whole decibels, so no decimals are lost.
            std::snprintf(gain, sizeof gain, "%+.0f", fit.gains[b]);
            request.markers.push_back({centres[b], designed.db_at(centres[b]), gain});
        }
    request.markers_title = "band centres, labelled with their gain in dB";
    return request;
}

} // namespace corvalune::tool
