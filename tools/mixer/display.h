// corvalune-mixer's screen: drawing only, from the widget and its model;
// nothing here changes either. Laid out for 80x24: the title, the slider
// in focus, ten band sliders and the preamp, their values and labels, the
// response curve, its highest point, a message line and the keys.
#ifndef CORVALUNE_TOOLS_MIXER_DISPLAY_H
#define CORVALUNE_TOOLS_MIXER_DISPLAY_H

#include <optional>
#include <string>
#include <vector>

#include "mixer/mixer_widget.h"
#include "mixer/scale.h"

namespace corvalune::tool {

// What to tell a user whose card lacks the controls.
constexpr const char *kCreateControlsHint = "play through the corvalune PCM once to create them";

class mixer_display {
public:
    // Sets up colours where the terminal has them; curses must be running.
    mixer_display();

    // Draws the whole screen and shows it.
    void draw(const mixer_widget &widget, const std::string &card_name) const;

private:
    // The curve and the highest point of the output last drawn: worked out
    // again only when the card's settings change, not at every redraw.
    struct response_view {
        output_response of;
        std::vector<std::string> rows;
        headroom room;
    };
    const response_view &view_of(const output_response &output) const;

    bool colours_ = false;
    mutable std::optional<response_view> view_;
};

} // namespace corvalune::tool

#endif
