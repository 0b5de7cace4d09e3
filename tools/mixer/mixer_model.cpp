#include "mixer/mixer_model.h"

#include <algorithm>
#include <cmath>

namespace corvalune::tool {

std::size_t next_slot(std::size_t slot, int direction)
{
    if (direction < 0)
        return slot == 0 ? 0 : slot - 1;
    return std::min(slot + 1, kSlots - 1);
}

namespace {

int step_of(mixer_action action)
{
    switch (action) {
    case mixer_action::up_1db: return 1;
    case mixer_action::down_1db: return -1;
    case mixer_action::up_6db: return 6;
    case mixer_action::down_6db: return -6;
    default: return 0;
    }
}

std::optional<card_change> preamp_change(mixer_action action, const card_settings &settings)
{
    const double now = settings.preamp_db.value_or(0);
    double wanted = now;
    if (action == mixer_action::zero)
        wanted = 0;
    else
        wanted = std::clamp(now + step_of(action), kPreampMinDb, 0.0);
    if (wanted == now && settings.preamp_db)
        return std::nullopt;
    card_change change;
    change.enabled = settings.enabled;
    change.preamp = {preamp_request::given, wanted};
    return change;
}

} // namespace

std::optional<card_change> change_for(mixer_action action, const card_settings &settings,
                                      std::size_t slot)
{
    if (action == mixer_action::toggle)
        return card_change{settings.gains, !settings.enabled, {}};
    if (action != mixer_action::zero && step_of(action) == 0)
        return std::nullopt;
    if (slot == kPreampSlot)
        return preamp_change(action, settings);
    band_gains gains = settings.gains;
    gains[slot] = action == mixer_action::zero
                      ? 0
                      : std::clamp(gains[slot] + step_of(action), kGainMin, kGainMax);
    if (gains[slot] == settings.gains[slot])
        return std::nullopt;
    return card_change{gains, settings.enabled, {}};
}

card_change change_to(const eq_setting &setting)
{
    return card_change{setting.gains, setting.enabled, {}};
}

std::string missing_controls(const card_settings &settings)
{
    std::string names;
    auto add = [&](const std::string &name) { names += (names.empty() ? "" : ", ") + name; };
    if (!settings.has_switch)
        add(PLUGIN_CONTROL_ENABLED_NAME);
    for (std::size_t b = 0; b < kBands; b++)
        if (!settings.has_band[b])
            add("the " + std::string(band_label(b)) + " band");
    return names;
}

mixer_model::mixer_model(int card) : card_(card)
{
    reload();
}

void mixer_model::reload()
{
    try {
        card_settings read = read_card_settings(card_);
        const std::string missing = missing_controls(read);
        problem_ = missing.empty() ? "" : "card " + std::to_string(card_) + " lacks " + missing;
        settings_ = read;
    } catch (const tool_error &e) {
        settings_.reset();
        problem_ = e.what();
    }
}

std::string mixer_model::write(const card_change &change)
{
    std::string message;
    try {
        write_card_settings(card_, change.gains ? &*change.gains : nullptr, change.enabled,
                            change.preamp);
    } catch (const std::exception &e) {
        message = e.what();
    }
    reload();
    return message;
}

std::string mixer_model::swap_settings()
{
    if (!settings_)
        return "";
    ab_[active_] = eq_setting{settings_->gains, settings_->enabled};
    active_ = 1 - active_;
    // The first swap starts B as a copy of A.
    if (!ab_[active_])
        ab_[active_] = ab_[1 - active_];
    return write(change_to(*ab_[active_]));
}

std::string mixer_model::act(mixer_action action)
{
    if (action == mixer_action::select_left || action == mixer_action::select_right) {
        selected_ = next_slot(selected_, action == mixer_action::select_left ? -1 : 1);
        return "";
    }
    if (action == mixer_action::swap_ab)
        return swap_settings();
    if (!settings_)
        return "";
    const std::optional<card_change> change = change_for(action, *settings_, selected_);
    return change ? write(*change) : "";
}

std::string mixer_model::apply_gains(const band_gains &gains)
{
    return write(card_change{gains, true, {}});
}

} // namespace corvalune::tool
