// Named sets of band gains, for corvalune-eq --preset and the demo.
#ifndef CORVALUNE_TOOLS_PRESETS_H
#define CORVALUNE_TOOLS_PRESETS_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bands.h"

namespace corvalune::tool {

struct preset {
    std::string_view name;
    std::array<int32_t, kBands> gains;
    std::string_view description;
};

std::span<const preset> presets();
const preset *find_preset(std::string_view name); // nullptr when unknown
// The preset of --preset NAME; throws usage_error when there is none.
const preset &named_preset(std::string_view name);
band_gains preset_gains(const preset &p);

// The highest point, in dB, of the designed response of gains at 48 and
// 44.1 kHz, the rates the ready PCM runs at for music.
double highest_point_db(const band_gains &gains);

// The preamp that leaves that much headroom on a scale of step_db: 0 dB, or
// below it rounded down to the step ("-8.5" for a highest point of +8.3 dB).
double preamp_needed(const band_gains &gains, double step_db = kPreampStepDb);

// "; preamp -8.5 dB" or "; no preamp needed": what the gains' designed
// response needs in front of it.
std::string preamp_note(const band_gains &gains);

// "low shelf and low octaves raised; preamp -8.5 dB": the description with
// the preamp the preset needs, computed from its designed response.
std::string preset_description(const preset &p);

} // namespace corvalune::tool

#endif
