#undef NDEBUG
#include "plugin_control.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <syslog.h>

namespace {

constexpr const char *plugin_long_name = PLUGIN_CONTROL_LONG_NAME;

constexpr std::string_view enabled_control_name = PLUGIN_CONTROL_ENABLED_NAME;

// Room for an element's name in its identifier, the terminating NUL
// included (the kernel's SNDRV_CTL_ELEM_ID_NAME_MAXLEN).
constexpr size_t kElementNameSize = 44;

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

// What a control is, by its element name; element creation and the
// per-period reading both go by it. A band name is only recognised here by
// its prefix: the band check proper, with its messages, is
// plugin_control_get_band_index's.
enum class control_kind { enabled_switch, band, unknown };

control_kind kind_of_control(const char *name)
{
    if (name == enabled_control_name)
        return control_kind::enabled_switch;
    if (plugin_control_has_band_prefix(name))
        return control_kind::band;
    return control_kind::unknown;
}

// An integer node's value, also one that libasound keeps as a 64-bit
// integer because it passes 32 bits: such a number is refused by its range,
// not taken for a node of another type.
int read_whole_number(snd_config_t *node, long long *value)
{
    long number;
    if (snd_config_get_integer(node, &number) >= 0) {
        *value = number;
        return 0;
    }
    return snd_config_get_integer64(node, value);
}

// The card of the plugin's PCM; libasound answers for an external filter from
// its slave.
int pcm_card(snd_pcm_t *pcm, int *card)
{
    if (pcm == nullptr) {
        syslog(LOG_ERR, "No card defined for pcm stream");
        return -EINVAL;
    }
    snd_pcm_info_t *info = nullptr;
    int err = snd_pcm_info_malloc(&info);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to allocate pcm info for plugin %s: %s", plugin_long_name,
               snd_strerror(err));
        return err;
    }
    err = snd_pcm_info(pcm, info);
    if (err >= 0)
        *card = snd_pcm_info_get_card(info);
    snd_pcm_info_free(info);
    if (err < 0)
        return err;
    if (*card < 0) {
        syslog(LOG_ERR, "No card defined for pcm stream");
        return -EINVAL;
    }
    return 0;
}

// How the reader takes a control's element, from the control's name and the
// element's type and access; said once when the element cannot serve. An
// element made by another program, or restored from an older state file,
// may be of any type: an item number or a byte string is no gain, and a
// two-member enumerated element read as one 64-bit integer would give a
// gain no mixer shows.
void decide_reading(user_control *control)
{
    const char *name = snd_ctl_elem_info_get_name(control->info);
    const control_kind kind = kind_of_control(name);
    control->reading = USER_CONTROL_READING_MISSING;
    if (kind == control_kind::unknown) {
        syslog(LOG_ERR, "Unknown user control %s", name);
        return;
    }
    uint32_t band = 0;
    if (kind == control_kind::band) {
        if (!plugin_control_get_band_index(name, &band))
            return;
        control->band = static_cast<int>(band);
    }
    const snd_ctl_elem_type_t type = snd_ctl_elem_info_get_type(control->info);
    if (!snd_ctl_elem_info_is_readable(control->info)) {
        syslog(LOG_ERR, "Element %s cannot be read: the control counts as absent", name);
        return;
    }
    int reading = USER_CONTROL_READING_MISSING;
    if (kind == control_kind::enabled_switch) {
        if (type == SND_CTL_ELEM_TYPE_BOOLEAN)
            reading = USER_CONTROL_READING_SWITCH_BOOLEAN;
        else if (type == SND_CTL_ELEM_TYPE_INTEGER)
            reading = USER_CONTROL_READING_SWITCH_INTEGER;
        else if (type == SND_CTL_ELEM_TYPE_INTEGER64)
            reading = USER_CONTROL_READING_SWITCH_INTEGER64;
        else if (type == SND_CTL_ELEM_TYPE_ENUMERATED)
            reading = USER_CONTROL_READING_SWITCH_ENUMERATED;
    } else {
        if (type == SND_CTL_ELEM_TYPE_INTEGER)
            reading = USER_CONTROL_READING_BAND_INTEGER;
        else if (type == SND_CTL_ELEM_TYPE_INTEGER64)
            reading = USER_CONTROL_READING_BAND_INTEGER64;
    }
    if (reading == USER_CONTROL_READING_MISSING) {
        syslog(LOG_ERR, "Element %s is of type %s: the control counts as absent", name,
               snd_ctl_elem_type_name(type));
        return;
    }
    control->reading = reading;
}

