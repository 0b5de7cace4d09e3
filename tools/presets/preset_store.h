// The user's own presets: one small text file a preset, under
// $XDG_CONFIG_HOME/corvalune/presets/ (~/.config/corvalune/presets/ when it
// is unset), listed next to the built-in ones.
//
// A file NAME holds one line "gains = 8,6,3,0,0,0,0,0,0,0" (ten numbers in
// dB, band 0 first) and may hold "description = ..." lines, which are joined
// with a blank; blank lines and lines starting with '#' are skipped.
#ifndef CORVALUNE_TOOLS_PRESET_STORE_H
#define CORVALUNE_TOOLS_PRESET_STORE_H

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/bands.h"

namespace corvalune::tool {

// Where the user's presets live. Throws tool_error when neither
// XDG_CONFIG_HOME nor HOME says where that is.
std::filesystem::path user_preset_dir();

// Refuses, with usage_error, a name that cannot be a user's preset: empty,
// longer than 64 bytes, a character other than letters, digits, '-', '_',
// '.' and '+', a leading '.' or '-', or the name of a built-in preset.
void check_user_preset_name(std::string_view name);

// Stores gains under name, replacing the user's preset of that name.
// Refusals (bad or built-in name, gains outside the card's range or not
// whole): usage_error; the file cannot be written: tool_error.
void save_user_preset(std::string_view name, const band_gains &gains,
                      std::string_view description = {});

// Removes the user's preset name: usage_error when there is none (or the
// name is a built-in one), tool_error when it cannot be removed.
void delete_user_preset(std::string_view name);

struct listed_preset {
    std::string name;
    band_gains gains{};
    std::string description;
    bool builtin = false;
};

// The built-in presets first, in their order, then the user's by name. A
// malformed file is a tool_error naming the file and the line.
std::vector<listed_preset> all_presets();

// What --list-presets says of a preset: "low shelf and low octaves raised;
// preamp -8.5 dB" for a built-in one, "yours: DESCRIPTION; preamp ..." (or
// "yours; preamp ...") for the user's.
std::string listed_description(const listed_preset &p);

// The gains of the built-in or the user's preset name; usage_error when
// there is none, tool_error when its file is malformed.
band_gains named_preset_gains(std::string_view name);

} // namespace corvalune::tool

#endif
