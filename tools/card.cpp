#include "card.h"

#include <alsa/asoundlib.h>
#include <memory>

namespace corvalune::tool {

namespace {

constexpr std::string_view kEnabledName = "Corvalune Enabled";
constexpr std::string_view kBandPrefix = "Corvalune Band";

struct ctl_closer {
    void operator()(snd_ctl_t *ctl) const { snd_ctl_close(ctl); }
};
struct list_freer {
    void operator()(snd_ctl_elem_list_t *list) const
    {
        snd_ctl_elem_list_free_space(list);
        snd_ctl_elem_list_free(list);
    }
};
struct id_freer {
    void operator()(snd_ctl_elem_id_t *id) const { snd_ctl_elem_id_free(id); }
};
struct value_freer {
    void operator()(snd_ctl_elem_value_t *value) const { snd_ctl_elem_value_free(value); }
};
struct info_freer {
    void operator()(snd_ctl_elem_info_t *info) const { snd_ctl_elem_info_free(info); }
};

void silent_alsa_errors(const char *, int, const char *, int, const char *, ...) {}

std::string alsa_failure(const std::string &what, int err)
{
    return what + ": " + snd_strerror(err);
}

} // namespace

int band_of_control_name(std::string_view name)
{
    if (name.size() <= 22 || name.substr(0, kBandPrefix.size()) != kBandPrefix)
        return -1;
    const char digit = name[15];
    if (digit < '0' || digit > '9')
        return -1;
    const int band = digit - '0';
    if (static_cast<std::size_t>(band) >= kBands || name.substr(22) != band_label(band))
        return -1;
    return band;
}

card_settings read_card_settings(int card)
{
    const std::string device = "hw:" + std::to_string(card);
    snd_ctl_t *raw_ctl = nullptr;
    // The message below says what failed; libasound's own line would repeat it.
    snd_lib_error_set_handler(silent_alsa_errors);
    int err = snd_ctl_open(&raw_ctl, device.c_str(), SND_CTL_NONBLOCK);
    snd_lib_error_set_handler(nullptr);
    if (err < 0)
        throw tool_error(alsa_failure("cannot open the controls of card " + std::to_string(card) +
                                          " (" + device + ")",
                                      err));
    std::unique_ptr<snd_ctl_t, ctl_closer> ctl(raw_ctl);

    snd_ctl_elem_list_t *raw_list = nullptr;
    snd_ctl_elem_id_t *raw_id = nullptr;
    snd_ctl_elem_value_t *raw_value = nullptr;
    snd_ctl_elem_info_t *raw_info = nullptr;
    if (snd_ctl_elem_list_malloc(&raw_list) < 0 || snd_ctl_elem_id_malloc(&raw_id) < 0 ||
        snd_ctl_elem_value_malloc(&raw_value) < 0 || snd_ctl_elem_info_malloc(&raw_info) < 0)
        throw tool_error("out of memory");
    std::unique_ptr<snd_ctl_elem_list_t, list_freer> list(raw_list);
    std::unique_ptr<snd_ctl_elem_id_t, id_freer> id(raw_id);
    std::unique_ptr<snd_ctl_elem_value_t, value_freer> value(raw_value);
    std::unique_ptr<snd_ctl_elem_info_t, info_freer> info(raw_info);

    // First ask for the count, then for that many identifiers.
    if ((err = snd_ctl_elem_list(ctl.get(), list.get())) < 0)
        throw tool_error(alsa_failure("cannot list the controls of " + device, err));
    const unsigned int count = snd_ctl_elem_list_get_count(list.get());
    if ((err = snd_ctl_elem_list_alloc_space(list.get(), count)) < 0 ||
        (err = snd_ctl_elem_list(ctl.get(), list.get())) < 0)
        throw tool_error(alsa_failure("cannot list the controls of " + device, err));

    card_settings settings;
    bool found = false;
    const unsigned int used = snd_ctl_elem_list_get_used(list.get());
    for (unsigned int i = 0; i < used; i++) {
        const std::string_view name = snd_ctl_elem_list_get_name(list.get(), i);
        const bool is_switch = name == kEnabledName;
        const int band = is_switch ? -1 : band_of_control_name(name);
        if (!is_switch && band < 0)
            continue;
        // The first element of a name (index 0 comes first in the list) is
        // the one that counts, as in a plugin configuration without index.
        if ((is_switch && settings.has_switch) || (band >= 0 && settings.has_band[band]))
            continue;

        snd_ctl_elem_list_get_id(list.get(), i, id.get());
        snd_ctl_elem_info_set_id(info.get(), id.get());
        if ((err = snd_ctl_elem_info(ctl.get(), info.get())) < 0)
            throw tool_error(alsa_failure("cannot inspect '" + std::string(name) + "' on " + device,
                                          err));
        snd_ctl_elem_value_set_id(value.get(), id.get());
        if ((err = snd_ctl_elem_read(ctl.get(), value.get())) < 0)
            throw tool_error(alsa_failure("cannot read '" + std::string(name) + "' on " + device,
                                          err));
        const snd_ctl_elem_type_t type = snd_ctl_elem_info_get_type(info.get());
        if (is_switch) {
            if (type != SND_CTL_ELEM_TYPE_BOOLEAN)
                throw tool_error("'" + std::string(name) + "' on " + device +
                                 " is not a switch");
            settings.has_switch = true;
            settings.enabled = snd_ctl_elem_value_get_boolean(value.get(), 0) != 0;
        } else {
            if (type != SND_CTL_ELEM_TYPE_INTEGER)
                throw tool_error("'" + std::string(name) + "' on " + device +
                                 " is not an integer control");
            settings.has_band[band] = true;
            settings.gains[band] =
                static_cast<double>(snd_ctl_elem_value_get_integer(value.get(), 0));
        }
        found = true;
    }
    if (!found)
        throw tool_error("card " + std::to_string(card) +
                         " has no Corvalune controls (they appear when a corvalune PCM on it "
                         "is opened once)");
    return settings;
}

} // namespace corvalune::tool
