#include "fit/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cli.h"
#include "fit/fit_solver.h"
#include "core/response.h"

namespace corvalune::tool {

namespace {


// Of target points closer together than this share of an octave the fit
// keeps one: a 96th of an octave still samples the narrowest detail the ten
// sections can shape (the peaking bands are an octave wide) many times over,
// and keeps the fit as fast for a measurement at every hertz as for a
// GraphicEQ line. Keeping a point as it stands, rather than an average, keeps
// a designed response exact.
constexpr int kCellsPerOctave = 96;

// A target that stops this close to an end of the fit range (a twelfth of an
// octave) still covers it: published curves often end at 19.9 kHz or so. The
// end value is held over the gap.
const double kEdgeSlack = std::exp2(1.0 / 12);

fit_error error_between(const fit_result &fit, const std::vector<double> &fitted)
{
    fit_error e;
    double sum = 0;
    for (std::size_t i = 0; i < fit.freq.size(); i++) {
        const double d = fitted[i] - fit.target[i];
        sum += fit.weight[i] * d * d;
        if (std::fabs(d) > e.max) {
            e.max = std::fabs(d);
            e.max_freq = fit.freq[i];
        }
    }
    e.rms = std::sqrt(sum);
    return e;
}

// The frequencies where the highest point of a response is looked for:
// 0 Hz, a fine logarithmic grid from 1 Hz, and (just below) half the rate.
std::vector<double> peak_grid(uint32_t rate)
{
    std::vector<double> grid = log_grid(1, fit_top_frequency(rate), 96);
    grid.insert(grid.begin(), 0.0);
    grid.push_back(fit_top_frequency(rate));
    return grid;
}

} // namespace

// A band designed at half the rate (the upper bands at the low rates) has
// there a response of 0/0, which rounding turns into noise of several
// decibels, and close below it the response is already at its limit.
double fit_top_frequency(uint32_t rate)
{
    return rate / 2.0 * (1 - 1e-4);
}

namespace {

fit_range range_of(const fit_options &options)
{
    const double nyquist = options.rate / 2.0;
    if (!options.range)
        return {20, std::min(20000.0, nyquist)};
    if (options.range->hi > nyquist)
        throw usage_error("--fit-range: " + g_text(options.range->hi) +
                          " Hz lies above half the rate (" + g_text(nyquist) + " Hz)");
    return *options.range;
}

// Throws, naming the missing part, when the target does not cover the range.
void check_coverage(const target_curve &target, const fit_range &range)
{
    const double lo = range.lo, hi = range.hi;
    const std::string range_text = g_text(lo) + "-" + g_text(hi) + " Hz";
    const double first = target.freq.front(), last = target.freq.back();
    const bool low_missing = first > lo * kEdgeSlack, high_missing = last < hi / kEdgeSlack;
    if (!low_missing && !high_missing)
        return;
    const std::string covers = target.freq.size() == 1
                                   ? "holds only " + g_text(first) + " Hz"
                                   : "covers " + g_text(first) + "-" + g_text(last) + " Hz";
    if (first >= hi || last <= lo || target.freq.size() == 1)
        throw tool_error(target.source + ": the target " + covers + ", outside the fit range " +
                         range_text);
    std::string missing;
    if (low_missing)
        missing = g_text(lo) + "-" + g_text(first) + " Hz";
    if (high_missing)
        missing += (missing.empty() ? "" : " and ") + g_text(last) + "-" + g_text(hi) + " Hz";
    throw tool_error(target.source + ": the target " + covers + ": it misses " + missing +
                     " of the fit range " + range_text + " (--fit-range " +
                     g_text(std::max(lo, first)) + "-" + g_text(std::min(hi, last)) +
                     " fits the part it covers)");
}

// The target's own points in the range: one per cell of a 96th of an octave
// from lo, the one nearest the cell's middle.
void take_target_points(fit_result &fit, const target_curve &target, double top)
{
    const double lo = fit.range.lo;
    long cell = std::numeric_limits<long>::min();
    double off_middle = 0;
    for (std::size_t i = 0; i < target.freq.size(); i++) {
        const double f = target.freq[i];
        if (f < lo * (1 - 1e-12) || f > top)
            continue;
        const double position = std::log2(f / lo) * kCellsPerOctave;
        const long c = std::lround(std::floor(position));
        const double off = std::fabs(position - static_cast<double>(c) - 0.5);
        if (c != cell) {
            cell = c;
            fit.freq.push_back(f);
            fit.target.push_back(target.db[i]);
        } else if (off < off_middle) {
            fit.freq.back() = f;
            fit.target.back() = target.db[i];
        } else {
            continue;
        }
        off_middle = off;
    }
}

// Where the target's points (or the ends of the range) lie further apart
// than this share of an octave, the ten bands can shape the response between
// them unseen: the fit then measures the target, as drawn between its points
// (straight over log frequency), at the middle of every cell of the gap.
constexpr double kLargestGap = 0.5;

void fill_gaps(fit_result &fit, const target_curve &target, double top)
{
    const double lo = fit.range.lo;
    std::vector<double> freq, db;
    const auto fill = [&](double from, double to) {
        if (std::log2(to / from) <= kLargestGap)
            return;
        const long first = std::lround(std::floor(std::log2(from / lo) * kCellsPerOctave));
        for (long c = std::max(first, 0L);; c++) {
            const double middle = lo * std::exp2((static_cast<double>(c) + 0.5) / kCellsPerOctave);
            if (middle >= to)
                break;
            if (middle > from) {
                freq.push_back(middle);
                db.push_back(target_at(target, middle));
            }
        }
    };
    for (std::size_t i = 0; i <= fit.freq.size(); i++) {
        fill(i ? fit.freq[i - 1] : lo, i < fit.freq.size() ? fit.freq[i] : top);
        if (i < fit.freq.size()) {
            freq.push_back(fit.freq[i]);
            db.push_back(fit.target[i]);
        }
    }
    fit.freq = std::move(freq);
    fit.target = std::move(db);
}

// Each point stands for the stretch of log frequency closer to it than to
// its neighbours, the first and last reaching the ends of the range.
void weigh_points(fit_result &fit)
{
    const double span = std::log(fit.range.hi / fit.range.lo);
    for (std::size_t i = 0; i < fit.freq.size(); i++) {
        const double left =
            i ? (std::log(fit.freq[i - 1]) + std::log(fit.freq[i])) / 2 : std::log(fit.range.lo);
        const double right = i + 1 < fit.freq.size()
                                 ? (std::log(fit.freq[i]) + std::log(fit.freq[i + 1])) / 2
                                 : std::log(fit.range.hi);
        fit.weight.push_back((right - left) / span);
    }
}

// The real-valued optimum and its whole decibels. The design is not linear
// in the gains and the error has more than one valley (at the low rates,
// where the upper bands are designed at half the rate): the search starts
// twice, from the linear estimate and from the target at the band centres
// (the ends held where a centre lies outside the range), and keeps the
// better end.
void solve(fit_result &fit, const target_curve &target, const fit_options &options)
{
    fit.gain_min = options.unlimited ? kFitUnlimitedMin : kGainMin;
    fit.gain_max = options.unlimited ? kFitUnlimitedMax : kGainMax;
    fit_solver search(options.rate, {fit.freq, fit.weight, fit.target}, fit.gain_min,
                      fit.gain_max);
    band_gains at_centres{};
    const auto &centres = band_centres();
    for (std::size_t b = 0; b < kBands; b++)
        at_centres[b] = target_at(target, std::clamp(centres[b], fit.range.lo, fit.range.hi));
    auto real = search.real_fit(search.linear_start());
    if (const auto other = search.real_fit(at_centres); other.cost < real.cost)
        real = other;
    fit.real_gains = real.gains;
    fit.iterations = real.iterations;
    fit.gains = search.whole_fit(fit.real_gains);
}

void find_peak(fit_result &fit)
{
    const designed_response designed(fit.rate, fit.gains);
    fit.peak_db = -std::numeric_limits<double>::infinity();
    for (double f : peak_grid(fit.rate)) {
        const double db = designed.db_at(f);
        if (db > fit.peak_db) {
            fit.peak_db = db;
            fit.peak_freq = f;
        }
    }
}

} // namespace

fit_result fit_target(const target_curve &target, const fit_options &options)
{
    fit_result fit;
    fit.source = target.source;
    fit.notes = target.notes;
    fit.rate = options.rate;
    fit.range = range_of(options);
    check_coverage(target, fit.range);

    const double top = std::min(fit.range.hi * (1 + 1e-12), fit_top_frequency(options.rate));
    take_target_points(fit, target, top);
    if (fit.freq.empty())
        throw tool_error(target.source + ": none of the target's points lies in the fit range " +
                         g_text(fit.range.lo) + "-" + g_text(fit.range.hi) + " Hz");
    fill_gaps(fit, target, std::min(fit.range.hi, fit_top_frequency(options.rate)));
    weigh_points(fit);
    solve(fit, target, options);

    fit.fitted = designed_response(options.rate, fit.gains).db_at(fit.freq);
    fit.error = error_between(fit, fit.fitted);
    fit.real_error = error_of(fit, fit.real_gains);
    find_peak(fit);
    return fit;
}

fit_error error_of(const fit_result &fit, const band_gains &gains)
{
    return error_between(fit, designed_response(fit.rate, gains).db_at(fit.freq));
}

} // namespace corvalune::tool
