#include "support/user_controls.h"

#include <gtest/gtest.h>

#include "support/alsa_config.h"

namespace corvalune_test {

PcmPtr open_pcm(const std::string &name, int *err)
{
    snd_pcm_t *pcm = nullptr;
    const int rc = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err != nullptr)
        *err = rc;
    return PcmPtr(rc < 0 ? nullptr : pcm);
}

UserControls::UserControls() : list_(plugin_control_new_user_control_list()) {}

UserControls::~UserControls()
{
    plugin_control_free_user_control_list(list_);
}

int UserControls::load(const std::string &controls, snd_pcm_t *pcm)
{
    ConfigPtr tree = load_config("controls [ " + controls + " ]");
    if (!tree)
        return -EINVAL;
    snd_config_list configs = plugin_control_new_config_list();
    snd_config_t *node = config_node(tree.get(), "controls");
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        configs = plugin_control_add_config(configs, snd_config_iterator_entry(i));
    }
    tree.reset();
    const int rc = plugin_control_load_user_controls(configs, pcm, &list_);
    plugin_control_free_config_list(configs);
    return rc;
}

size_t UserControls::size() const
{
    size_t n = 0;
    while (list_[n] != nullptr)
        ++n;
    return n;
}

int UserControls::read(unsigned char *enabled, int32_t *gains) const
{
    return plugin_control_read_user_control_values(enabled, gains, list_);
}

} // namespace corvalune_test
