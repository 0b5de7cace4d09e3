#include "mixer/mixer_widget.h"

#include <cctype>
#include <curses.h>

namespace corvalune::tool {

namespace {

constexpr int kEscape = 27;
// The longest name the prompt takes: the store's own limit.
constexpr std::size_t kNameMax = 64;

bool is_enter(int key)
{
    return key == '\n' || key == '\r' || key == KEY_ENTER;
}

bool is_backspace(int key)
{
    return key == KEY_BACKSPACE || key == 127 || key == 8;
}

} // namespace

bool mixer_widget::handle_key(int key)
{
    switch (view_) {
    case view::sliders:
        return slider_key(key);
    case view::preset_list:
        preset_key(key);
        return true;
    case view::name_prompt:
        prompt_key(key);
        return true;
    }
    return true;
}

bool mixer_widget::slider_key(int key)
{
    const mixer_action action = action_for_key(key);
    switch (action) {
    case mixer_action::none:
        return true;
    case mixer_action::quit:
        return false;
    case mixer_action::presets:
        open_presets();
        return true;
    case mixer_action::save:
        message_.clear();
        if (model_.settings()) {
            name_.clear();
            view_ = view::name_prompt;
        }
        return true;
    default:
        message_ = model_.act(action);
        return true;
    }
}

void mixer_widget::open_presets()
{
    try {
        presets_ = all_presets();
        preset_at_ = 0;
        message_.clear();
        view_ = view::preset_list;
    } catch (const std::exception &e) {
        message_ = e.what();
    }
}

void mixer_widget::preset_key(int key)
{
    const mixer_action action = action_for_key(key);
    if (key == kEscape || action == mixer_action::quit || action == mixer_action::presets) {
        view_ = view::sliders;
    } else if (action == mixer_action::up_1db && preset_at_ > 0) {
        preset_at_--;
    } else if (action == mixer_action::down_1db && preset_at_ + 1 < presets_.size()) {
        preset_at_++;
    } else if (is_enter(key) && preset_at_ < presets_.size()) {
        const listed_preset &chosen = presets_[preset_at_];
        message_ = model_.apply_gains(chosen.gains);
        if (message_.empty())
            message_ = "preset '" + chosen.name + "'";
        view_ = view::sliders;
    }
}

void mixer_widget::prompt_key(int key)
{
    if (key == kEscape) {
        view_ = view::sliders;
    } else if (is_backspace(key)) {
        if (!name_.empty())
            name_.pop_back();
    } else if (is_enter(key)) {
        view_ = view::sliders;
        if (name_.empty() || !model_.settings())
            return;
        try {
            save_user_preset(name_, model_.settings()->gains);
            message_ = "saved preset '" + name_ + "'";
        } catch (const std::exception &e) {
            message_ = e.what();
        }
    } else if (key > 0 && key < 256 && std::isprint(key) && name_.size() < kNameMax) {
        name_ += static_cast<char>(key);
    }
}

} // namespace corvalune::tool