// A band's gain from an element's member 0, kept within the band range that
// the plugin itself gives its elements.
int32_t band_gain(long long value)
{
    return static_cast<int32_t>(std::clamp(value, static_cast<long long>(PLUGIN_CONTROL_GAIN_MIN),
                                           static_cast<long long>(PLUGIN_CONTROL_GAIN_MAX)));
}

// Adds the element the control's info describes, fills its initial values and
// unlocks it: an element stays locked to the client that added it, which
// alone may write it, until that client unlocks it for every mixer.
// Another client added the element between our look-up and our add (two
// players opening at once on a card without the elements): the kernel
// refuses the second add with -EBUSY. The element is then looked up again
// and used as one found at the first look-up.
int adopt_element(user_control *control)
{
    snd_ctl_elem_info_set_id(control->info, control->id);
    const int err = snd_ctl_elem_info(control->ctl, control->info);
    if (err < 0)
        syslog(LOG_ERR, "Unable get element info for control %s",
               snd_ctl_elem_id_get_name(control->id));
    return err;
}

int create_element(user_control *control, int members)
{
    const char *name = snd_ctl_elem_info_get_name(control->info);
    const control_kind kind = kind_of_control(name);
    int err;
    if (kind == control_kind::enabled_switch) {
        err = snd_ctl_add_boolean_elem_set(control->ctl, control->info, 1,
                                           static_cast<unsigned int>(members));
        if (err == -EBUSY)
            return adopt_element(control);
        if (err < 0) {
            syslog(LOG_ERR, "Unable to add boolean element to alsa plugin %s: %s",
                   plugin_long_name, snd_strerror(err));
            return err;
        }
        for (int member = 0; member < members; ++member)
            snd_ctl_elem_value_set_boolean(control->value, static_cast<unsigned int>(member), 0);
    } else if (kind == control_kind::band) {
        uint32_t band;
        if (!plugin_control_get_band_index(name, &band))
            return -EINVAL;
        err = snd_ctl_add_integer_elem_set(control->ctl, control->info, 1,
                                           static_cast<unsigned int>(members),
                                           PLUGIN_CONTROL_GAIN_MIN, PLUGIN_CONTROL_GAIN_MAX,
                                           PLUGIN_CONTROL_GAIN_STEP);
        if (err == -EBUSY)
            return adopt_element(control);
        if (err < 0) {
            syslog(LOG_ERR, "Unable to add integer element to alsa plugin %s: %s",
                   plugin_long_name, snd_strerror(err));
            return err;
        }
        for (int member = 0; member < members; ++member)
            snd_ctl_elem_value_set_integer(control->value, static_cast<unsigned int>(member), 0);
    } else {
        syslog(LOG_ERR, "Unknown control name %s", name);
        return -EINVAL;
    }

    // From here on the element is this open's: a refused open removes it.
    control->created = 1;
    err = snd_ctl_elem_write(control->ctl, control->value);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to write to control element for alsa plugin %s: %s",
               plugin_long_name, snd_strerror(err));
        return err;
    }
    err = snd_ctl_elem_unlock(control->ctl, control->id);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to unlock element for plugin %s: %s", plugin_long_name,
               snd_strerror(err));
        return err;
    }
    return 0;
}

