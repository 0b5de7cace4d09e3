#include "mixer/scale.h"

#include <algorithm>
#include <cmath>

#include "core/response.h"

namespace corvalune::tool {

namespace {

constexpr double kTopDb = kGainMax;
constexpr double kSpanDb = kGainMax - kGainMin;

} // namespace

int slider_row(double db, int rows)
{
    const double row = std::round((kTopDb - db) / kSpanDb * (rows - 1));
    return static_cast<int>(std::clamp(row, 0.0, static_cast<double>(rows - 1)));
}

double column_frequency(int column, int width)
{
    const double per_band = static_cast<double>(width) / kBands;
    // Octaves from the lowest band's nominal centre, 1000 / 2^5 Hz.
    const double octaves = (column + 0.5) / per_band - 0.5;
    return 1000.0 * std::exp2(octaves - 5);
}

std::vector<std::string> curve_rows(const output_response &response, int width, int rows)
{
    std::vector<std::string> text(static_cast<std::size_t>(rows), std::string(width, ' '));
    const designed_response designed(kMixerRate, response.gains);
    // Three marks a row: a third of a row's step apart.
    const double mark_db = kSpanDb / (rows - 1) / 3;
    for (int x = 0; x < width; x++) {
        const double db = response.preamp_db +
                          (response.enabled ? designed.db_at(column_frequency(x, width)) : 0);
        // Mark 0 is the middle of row 0; the one above it is its upper third.
        const double mark = std::clamp(std::round((kTopDb - db) / mark_db), -1.0,
                                       3.0 * rows - 2);
        const int row = static_cast<int>(mark + 1) / 3;
        const int third = static_cast<int>(mark + 1) % 3;
        text[static_cast<std::size_t>(row)][static_cast<std::size_t>(x)] = "'-_"[third];
    }
    return text;
}

headroom headroom_of(const output_response &response)
{
    headroom h;
    h.peak_db = response.preamp_db;
    if (response.enabled) {
        const response_peak peak = highest_point(designed_response(kMixerRate, response.gains));
        h.peak_db += peak.db;
        h.peak_freq = peak.freq;
    }
    h.left_db = -h.peak_db;
    return h;
}

} // namespace corvalune::tool
