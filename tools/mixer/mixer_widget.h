// corvalune-mixer's views and what keys do in each: the sliders, the
// preset list over them, and the line that asks for a preset's name. Keys
// reach the card only through the model.
#ifndef CORVALUNE_TOOLS_MIXER_WIDGET_H
#define CORVALUNE_TOOLS_MIXER_WIDGET_H

#include <cstddef>
#include <string>
#include <vector>

#include "mixer/mixer_model.h"
#include "presets/preset_store.h"

namespace corvalune::tool {

class mixer_widget {
public:
    enum class view { sliders, preset_list, name_prompt };

    explicit mixer_widget(mixer_model &model) : model_(model) {}

    // Handles one key (a character or a curses KEY_ code); false when it
    // asks to quit.
    bool handle_key(int key);

    const mixer_model &model() const { return model_; }
    view current() const { return view_; }
    const std::vector<listed_preset> &preset_list() const { return presets_; }
    std::size_t preset_in_focus() const { return preset_at_; }
    const std::string &name_typed() const { return name_; }
    // What the last key came to, when it is worth a line: a refusal, a
    // saved preset.
    const std::string &message() const { return message_; }

private:
    bool slider_key(int key);
    void preset_key(int key);
    void prompt_key(int key);
    void open_presets();

    mixer_model &model_;
    view view_ = view::sliders;
    std::vector<listed_preset> presets_;
    std::size_t preset_at_ = 0;
    std::string name_;
    std::string message_;
};

} // namespace corvalune::tool

#endif