// Everything after the record is made: parse, find the card, open its
// control device, and find or create the element.
int load_user_control(snd_config_t *config, snd_pcm_t *pcm, user_control *control)
{
    int card = -1;
    int members = 2;
    int err = plugin_control_parse_control_id(config, control->id, &card, &members);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to parse mixer control for alsa plugin %s: %s", plugin_long_name,
               snd_strerror(err));
        return err;
    }
    if (card < 0) {
        err = pcm_card(pcm, &card);
        if (err < 0)
            return err;
    }

    char device[32];
    snprintf(device, sizeof(device), "hw:%d", card);
    snd_ctl_t *ctl = nullptr;
    err = snd_ctl_open(&ctl, device, SND_CTL_NONBLOCK);
    if (err < 0) {
        syslog(LOG_ERR, "Cannot open plugin control for %s: %s", device, snd_strerror(err));
        return err;
    }
    control->ctl = ctl;

    snd_ctl_elem_value_set_id(control->value, control->id);
    snd_ctl_elem_info_set_id(control->info, control->id);
    err = snd_ctl_elem_info(control->ctl, control->info);
    if (err == -ENOENT) {
        err = create_element(control, members);
    } else if (err < 0) {
        syslog(LOG_ERR, "Unable get element info for control %s",
               snd_ctl_elem_id_get_name(control->id));
    }
    // An existing element is used as it is; the first read finds how its
    // type can be read.
    return err;
}

// Removes the element a control's open added, when that open is refused.
void remove_created_element(user_control *control)
{
    if (control->created && control->ctl != nullptr)
        snd_ctl_elem_remove(control->ctl, control->id);
    control->created = 0;
}

} // namespace

