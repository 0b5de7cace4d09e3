#include "plugin_preamp.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <syslog.h>

#include "band_table.h"
#include "plugin_control.h"

namespace {

constexpr const char *plugin_long_name = PLUGIN_CONTROL_LONG_NAME;

// What the "preamp" key says, with softvol's defaults.
struct preamp_definition {
    snd_config_t *control = nullptr;
    double min_db = -51.0;
    double max_db = 0.0;
    long resolution = 256;
};

int parse_definition(snd_config_t *definition, preamp_definition *parsed)
{
    // libasound's child iterator asserts on anything but a compound.
    if (snd_config_get_type(definition) != SND_CONFIG_TYPE_COMPOUND) {
        syslog(LOG_ERR, "Invalid field %s: expected a compound", "preamp");
        return -EINVAL;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, definition)
    {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        const std::string_view key = id;
        int err = 0;
        if (key == "comment")
            continue;
        if (key == "control")
            parsed->control = n;
        else if (key == "min_dB")
            err = snd_config_get_real(n, &parsed->min_db);
        else if (key == "max_dB")
            err = snd_config_get_real(n, &parsed->max_db);
        else if (key == "resolution")
            err = snd_config_get_integer(n, &parsed->resolution);
        else
            err = -EINVAL;
        if (err < 0) {
            syslog(LOG_ERR, "Invalid field preamp.%s", id);
            return -EINVAL;
        }
    }
    // The limits softvol itself puts on them.
    if (parsed->control == nullptr || parsed->min_db >= 0 || parsed->max_db <= parsed->min_db ||
        parsed->max_db > 90 || parsed->resolution < 3 || parsed->resolution > 1024) {
        syslog(LOG_ERR, "Invalid preamp for %s: it needs a control, min_dB below 0, max_dB "
                        "above it (90 at most) and a resolution of 3 to 1024",
               plugin_long_name);
        return -EINVAL;
    }
    return 0;
}

int card_of(snd_pcm_t *pcm)
{
    snd_pcm_info_t *info = nullptr;
    if (snd_pcm_info_malloc(&info) < 0)
        return -ENOMEM;
    int card = snd_pcm_info(pcm, info);
    if (card >= 0)
        card = snd_pcm_info_get_card(info);
    snd_pcm_info_free(info);
    return card < 0 ? -EINVAL : card;
}

// The element softvol would add: its type, range, dB scale and first value.
int add_element(snd_ctl_t *ctl, snd_ctl_elem_id_t *id, int members,
                const preamp_definition &preamp)
{
    const long max_value = preamp.resolution - 1;
    snd_ctl_elem_info_t *info = nullptr;
    snd_ctl_elem_value_t *value = nullptr;
    int err = snd_ctl_elem_info_malloc(&info);
    if (err >= 0)
        err = snd_ctl_elem_value_malloc(&value);
    if (err >= 0) {
        snd_ctl_elem_info_set_id(info, id);
        err = snd_ctl_add_integer_elem_set(ctl, info, 1, static_cast<unsigned int>(members), 0,
                                           max_value, 0);
    }
    if (err >= 0) {
        // Its lowest step and the width of a step, in hundredths of a dB.
        unsigned int tlv[4] = {SND_CTL_TLVT_DB_SCALE, 2 * sizeof(int),
                               static_cast<unsigned int>(static_cast<int>(preamp.min_db * 100)),
                               static_cast<unsigned int>(static_cast<int>(
                                   (preamp.max_db - preamp.min_db) * 100 / max_value))};
        err = snd_ctl_elem_tlv_write(ctl, id, tlv);
    }
    if (err >= 0) {
        // 0 dB, where the scale has it; else its top.
        long first = max_value;
        if (preamp.max_db > 0)
            first = static_cast<long>(preamp.min_db / (preamp.min_db - preamp.max_db) * max_value);
        snd_ctl_elem_value_set_id(value, id);
        for (int m = 0; m < members; m++)
            snd_ctl_elem_value_set_integer(value, static_cast<unsigned int>(m), first);
        err = snd_ctl_elem_write(ctl, value);
    }
    if (err >= 0)
        err = snd_ctl_elem_unlock(ctl, id);
    snd_ctl_elem_value_free(value);
    snd_ctl_elem_info_free(info);
    return err;
}

} // namespace

extern "C" int plugin_preamp_make(snd_config_t *definition, snd_pcm_t *pcm)
{
    preamp_definition preamp;
    int err = parse_definition(definition, &preamp);
    if (err < 0)
        return err;

    snd_ctl_elem_id_t *id = nullptr;
    if (snd_ctl_elem_id_malloc(&id) < 0)
        return 0;
    int card = -1, members = 2;
    err = plugin_control_parse_control_id(preamp.control, id, &card, &members);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to parse the preamp control for alsa plugin %s: %s",
               plugin_long_name, snd_strerror(err));
        snd_ctl_elem_id_free(id);
        return -EINVAL;
    }
    if (card < 0)
        card = card_of(pcm);

    snd_ctl_t *ctl = nullptr;
    char device[32];
    std::snprintf(device, sizeof device, "hw:%d", card);
    err = card < 0 ? card : snd_ctl_open(&ctl, device, SND_CTL_NONBLOCK);
    if (err >= 0) {
        snd_ctl_elem_info_t *info = nullptr;
        err = snd_ctl_elem_info_malloc(&info);
        if (err >= 0) {
            snd_ctl_elem_info_set_id(info, id);
            err = snd_ctl_elem_info(ctl, info);
            snd_ctl_elem_info_free(info);
        }
        // Another client may add it in between: then it is there too.
        if (err == -ENOENT && (err = add_element(ctl, id, members, preamp)) == -EBUSY)
            err = 0;
    }
    if (err < 0)
        syslog(LOG_WARNING, "Unable to make the preamp element %s for alsa plugin %s: %s",
               snd_ctl_elem_id_get_name(id), plugin_long_name, snd_strerror(err));
    if (ctl != nullptr)
        snd_ctl_close(ctl);
    snd_ctl_elem_id_free(id);
    return 0;
}
