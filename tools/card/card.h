// The equalizer settings a sound card holds in its Corvalune controls.
#ifndef CORVALUNE_TOOLS_CARD_H
#define CORVALUNE_TOOLS_CARD_H

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/bands.h"
#include "core/cli.h"

namespace corvalune::tool {

struct card_settings {
    bool enabled = false;       // "Corvalune Enabled", member 0; off when absent
    bool has_switch = false;    // the card has "Corvalune Enabled"
    // Member 0 of each band control, taken to the nearest end of
    // kGainMin..kGainMax as the plugin takes it; 0 dB when absent.
    band_gains gains{};
    std::array<bool, kBands> has_band{};
    std::optional<double> preamp_db; // "Corvalune Preamp", member 0; none when absent
};

// What --to-card does with "Corvalune Preamp".
struct preamp_request {
    enum mode_t { automatic, given, keep } mode = automatic;
    double db = 0; // for `given`: 0 dB or below
};

// What became of it.
struct preamp_outcome {
    bool present = false;  // the card has the control
    bool written = false;
    double db = 0;         // its setting afterwards, when present
    double needed_db = 0;  // automatic: what the gains need (0 dB or below)
};

// The card of --OPTION TEXT: a number from 0 to 31, or the ALSA id of a card
// on this machine ("Loopback"). Throws usage_error "OPTION: 'TEXT' is not a
// card number (0 to 31)" for anything else.
int parse_card(std::string_view text, const char *option);

// Reads the controls on "hw:CARD" the way the plugin reads them at every
// block. Throws tool_error when the card cannot be opened or carries none
// of the controls.
card_settings read_card_settings(int card);

// "; permission denied on /dev/snd/controlC0: ... 'audio' group ...":
// what to add to a failed open of card's control device when the device
// is there but closed to this user; empty otherwise.
std::string permission_hint(int card);

// Writes `gains` (when given) onto every member of the ten band controls of
// "hw:CARD" and sets every member of "Corvalune Enabled" to `enabled`,
// through the same control interface the plugin reads. Creates nothing:
// when a control is missing, or a gain is not a whole number the band's
// control can hold, it throws tool_error naming it, and writes nothing.
// "Corvalune Preamp", where the card has it, goes first: automatic sets it
// to the headroom the gains need, or to 0 dB when switching off (left as
// it is when switching on without gains), given to that level, both on the control's own steps rounded down; keep leaves it.
// A card without it is no fault, except where a level is given. A write the
// card refuses midway is a tool_error that names the controls written
// before it. The control device closed to this user is a tool_error that
// says so and names the 'audio' group.
preamp_outcome write_card_settings(int card, const band_gains *gains, bool enabled,
                                   const preamp_request &preamp = {});

} // namespace corvalune::tool

#endif
