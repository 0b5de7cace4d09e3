// The band control names as users write them, for the fuzz targets' own
// judgement of a name: "Corvalune Band", one free character, the band digit
// at position 15, six free characters, and from position 22 to the end
// exactly that band's label.
#ifndef CORVALUNE_FUZZ_BAND_NAMES_H
#define CORVALUNE_FUZZ_BAND_NAMES_H

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvalune_fuzz {

inline constexpr std::array<std::string_view, 10> kBandLabels = {
    "31.5 Hz", "63 Hz", "125 Hz", "250 Hz", "500 Hz",
    "1 kHz",   "2 kHz", "4 kHz",  "8 kHz",  "16 kHz",
};

// The band that a name gives, or nothing for a name that names no band.
// The "Corvalune Band" prefix is the caller's to check.
inline std::optional<uint32_t> expected_band(std::string_view name)
{
    if (name.size() < 16 || name[15] < '0' || name[15] > '9')
        return std::nullopt;
    const uint32_t band = static_cast<uint32_t>(name[15] - '0');
    const std::string_view rest = name.size() > 22 ? name.substr(22) : std::string_view();
    if (rest != kBandLabels[band])
        return std::nullopt;
    return band;
}

} // namespace corvalune_fuzz

#endif
