#include "presets.h"

#include <string>

#include "cli.h"

namespace corvalune::tool {

namespace {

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