extern "C" {

/* Control definitions, copied at open and freed before it returns */

CORVALUNE_EXPORT snd_config_list plugin_control_new_config_list(void)
{
    return static_cast<snd_config_list>(calloc(1, sizeof(snd_config_t *)));
}

CORVALUNE_EXPORT snd_config_list plugin_control_add_config(snd_config_list configs,
                                                           snd_config_t *config)
{
    const size_t n = count_entries(configs);
    // Exactly one more slot per definition, and one for the terminating NULL.
    auto grown =
        static_cast<snd_config_list>(realloc(configs, (n + 2) * sizeof(snd_config_t *)));
    if (grown == nullptr) {
        plugin_control_free_config_list(configs);
        return nullptr;
    }
    configs = grown;
    configs[n] = nullptr;
    snd_config_t *copy = nullptr;
    if (snd_config_copy(&copy, config) < 0) {
        plugin_control_free_config_list(configs);
        return nullptr;
    }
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

namespace {

// The parser's parts report as the parser: libasound's SNDERR names the
// function it stands in, and users and tests see the parser's name, so for
// these parts it names that one. Set back to libasound's own below.
constexpr const char *kParser = "plugin_control_parse_control_id";
#undef SNDERR
#define SNDERR(...) snd_lib_error(__FILE__, __LINE__, kParser, 0, __VA_ARGS__)

// What a definition names, before it becomes an element identifier.
struct control_fields {
    snd_ctl_elem_iface_t iface = SND_CTL_ELEM_IFACE_MIXER;
    const char *name = nullptr;
    long index = 0;
    long device = -1;
    long subdevice = -1;
};

// "card": a number, or a card's id or name as libasound knows it.
int parse_card_field(snd_config_t *n, const char *key, int *cardp)
{
    long long card;
    if (read_whole_number(n, &card) >= 0) {
        // Cut to an int, a number far out of range would name some other
        // card (-4294967295 would be card 1).
        if (card < INT_MIN || card > INT_MAX) {
            SNDERR("Invalid card number %lld", card);
            return -EINVAL;
        }
        *cardp = static_cast<int>(card);
        return 0;
    }
    const char *card_name = nullptr;
    int err = snd_config_get_string(n, &card_name);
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
    return 0;
}

// "index", "device", "subdevice" and "count": whole numbers.
int parse_number_field(snd_config_t *n, const char *key, control_fields &fields, int *cchannels)
{
    const std::string_view field = key;
    long long value;
    const int err = read_whole_number(n, &value);
    if (err < 0) {
        SNDERR("field %s is not an integer", key);
        return err;
    }
    // The identifier holds unsigned 32-bit numbers: a larger one would be
    // cut to another element's.
    if (field != "count" && (value < INT_MIN || value > static_cast<long long>(UINT_MAX))) {
        SNDERR("Invalid %s %lld", key, value);
        return -EINVAL;
    }
    if (field == "index") {
        fields.index = value;
    } else if (field == "device") {
        fields.device = value;
    } else if (field == "subdevice") {
        fields.subdevice = value;
    } else {
        if (value != 1 && value != 2) {
            SNDERR("Invalid count %ld", static_cast<long>(value));
            return -EINVAL;
        }
        *cchannels = static_cast<int>(value);
    }
    return 0;
}

// One key of the definition into fields, or the refusal.
int parse_field(snd_config_t *n, const char *key, control_fields &fields, int *cardp,
                int *cchannels)
{
    const std::string_view field = key;
    if (field == "comment")
        return 0;
    if (field == "card")
        return parse_card_field(n, key, cardp);
    if (field == "iface" || field == "interface") {
        const int err = snd_config_get_ctl_iface(n);
        if (err < 0)
            return err;
        fields.iface = static_cast<snd_ctl_elem_iface_t>(err);
        return 0;
    }
    if (field == "name") {
        const int err = snd_config_get_string(n, &fields.name);
        if (err < 0)
            SNDERR("field %s is not a string", key);
        return err < 0 ? err : 0;
    }
    if (field == "index" || field == "device" || field == "subdevice" || field == "count")
        return parse_number_field(n, key, fields, cchannels);
    SNDERR("Unknown field %s", key);
    return -EINVAL;
}

// An element needs a name, and the identifier keeps at most 43 characters
// of it: a longer one would be cut to another element's.
int check_control_name(const char *name)
{
    if (name == nullptr) {
        SNDERR("Missing control name");
        return -EINVAL;
    }
    const size_t name_length = strlen(name);
    if (name_length == 0) {
        SNDERR("Empty control name");
        return -EINVAL;
    }
    if (name_length >= kElementNameSize) {
        SNDERR("Control name too long (%zu characters, at most %zu): %s", name_length,
                     kElementNameSize - 1, name);
        return -EINVAL;
    }
    return 0;
}

#undef SNDERR
#define SNDERR(...) snd_lib_error(__FILE__, __LINE__, __func__, 0, __VA_ARGS__)

} // namespace

int plugin_control_parse_control_id(snd_config_t *config, snd_ctl_elem_id_t *ctl_id, int *cardp,
                                    int *cchannels)
{
    assert(ctl_id && cardp && cchannels);

    *cardp = -1;
    *cchannels = 2;
    control_fields fields;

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
        const int err = parse_field(n, key, fields, cardp, cchannels);
        if (err < 0)
            return err;
    }

    const int err = check_control_name(fields.name);
    if (err < 0)
        return err;
    snd_ctl_elem_id_set_interface(ctl_id, fields.iface);
    snd_ctl_elem_id_set_name(ctl_id, fields.name);
    snd_ctl_elem_id_set_index(ctl_id, static_cast<unsigned int>(fields.index));
    snd_ctl_elem_id_set_device(ctl_id, static_cast<unsigned int>(std::max(fields.device, 0L)));
    snd_ctl_elem_id_set_subdevice(ctl_id,
                                  static_cast<unsigned int>(std::max(fields.subdevice, 0L)));
    return 0;
}

/* The user controls, made and loaded at open */

CORVALUNE_EXPORT user_control_list plugin_control_new_user_control_list(void)
{
    return static_cast<user_control_list>(calloc(1, sizeof(user_control *)));
}

int plugin_control_new_user_control(struct user_control **control)
{
    *control = nullptr;
    auto *user_control = static_cast<struct user_control *>(calloc(1, sizeof(struct user_control)));
    if (user_control == nullptr) {
        syslog(LOG_ERR, "Unable allocate control for alsa plugin %s: %s", plugin_long_name,
               snd_strerror(-ENOMEM));
        return -ENOMEM;
    }
    int err = snd_ctl_elem_id_malloc(&user_control->id);
    if (err < 0) {
        syslog(LOG_ERR, "Unable allocate control for alsa plugin %s: %s", plugin_long_name,
               snd_strerror(err));
        plugin_control_free_user_control(user_control);
        return err;
    }
    err = snd_ctl_elem_info_malloc(&user_control->info);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to allocate element info for plugin %s: %s", plugin_long_name,
               snd_strerror(err));
        plugin_control_free_user_control(user_control);
        return err;
    }
    err = snd_ctl_elem_value_malloc(&user_control->value);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to allocate control element for alsa plugin %s: %s",
               plugin_long_name, snd_strerror(err));
        plugin_control_free_user_control(user_control);
        return err;
    }
    *control = user_control;
    return 0;
}

