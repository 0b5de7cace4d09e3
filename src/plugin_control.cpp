#undef NDEBUG
#include "plugin_control.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <syslog.h>

namespace {

constexpr const char *plugin_long_name = "Tarnel Corvalune";

constexpr std::string_view enabled_control_name = "Corvalune Enabled";
// "Corvalune Band", then one free character, the band digit at position 15,
// six free characters, and the band's label from position 22 to the end.
constexpr std::string_view band_control_prefix = "Corvalune Band";
constexpr size_t band_digit_position = 15;
constexpr size_t band_label_position = 22;

// Length of a NULL-terminated pointer array.
template <typename T>
size_t count_entries(T *const *list)
{
    size_t n = 0;
    if (list != nullptr) {
        while (list[n] != nullptr)
            ++n;
    }
    return n;
}

} // namespace

extern "C" {

const char *const band_labels[PLUGIN_CONTROL_N_BANDS] = {
    "31.5 Hz", "63 Hz", "125 Hz", "250 Hz", "500 Hz",
    "1 kHz",   "2 kHz", "4 kHz",  "8 kHz",  "16 kHz",
};

/* Control definitions */

CORVALUNE_EXPORT snd_config_list plugin_control_new_config_list(void)
{
    auto new_snd_config_list = static_cast<snd_config_list>(calloc(1, sizeof(snd_config_t *)));
    assert(new_snd_config_list != NULL);
    return new_snd_config_list;
}

CORVALUNE_EXPORT snd_config_list plugin_control_add_config(snd_config_list configs,
                                                           snd_config_t *config)
{
    const size_t n = count_entries(configs);
    // Exactly one more slot per definition, and one for the terminating NULL.
    configs = static_cast<snd_config_list>(realloc(configs, (n + 2) * sizeof(snd_config_t *)));
    assert(configs != NULL);
    snd_config_t *copy = nullptr;
    assert(snd_config_copy(&copy, config) >= 0);
    configs[n] = copy;
    configs[n + 1] = nullptr;
    return configs;
}

CORVALUNE_EXPORT void plugin_control_free_config_list(snd_config_list configs)
{
    if (configs == nullptr)
        return;
    for (size_t i = 0; configs[i] != nullptr; ++i)
        snd_config_unref(configs[i]);
    free(configs);
}

/* One control definition */

int plugin_control_parse_control_id(snd_config_t *config, snd_ctl_elem_id_t *ctl_id, int *cardp,
                                    int *cchannels)
{
    assert(ctl_id && cardp && cchannels);

    *cardp = -1;
    *cchannels = 2;
    snd_ctl_elem_iface_t iface = SND_CTL_ELEM_IFACE_MIXER;
    const char *name = nullptr;
    long index = 0;
    long device = -1;
    long subdevice = -1;

    // libasound's child iterator asserts on anything but a compound, which
    // would take the host application down with it.
    if (snd_config_get_type(config) != SND_CONFIG_TYPE_COMPOUND) {
        const char *id = nullptr;
        if (snd_config_get_id(config, &id) < 0 || id == nullptr)
            id = "";
        SNDERR("Control definition %s must be a compound", id);
        return -EINVAL;
    }

    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, config) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *key = nullptr;
        if (snd_config_get_id(n, &key) < 0)
            continue;
        const std::string_view field = key;
        int err;
        if (field == "comment")
            continue;
        if (field == "card") {
            long card;
            if (snd_config_get_integer(n, &card) >= 0) {
                *cardp = static_cast<int>(card);
                continue;
            }
            const char *card_name = nullptr;
            err = snd_config_get_string(n, &card_name);
            if (err < 0) {
                SNDERR("Invalid field %s", key);
                return err;
            }
            err = snd_card_get_index(card_name);
            if (err < 0) {
                SNDERR("Cannot get index for %s", card_name);
                return err;
            }
            *cardp = err;
            continue;
        }
        if (field == "iface" || field == "interface") {
            err = snd_config_get_ctl_iface(n);
            if (err < 0)
                return err;
            iface = static_cast<snd_ctl_elem_iface_t>(err);
            continue;
        }
        if (field == "name") {
            err = snd_config_get_string(n, &name);
            if (err < 0) {
                SNDERR("field %s is not a string", key);
                return err;
            }
            continue;
        }
        if (field == "index" || field == "device" || field == "subdevice" || field == "count") {
            long value;
            err = snd_config_get_integer(n, &value);
            if (err < 0) {
                SNDERR("field %s is not an integer", key);
                return err;
            }
            if (field == "index") {
                index = value;
            } else if (field == "device") {
                device = value;
            } else if (field == "subdevice") {
                subdevice = value;
            } else {
                if (value != 1 && value != 2) {
                    SNDERR("Invalid count %ld", value);
                    return -EINVAL;
                }
                *cchannels = static_cast<int>(value);
            }
            continue;
        }
        SNDERR("Unknown field %s", key);
        return -EINVAL;
    }

    if (name == nullptr) {
        SNDERR("Missing control name");
        return -EINVAL;
    }
    if (device < 0)
        device = 0;
    if (subdevice < 0)
        subdevice = 0;

    snd_ctl_elem_id_set_interface(ctl_id, iface);
    snd_ctl_elem_id_set_name(ctl_id, name);
    snd_ctl_elem_id_set_index(ctl_id, static_cast<unsigned int>(index));
    snd_ctl_elem_id_set_device(ctl_id, static_cast<unsigned int>(device));
    snd_ctl_elem_id_set_subdevice(ctl_id, static_cast<unsigned int>(subdevice));
    return 0;
}

/* Band control names and centre frequencies */

int plugin_control_get_band_index(const char *name, uint32_t *band)
{
    const std::string_view control_name = name;

    // The band number is the one character at position 15; anything but a
    // decimal digit there (or no character at all) names no band.
    char digit[2] = {0, 0};
    if (control_name.size() > band_digit_position)
        digit[0] = control_name[band_digit_position];
    if (digit[0] < '0' || digit[0] > '9') {
        syslog(LOG_ERR, "Unable to parse %s as an integer", digit);
        syslog(LOG_ERR, "Unable to parse band index for control %s", name);
        return 0;
    }
    const uint32_t band_number = static_cast<uint32_t>(digit[0] - '0');

    // The rest of the name, from position 22, must be that band's label.
    const std::string_view label = control_name.size() > band_label_position
                                       ? control_name.substr(band_label_position)
                                       : std::string_view();
    if (label != band_labels[band_number]) {
        const char *rest = control_name.size() > band_label_position
                               ? name + band_label_position
                               : "";
        syslog(LOG_ERR, "Unable to match frequency %s with band %d", rest,
               static_cast<int>(band_number));
        return 0;
    }

    *band = band_number;
    return 1;
}

CORVALUNE_EXPORT void plugin_control_get_center_frequencies(double *band_frequencies)
{
    assert(band_frequencies);
    for (size_t b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b) {
        const char *label = band_labels[b];
        // from_chars reads the leading number with a '.' decimal point
        // whatever numeric locale the host application has set.
        double frequency = 0.0;
        const auto parsed = std::from_chars(label, label + strlen(label), frequency);
        assert(parsed.ec == std::errc());
        if (strchr(label, 'k') != nullptr)
            frequency *= 1000.0;
        band_frequencies[b] = frequency;
    }
}

}
