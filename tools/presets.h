// Named sets of band gains, for corvalune-eq --preset and the demo.
#ifndef CORVALUNE_TOOLS_PRESETS_H
#define CORVALUNE_TOOLS_PRESETS_H

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "bands.h"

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

} // namespace corvalune::tool

#endif