int plugin_control_add_user_control(user_control_list *user_controls_variable,
                                    struct user_control *control)
{
    user_control_list user_controls = *user_controls_variable;
    const size_t n = count_entries(user_controls);
    // Exactly one more slot per control, and one for the terminating NULL.
    user_controls = static_cast<user_control_list>(
        realloc(user_controls, (n + 2) * sizeof(struct user_control *)));
    if (user_controls == nullptr) {
        syslog(LOG_ERR, "Unable to add control to alsa plugin %s: %s", plugin_long_name,
               snd_strerror(-ENOMEM));
        return -ENOMEM;
    }
    user_controls[n] = control;
    user_controls[n + 1] = nullptr;
    *user_controls_variable = user_controls;
    return 0;
}

CORVALUNE_EXPORT int plugin_control_load_user_controls(snd_config_list configs, snd_pcm_t *pcm,
                                                       user_control_list *user_controls)
{
    int err = 0;
    for (size_t i = 0; err == 0 && configs != nullptr && configs[i] != nullptr; ++i) {
        user_control *control = nullptr;
        err = plugin_control_new_user_control(&control);
        if (err < 0)
            break;
        err = load_user_control(configs[i], pcm, control);
        // Appended at once, so that after a later failure the list holds
        // every control completed before it.
        if (err == 0)
            err = plugin_control_add_user_control(user_controls, control);
        if (err < 0) {
            remove_created_element(control);
            plugin_control_free_user_control(control);
        }
    }
    return err;
}

void plugin_control_remove_created_elements(user_control_list user_controls)
{
    for (size_t i = 0; user_controls != nullptr && user_controls[i] != nullptr; ++i)
        remove_created_element(user_controls[i]);
}

/* Band control names */

int plugin_control_get_band_index(const char *name, uint32_t *band)
{
    const int band_number = plugin_control_band_of_name(name);
    if (band_number != PLUGIN_CONTROL_NO_BAND) {
        *band = static_cast<uint32_t>(band_number);
        return 1;
    }

    // Say why: no band digit at position 15 (or no character there at all),
    // or a rest from position 22 on that is not that band's label.
    const size_t length = strlen(name);
    const int digit = plugin_control_band_digit(name);
    if (digit == PLUGIN_CONTROL_NO_BAND) {
        const char text[2] = {
            length > PLUGIN_CONTROL_BAND_DIGIT_POSITION ? name[PLUGIN_CONTROL_BAND_DIGIT_POSITION]
                                                        : '\0',
            '\0'};
        syslog(LOG_ERR, "Unable to parse %s as an integer", text);
        syslog(LOG_ERR, "Unable to parse band index for control %s", name);
        return 0;
    }
    const char *rest = length > PLUGIN_CONTROL_BAND_LABEL_POSITION
                           ? name + PLUGIN_CONTROL_BAND_LABEL_POSITION
                           : "";
    syslog(LOG_ERR, "Unable to match frequency %s with band %d", rest, digit);
    return 0;
}

