/*
 * Keeps a fixed table of named equalizer curves and works out how far each must be lowered before
 * it is applied. Names match exactly; the gains found go into the designed response, whose highest
 * point decides the preamp. Display text joins the stored description to that computed preamp, so
 * no preamp figure has to be maintained in the table.
 */
#include "presets/presets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/cli.h"
#include "core/response.h"

namespace corvalune::tool {

namespace {

// Static storage keeps the spans, pointers and references handed out below valid for the whole
// run.
constexpr preset kPresets[] = {
    {"flat", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "every band at 0 dB"},
    {"loudness", {6, 6, 0, 0, 0, -3, 0, 0, 4, 4}, "+6 dB lows, -3 dB at 1 kHz, +4 dB highs"},
    {"bass", {8, 6, 3, 0, 0, 0, 0, 0, 0, 0}, "low shelf and low octaves raised"},
    {"treble", {0, 0, 0, 0, 0, 0, 2, 4, 6, 6}, "upper octaves and high shelf raised"},
    {"voice", {-6, -4, -2, 0, 2, 3, 4, 3, 0, -2}, "speech band raised, lows cut"},
    {"v-shape", {6, 4, 2, 0, -2, -3, -2, 0, 3, 5}, "lows and highs raised, mids cut"},
};

} // namespace

std::span<const preset> presets()
{
    return kPresets;
}

const preset *find_preset(std::string_view name)
{
    for (const preset &p : kPresets)
        if (p.name == name)
            return &p;
    return nullptr;
}

const preset &named_preset(std::string_view name)
{
    const preset *p = find_preset(name);
    if (!p)
        throw usage_error("--preset: unknown preset '" + std::string(name) +
                          "' (see corvalune-eq --list-presets)");
    return *p;
}

band_gains preset_gains(const preset &p)
{
    band_gains gains{};
    for (std::size_t b = 0; b < kBands; b++)
        gains[b] = p.gains[b];
    return gains;
}

} // namespace corvalune::tool

namespace corvalune::tool {

double highest_point_db(const band_gains &gains)
{
    // Starting at minus infinity lets a response wholly below 0 dB report its own negative peak.
    double peak = -HUGE_VAL;
    for (uint32_t rate : {48000u, 44100u})
        peak = std::max(peak, highest_point(designed_response(rate, gains)).db);
    return peak;
}

double preamp_needed(const band_gains &gains, double step_db)
{
    const double peak = highest_point_db(gains);
    if (peak <= 0)
        return 0;
    // A hair of rounding in the response must not cost a whole step.
    return -std::ceil(peak / step_db - 1e-9) * step_db;
}

std::string preamp_note(const band_gains &gains)
{
    const double preamp = preamp_needed(gains);
    char text[64];
    if (preamp < 0)
        std::snprintf(text, sizeof text, "; preamp %.1f dB", preamp);
    else
        std::snprintf(text, sizeof text, "; no preamp needed");
    return text;
}

std::string preset_description(const preset &p)
{
    return std::string(p.description) + preamp_note(preset_gains(p));
}

} // namespace corvalune::tool
