// The equalizer settings a sound card holds in its Corvalune controls.
#ifndef CORVALUNE_TOOLS_CARD_H
#define CORVALUNE_TOOLS_CARD_H

#include <array>
#include <string>
#include <string_view>

#include "bands.h"
#include "cli.h"

namespace corvalune::tool {

struct card_settings {
    bool enabled = false;       // "Corvalune Enabled", member 0; off when absent
    bool has_switch = false;    // the card has "Corvalune Enabled"
    band_gains gains{};         // member 0 of each band control; 0 dB when absent
    std::array<bool, kBands> has_band{};
};

// Reads the controls on "hw:CARD" the way the plugin reads them at every
// block. Throws tool_error when the card cannot be opened or carries none
// of the controls.
card_settings read_card_settings(int card);

// Writes `gains` (when given) onto every member of the ten band controls of
// "hw:CARD" and sets every member of "Corvalune Enabled" to `enabled`,
// through the same control interface the plugin reads. Creates nothing:
// when a control is missing, or a gain is not a whole number the band's
// control can hold, it throws tool_error naming it, and writes nothing.
void write_card_settings(int card, const band_gains *gains, bool enabled);

} // namespace corvalune::tool

#endif
