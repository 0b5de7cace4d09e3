// The fuzz targets' own judgement of a band control name, written from the
// band table's layout (the band digit at its position, the label from its
// position to the end) rather than through the plugin's check, which is
// what the targets test.
#ifndef CORVALUNE_FUZZ_BAND_NAMES_H
#define CORVALUNE_FUZZ_BAND_NAMES_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "band_table.h"

namespace corvalune_fuzz {

// The band that a name gives, or nothing for a name that names no band.
// The band prefix is the caller's to check.
inline std::optional<uint32_t> expected_band(std::string_view name)
{
    constexpr std::size_t digit_at = PLUGIN_CONTROL_BAND_DIGIT_POSITION;
    constexpr std::size_t label_at = PLUGIN_CONTROL_BAND_LABEL_POSITION;
    if (name.size() <= digit_at || name[digit_at] < '0' ||
        name[digit_at] >= '0' + PLUGIN_CONTROL_N_BANDS)
        return std::nullopt;
    const uint32_t band = static_cast<uint32_t>(name[digit_at] - '0');
    const std::string_view rest = name.size() > label_at ? name.substr(label_at) : std::string_view();
    if (rest != band_labels[band])
        return std::nullopt;
    return band;
}

} // namespace corvalune_fuzz

#endif
