// What corvalune-mixer shows and changes: the card's equalizer settings,
// the slider in focus and the two settings A and B. Keys change the card
// through the same functions corvalune-eq --to-card uses, then the model
// reads the card back, so that it always shows what the card holds.
#ifndef CORVALUNE_TOOLS_MIXER_MODEL_H
#define CORVALUNE_TOOLS_MIXER_MODEL_H

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "card/card.h"
#include "core/bands.h"
#include "mixer/bindings.h"

namespace corvalune::tool {

// The sliders from left to right: the ten bands, then the preamp.
constexpr std::size_t kPreampSlot = kBands;
constexpr std::size_t kSlots = kBands + 1;

// The slider beside `slot` in `direction` (-1 left, +1 right); the ends stay.
std::size_t next_slot(std::size_t slot, int direction);

// One of the settings `a` swaps between.
struct eq_setting {
    band_gains gains{};
    bool enabled = false;
};

// What one key asks of the card, in the terms of write_card_settings.
struct card_change {
    std::optional<band_gains> gains;
    bool enabled = false;
    preamp_request preamp;
};

// The change that a step, zero or on/off key makes to `settings` with
// `slot` in focus; none when the key changes nothing there (a band already
// at its end, a key that is not one of these). A band's change sets the
// preamp from the gains, as --to-card does; the preamp's own keys set it
// on its steps, from -24 to 0 dB.
std::optional<card_change> change_for(mixer_action action, const card_settings &settings,
                                      std::size_t slot);

// The change that puts `setting` on the card.
card_change change_to(const eq_setting &setting);

// The controls `settings` lacks, by name, for the screen.
std::string missing_controls(const card_settings &settings);

class mixer_model {
public:
    explicit mixer_model(int card);

    // Reads the card again (after a control event or a write).
    void reload();

    int card() const { return card_; }
    // The card's settings; none when it carries none of the controls, or
    // cannot be read (problem() says why).
    const std::optional<card_settings> &settings() const { return settings_; }
    // Empty when every control is there and readable.
    const std::string &problem() const { return problem_; }

    std::size_t selected() const { return selected_; }
    char active_setting() const { return active_ == 0 ? 'A' : 'B'; }

    // The keys of the main view, but for presets, save and quit. Returns a
    // message for the screen (why nothing was written), or "".
    std::string act(mixer_action action);

    // Puts gains on the card, switched on, as --to-card --gains does.
    std::string apply_gains(const band_gains &gains);

private:
    std::string write(const card_change &change);
    std::string swap_settings();

    int card_;
    std::optional<card_settings> settings_;
    std::string problem_;
    std::size_t selected_ = 0; // the lowest band
    std::array<std::optional<eq_setting>, 2> ab_;
    int active_ = 0;
};

} // namespace corvalune::tool

#endif
