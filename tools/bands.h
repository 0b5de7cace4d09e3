// Band layout, gain lists and presets shared by the equalizer tools.
#ifndef CORVALUNE_TOOLS_BANDS_H
#define CORVALUNE_TOOLS_BANDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "band_table.h"

namespace corvalune::tool {

constexpr std::size_t kBands = PLUGIN_CONTROL_N_BANDS;
using band_gains = std::array<double, kBands>;

// A wrong command line: the tools print it with a hint to --help and exit 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Anything else that stops a tool (files, cards, plotting): exit 1.
struct tool_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The range the band controls on the card allow.
constexpr double kGainMin = PLUGIN_CONTROL_GAIN_MIN;
constexpr double kGainMax = PLUGIN_CONTROL_GAIN_MAX;

// Centre frequencies in Hz, lowest band first, as the plugin hands them to
// the engine.
const std::array<double, kBands> &band_centres();

// "31.5 Hz" ... "16 kHz": the texts that end the band controls' names.
std::string_view band_label(std::size_t band);

// "Corvalune Band 0 freq 31.5 Hz" ...: the name the plugin's configurations
// give band's control.
std::string band_control_name(std::size_t band);

// Sample rates the plugin accepts, in the order it lists them.
constexpr std::array<uint32_t, 5> kRates = {48000, 44100, 32000, 16000, 8000};
bool rate_accepted(uint32_t rate);
std::string accepted_rates(); // "48000, 44100, 32000, 16000, 8000"

// "6,6,0,0,-3,0,0,0,4,4": exactly ten numbers, each within kGainMin..kGainMax
// unless unlimited. Throws usage_error naming the fault.
band_gains parse_gains(std::string_view list, bool unlimited);

// "6,6,0,0,-3,0,0,0,4,4", whole numbers without a fraction.
std::string format_gains(const band_gains &gains, char separator = ',');

struct preset {
    std::string_view name;
    std::array<int32_t, kBands> gains;
    std::string_view description;
};

std::span<const preset> presets();
const preset *find_preset(std::string_view name); // nullptr when unknown
band_gains preset_gains(const preset &p);

} // namespace corvalune::tool

#endif
