// How long corvalune-eq --fit takes: reading a target (drawing it, for
// Equalizer APO filters) and fitting the ten whole-decibel gains to it, for
// the shapes of target people fit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "fit/fit.h"
#include "core/response.h"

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

// A headphone correction as Equalizer APO files publish it: drawn at the
// fit's rate a 96th of an octave apart, then fitted.
const std::string kParametric = "Preamp: -6.3 dB\n"
                                "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\n"
                                "Filter 2: ON PK Fc 200 Hz Gain -2.1 dB Q 0.58\n"
                                "Filter 3: ON PK Fc 1600 Hz Gain 1.4 dB Q 1.62\n"
                                "Filter 4: ON PK Fc 3300 Hz Gain 3.8 dB Q 2.45\n"
                                "Filter 5: ON PK Fc 5600 Hz Gain -2.6 dB Q 4.00\n"
                                "Filter 6: ON HSC Fc 10000 Hz Gain -1.9 dB Q 0.70\n";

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
        const fit_result fit = fit_target(parse_target(text, "bench", {rate, {}}), options);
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
BENCHMARK_CAPTURE(bm_fit, headphone_parametric, kParametric, 48000, false)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
