// corvalune-mixer's keys: one table from key codes to the actions they ask
// for, and the help line made from the same table.
#ifndef CORVALUNE_TOOLS_MIXER_BINDINGS_H
#define CORVALUNE_TOOLS_MIXER_BINDINGS_H

#include <string>

namespace corvalune::tool {

enum class mixer_action {
    none,
    select_left,
    select_right,
    up_1db,
    down_1db,
    up_6db,
    down_6db,
    zero,
    toggle,
    presets,
    save,
    swap_ab,
    quit,
};

// The action of key (a character or a curses KEY_ code); none for a key
// without one.
mixer_action action_for_key(int key);

// "<-/->:band Up/Dn:1dB ...": the keys of the main view, as the
// help line shows them.
std::string help_line();

} // namespace corvalune::tool

#endif
