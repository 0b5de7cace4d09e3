/*
 * Answers key presses and builds the help text by walking kBindings from top to bottom, so row
 * order sets both which match wins and the order in which the help appears.
 */
#include "mixer/bindings.h"

#include <array>
#include <curses.h>
#include <initializer_list>
#include <string_view>

namespace corvalune::tool {

namespace {

constexpr int kEscape = 27;

struct binding {
    mixer_action action;
    std::array<int, 3> keys; // 0 where a slot is unused
    std::string_view help_keys, help;
};

// Left of the lowest band or right of the highest, the keys stop there.
const binding kBindings[] = {
    {mixer_action::select_left, {KEY_LEFT, 'h', 0}, "<-/->", "band"},
    {mixer_action::select_right, {KEY_RIGHT, 'l', 0}, "", ""},
    {mixer_action::up_1db, {KEY_UP, 'k', 0}, "Up/Dn", "1dB"},
    {mixer_action::down_1db, {KEY_DOWN, 'j', 0}, "", ""},
    {mixer_action::up_6db, {KEY_PPAGE, 0, 0}, "PgUp/Dn", "6dB"},
    {mixer_action::down_6db, {KEY_NPAGE, 0, 0}, "", ""},
    {mixer_action::zero, {'0', 0, 0}, "0", "0dB"},
    {mixer_action::toggle, {'m', 0, 0}, "m", "on/off"},
    {mixer_action::presets, {'p', 0, 0}, "p", "presets"},
    {mixer_action::save, {'s', 0, 0}, "s", "save"},
    {mixer_action::swap_ab, {'a', 0, 0}, "a", "A/B"},
    {mixer_action::quit, {'q', kEscape, 0}, "q", "quit"},
};

} // namespace

mixer_action action_for_key(int key)
{
    // Unused slots hold 0, so without this test a key of 0 would match the first row and select
    // the band to the left.
    if (key == 0)
        return mixer_action::none;
    for (const binding &b : kBindings)
        for (int k : b.keys)
            if (k == key)
                return b.action;
    return mixer_action::none;
}

std::string help_line()
{
    std::string line;
    for (const binding &b : kBindings) {
        // The second row of a pair such as up and down has no text, because the first row's text
        // names both keys.
        if (b.help_keys.empty())
            continue;
        if (!line.empty())
            line += " ";
        line += std::string(b.help_keys) + ":" + std::string(b.help);
    }
    return line;
}

} // namespace corvalune::tool
