// The band layout as the tools see it, and lists of band gains.
#ifndef CORVALUNE_TOOLS_BANDS_H
#define CORVALUNE_TOOLS_BANDS_H

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "band_table.h"
#include "core/cli.h"

namespace corvalune::tool {

constexpr std::size_t kBands = PLUGIN_CONTROL_N_BANDS;
using band_gains = std::array<double, kBands>;

// The range the band controls on the card allow.
constexpr double kGainMin = PLUGIN_CONTROL_GAIN_MIN;
constexpr double kGainMax = PLUGIN_CONTROL_GAIN_MAX;

// The softvol control the ready PCM "corvalune" puts in front of the
// equalizer, and the scale it gives it: -24 to 0 dB in steps of 0.5 dB.
// Mixers show the element as the playback volume "Corvalune Preamp", in dB
// (an element without the " Playback Volume" ending they show without).
constexpr std::string_view kPreampName = "Corvalune Preamp";
constexpr std::string_view kPreampElement = "Corvalune Preamp Playback Volume";
constexpr double kPreampMinDb = -24;
constexpr double kPreampStepDb = 0.5;

// Centre frequencies in Hz, lowest band first, as the plugin hands them to
// the engine.
const std::array<double, kBands> &band_centres();

// "0 31.5 Hz, 1 63, 2 125, ... 9 16k": the bands by number and centre, as
// the help lists them.
std::string band_centres_text();

// "31.5 Hz" ... "16 kHz": the texts that end the band controls' names.
std::string_view band_label(std::size_t band);

// "Corvalune Band 0 freq 31.5 Hz" ...: the name the plugin's configurations
// give band's control.
std::string band_control_name(std::size_t band);

// "6,6,0,0,-3,0,0,0,4,4": exactly ten numbers, each within kGainMin..kGainMax
// unless unlimited. Throws usage_error naming the fault.
band_gains parse_gains(std::string_view list, bool unlimited);

// "6,6,0,0,-3,0,0,0,4,4", whole numbers without a fraction.
std::string format_gains(const band_gains &gains, char separator = ',');

} // namespace corvalune::tool

#endif
