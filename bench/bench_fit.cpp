// How long corvalune-eq --fit takes: reading a target and fitting the ten
// whole-decibel gains to it, for the shapes of target people fit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "fit.h"
#include "response.h"

namespace {

using namespace corvalune::tool;

// A GraphicEQ line at about a twelfth of an octave, whole hertz and tenths
// of a decibel, as headphone databases publish them.
std::string graphic_eq_line(double (*db)(double))
{
    std::string text = "GraphicEQ:";
    char entry[48];
    double last = 0;
    for (double f = 20; f < 20000 * 1.0001; f *= std::exp2(1.0 / 12)) {
        const double hz = std::round(f);
        if (hz <= last)
            continue;
        std::snprintf(entry, sizeof entry, "%s %.0f %.1f", last ? ";" : "", hz, db(hz));
        text += entry;
        last = hz;
    }
    std::snprintf(entry, sizeof entry, "; 20000 %.1f\n", db(20000));
    return text + entry;
}

// A measurement at every hertz: the fit keeps one point per 96th of an octave.
std::string every_hertz_csv(double (*db)(double))
{
    std::string text = "frequency,gain\n";
    char row[48];
    for (int f = 20; f <= 20000; f++) {
        std::snprintf(row, sizeof row, "%d,%.3f\n", f, db(f));
        text += row;
    }
    return text;
}

double designed(double f)
{
    static const designed_response response(48000, {3, -7, 5, 0, -12, 9, -2, 4, -24, 11});
    return response.db_at(f);
}

double tilt(double f)
{
    return -1.5 * std::log2(f / 1000);
}

double headphone(double f)
{
    // A bass shelf, a dip at 3 kHz and a narrow peak at 9 kHz.
    const auto bump = [f](double centre, double octaves, double db) {
        const double x = std::log2(f / centre) / octaves;
        return db * std::exp2(-4 * x * x);
    };
    return 6 / (1 + std::pow(f / 120, 2)) + bump(3000, 0.7, -4) + bump(9000, 0.25, 5);
}

void bm_fit(benchmark::State &state, std::string text, uint32_t rate, bool unlimited)
{
    fit_options options;
    options.rate = rate;
    options.unlimited = unlimited;
    std::size_t points = 0;
    int iterations = 0;
    for (auto _ : state) {
        const fit_result fit = fit_target(parse_target(text, "bench"), options);
        benchmark::DoNotOptimize(fit.gains.data());
        points = fit.freq.size();
        iterations = fit.iterations;
    }
    state.counters["points"] = static_cast<double>(points);
    state.counters["lm_iterations"] = iterations;
}

BENCHMARK_CAPTURE(bm_fit, designed_graphic_eq_48k, graphic_eq_line(designed), 48000, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_fit, designed_graphic_eq_44k1, graphic_eq_line(designed), 44100, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_fit, tilt_graphic_eq, graphic_eq_line(tilt), 48000, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_fit, headphone_graphic_eq, graphic_eq_line(headphone), 48000, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_fit, headphone_every_hertz, every_hertz_csv(headphone), 48000, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_fit, headphone_unlimited, graphic_eq_line(headphone), 48000, true)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