/* Centre frequencies, taken at stream initialisation */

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

/* Reading the controls, once per period */

CORVALUNE_EXPORT int plugin_control_read_user_control_values(unsigned char *enabled,
                                                             int32_t *gains,
                                                             user_control_list user_controls)
{
    int result = 0;
    for (size_t i = 0; user_controls[i] != nullptr; ++i) {
        user_control *control = user_controls[i];
        if (control->reading == USER_CONTROL_READING_UNDECIDED)
            decide_reading(control);
        if (control->reading == USER_CONTROL_READING_MISSING) {
            if (result == 0)
                result = -1;
            continue;
        }
        const char *name = snd_ctl_elem_info_get_name(control->info);
        // The kernel writes the element's numeric id back into the value at
        // every read; addressing it by its name again each time lets the
        // control find an element that another client removed and made anew.
        snd_ctl_elem_value_set_id(control->value, control->id);
        const int err = snd_ctl_elem_read(control->ctl, control->value);
        if (err < 0) {
            // The kernel leaves the values of a failed read untouched: the
            // container still holds what was last read, which stays in force.
            // One line per spell of failures, not one per period.
            if (!control->read_failing)
                syslog(LOG_ERR, "Unable to read control handle %s: %s", name, snd_strerror(err));
            control->read_failing = 1;
            if (result == 0)
                result = err;
        } else if (control->read_failing) {
            // The spell is over: the element is back, perhaps made anew by
            // another program with another type, which decides again how
            // it is read.
            control->read_failing = 0;
            snd_ctl_elem_info_set_id(control->info, control->id);
            if (snd_ctl_elem_info(control->ctl, control->info) >= 0)
                decide_reading(control);
            if (control->reading == USER_CONTROL_READING_MISSING) {
                if (result == 0)
                    result = -1;
                continue;
            }
        }
        snd_ctl_elem_value_t *value = control->value;
        switch (control->reading) {
        case USER_CONTROL_READING_SWITCH_BOOLEAN:
            *enabled = snd_ctl_elem_value_get_boolean(value, 0) != 0 ? 1 : 0;
            break;
        case USER_CONTROL_READING_SWITCH_INTEGER:
            *enabled = snd_ctl_elem_value_get_integer(value, 0) != 0 ? 1 : 0;
            break;
        case USER_CONTROL_READING_SWITCH_INTEGER64:
            *enabled = snd_ctl_elem_value_get_integer64(value, 0) != 0 ? 1 : 0;
            break;
        case USER_CONTROL_READING_SWITCH_ENUMERATED:
            *enabled = snd_ctl_elem_value_get_enumerated(value, 0) != 0 ? 1 : 0;
            break;
        case USER_CONTROL_READING_BAND_INTEGER:
            gains[control->band] = band_gain(snd_ctl_elem_value_get_integer(value, 0));
            break;
        case USER_CONTROL_READING_BAND_INTEGER64:
            gains[control->band] = band_gain(snd_ctl_elem_value_get_integer64(value, 0));
            break;
        default:
            break;
        }
    }
    return result;
}

/* Releasing the controls, at close */

void plugin_control_free_user_control(struct user_control *control)
{
    if (control == nullptr)
        return;
    snd_ctl_elem_info_free(control->info);
    snd_ctl_elem_value_free(control->value);
    snd_ctl_elem_id_free(control->id);
    if (control->ctl != nullptr)
        snd_ctl_close(control->ctl);
    free(control);
}

CORVALUNE_EXPORT void plugin_control_free_user_control_list(user_control_list user_controls)
{
    if (user_controls == nullptr)
        return;
    for (size_t i = 0; user_controls[i] != nullptr; ++i)
        plugin_control_free_user_control(user_controls[i]);
    free(user_controls);
}

}
