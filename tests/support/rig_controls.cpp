#include "support/rig_controls.h"

#include "support/plugin_elements.h"

namespace corvalune_test {

std::string eleven_controls_block(unsigned index)
{
    const std::string tail = " index " + std::to_string(index) + " count 1 }\n";
    std::string text = "controls [\n  { name \"" + std::string(kEnabledName) + "\"" + tail;
    for (const std::string &name : band_control_names())
        text += "  { name \"" + name + "\"" + tail;
    return text + "]\n";
}

std::string loopback_playback_body(unsigned subdevice, unsigned index)
{
    return "slave.pcm { type hw card Loopback device 0 subdevice " + std::to_string(subdevice) +
           " }\n" + eleven_controls_block(index);
}

LoopbackControls::LoopbackControls()
{
    card_ = snd_card_get_index("Loopback");
    if (card_ >= 0)
        client_ = std::make_unique<ControlClient>(card_);
}

LoopbackControls::~LoopbackControls() = default;

unsigned LoopbackControls::element_count()
{
    return client_->element_count();
}

int LoopbackControls::set_enabled(unsigned index, bool on)
{
    const int err = client_->write(enabled_element(index), {on ? 1 : 0});
    return err < 0 ? err : 0;
}

int LoopbackControls::set_band(unsigned index, unsigned band, long gain)
{
    const int err = client_->write(band_element(static_cast<int>(band), index), {gain});
    return err < 0 ? err : 0;
}

bool LoopbackControls::enabled(unsigned index, bool *on)
{
    const ElementState state = client_->state(enabled_element(index));
    if (state.values.empty())
        return false;
    *on = state.values[0] != 0;
    return true;
}

bool LoopbackControls::band(unsigned index, unsigned band, long *gain)
{
    const ElementState state = client_->state(band_element(static_cast<int>(band), index));
    if (state.values.empty())
        return false;
    *gain = state.values[0];
    return true;
}

int LoopbackControls::remove_all(unsigned index)
{
    return remove_plugin_elements(*client_, index, true);
}

int LoopbackControls::create_all(unsigned index)
{
    return add_plugin_elements(*client_, 1, index);
}

} // namespace corvalune_test
