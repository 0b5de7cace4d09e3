// The plugin's control names as its own configurations spell them, made from
// the band table, for the suites that write configurations or set controls.
#ifndef CORVALUNE_TESTS_SUPPORT_BAND_NAMES_H
#define CORVALUNE_TESTS_SUPPORT_BAND_NAMES_H

#include <array>
#include <string>

#include "band_table.h"

namespace corvalune_test {

inline constexpr const char *kEnabledName = PLUGIN_CONTROL_ENABLED_NAME;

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
