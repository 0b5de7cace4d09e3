// The band table's facts as the suites use them: the control names as the
// plugin's own configurations spell them, the band count, the centres the
// plugin hands the engine and the range of a band control.
#ifndef CORVALUNE_TESTS_SUPPORT_BAND_NAMES_H
#define CORVALUNE_TESTS_SUPPORT_BAND_NAMES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "band_table.h"
#include "plugin_control.h"

namespace corvalune_test {

inline constexpr const char *kEnabledName = PLUGIN_CONTROL_ENABLED_NAME;

inline constexpr std::size_t kBands = PLUGIN_CONTROL_N_BANDS;

// A band control's range in whole decibels.
inline constexpr int32_t kGainMin = PLUGIN_CONTROL_GAIN_MIN;
inline constexpr int32_t kGainMax = PLUGIN_CONTROL_GAIN_MAX;
inline constexpr int32_t kGainStep = PLUGIN_CONTROL_GAIN_STEP;

// One whole-decibel gain per band, lowest band first.
using band_gain_array = std::array<int32_t, kBands>;

// The centre frequencies in Hz that the plugin hands the engine, lowest band
// first.
inline const std::array<double, kBands> &band_centres()
{
    static const std::array<double, kBands> centres = [] {
        std::array<double, kBands> c{};
        plugin_control_get_center_frequencies(c.data());
        return c;
    }();
    return centres;
}

// "Corvalune Band 0 freq 31.5 Hz" for band 0, and so on.
inline std::string band_control_name(unsigned band)
{
    char name[64];
    plugin_control_band_name(name, sizeof name, band);
    return name;
}

// Every band's control name, lowest band first.
inline const std::array<std::string, PLUGIN_CONTROL_N_BANDS> &band_control_names()
{
    static const std::array<std::string, PLUGIN_CONTROL_N_BANDS> names = [] {
        std::array<std::string, PLUGIN_CONTROL_N_BANDS> n;
        for (unsigned b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
            n[b] = band_control_name(b);
        return n;
    }();
    return names;
}

} // namespace corvalune_test

#endif
