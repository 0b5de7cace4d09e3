#include "support/rig_controls.h"

#include <cerrno>
#include <memory>

namespace corvalune_test {

namespace {

void set_id(snd_ctl_elem_id_t *id, const char *name, unsigned index)
{
    snd_ctl_elem_id_clear(id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, name);
    snd_ctl_elem_id_set_index(id, index);
}

struct value_freer {
    void operator()(snd_ctl_elem_value_t *value) const { snd_ctl_elem_value_free(value); }
};
using value_ptr = std::unique_ptr<snd_ctl_elem_value_t, value_freer>;

// A value container addressed to the element `name` at `index`.
value_ptr value_of(const char *name, unsigned index)
{
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    set_id(id, name, index);
    snd_ctl_elem_value_t *v = nullptr;
    if (snd_ctl_elem_value_malloc(&v) < 0)
        return nullptr;
    snd_ctl_elem_value_set_id(v, id);
    return value_ptr(v);
}

int write_member0(snd_ctl_t *ctl, const char *name, unsigned index, bool boolean, long value)
{
    const value_ptr v = value_of(name, index);
    if (!v)
        return -ENOMEM;
    if (boolean)
        snd_ctl_elem_value_set_boolean(v.get(), 0, value != 0);
    else
        snd_ctl_elem_value_set_integer(v.get(), 0, value);
    const int err = snd_ctl_elem_write(ctl, v.get());
    return err < 0 ? err : 0;
}

bool read_member0(snd_ctl_t *ctl, const char *name, unsigned index, bool boolean, long *value)
{
    const value_ptr v = value_of(name, index);
    if (!v || snd_ctl_elem_read(ctl, v.get()) < 0)
        return false;
    *value = boolean ? snd_ctl_elem_value_get_boolean(v.get(), 0)
                     : snd_ctl_elem_value_get_integer(v.get(), 0);
    return true;
}

} // namespace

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
    if (card_ < 0)
        return;
    const std::string device = "hw:" + std::to_string(card_);
    if (snd_ctl_open(&ctl_, device.c_str(), 0) < 0)
        ctl_ = nullptr;
}

LoopbackControls::~LoopbackControls()
{
    if (ctl_ != nullptr)
        snd_ctl_close(ctl_);
}

unsigned LoopbackControls::element_count()
{
    snd_ctl_elem_list_t *list;
    snd_ctl_elem_list_alloca(&list);
    if (snd_ctl_elem_list(ctl_, list) < 0)
        return 0;
    return snd_ctl_elem_list_get_count(list);
}

int LoopbackControls::set_enabled(unsigned index, bool on)
{
    return write_member0(ctl_, kEnabledName, index, true, on ? 1 : 0);
}

int LoopbackControls::set_band(unsigned index, unsigned band, long gain)
{
    return write_member0(ctl_, band_control_names()[band].c_str(), index, false, gain);
}

bool LoopbackControls::enabled(unsigned index, bool *on)
{
    long value = 0;
    if (!read_member0(ctl_, kEnabledName, index, true, &value))
        return false;
    *on = value != 0;
    return true;
}

bool LoopbackControls::band(unsigned index, unsigned band, long *gain)
{
    return read_member0(ctl_, band_control_names()[band].c_str(), index, false, gain);
}

int LoopbackControls::remove_all(unsigned index)
{
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    set_id(id, kEnabledName, index);
    int err = snd_ctl_elem_remove(ctl_, id);
    for (const std::string &name : band_control_names()) {
        set_id(id, name.c_str(), index);
        const int e = snd_ctl_elem_remove(ctl_, id);
        if (err >= 0 && e < 0)
            err = e;
    }
    return err < 0 ? err : 0;
}

int LoopbackControls::create_all(unsigned index)
{
    snd_ctl_elem_info_t *info;
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_id_alloca(&id);
    auto add = [&](const char *name, bool boolean) {
        set_id(id, name, index);
        snd_ctl_elem_info_set_id(info, id);
        int err = boolean ? snd_ctl_add_boolean_elem_set(ctl_, info, 1, 1)
                          : snd_ctl_add_integer_elem_set(ctl_, info, 1, 1, PLUGIN_CONTROL_GAIN_MIN,
                                                         PLUGIN_CONTROL_GAIN_MAX,
                                                         PLUGIN_CONTROL_GAIN_STEP);
        if (err < 0)
            return err;
        err = write_member0(ctl_, name, index, boolean, 0);
        if (err < 0)
            return err;
        // An element stays locked to the client that added it until unlocked.
        return snd_ctl_elem_unlock(ctl_, id);
    };
    int err = add(kEnabledName, true);
    for (const std::string &name : band_control_names())
        if (err >= 0)
            err = add(name.c_str(), false);
    return err < 0 ? err : 0;
}

} // namespace corvalune_test
