#include "card/card.h"

#include <alsa/asoundlib.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

#include "presets/presets.h"

namespace corvalune::tool {

namespace {

constexpr std::string_view kEnabledName = PLUGIN_CONTROL_ENABLED_NAME;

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

// The band a control name stands for, or -1 (PLUGIN_CONTROL_NO_BAND): the
// band prefix, then the band table's pattern.
int band_of_control_name(std::string_view name)
{
    // The table's check works on C strings: a name with a NUL in it is none.
    const std::string text(name);
    if (text.size() != std::strlen(text.c_str()) || !plugin_control_has_band_prefix(text.c_str()))
        return -1;
    return plugin_control_band_of_name(text.c_str());
}

// The card's control device and its element list, with one identifier,
// value and info record to work with.
struct card_controls {
    int card;
    std::string device;
    std::unique_ptr<snd_ctl_t, ctl_closer> ctl;
    std::unique_ptr<snd_ctl_elem_list_t, list_freer> list;
    std::unique_ptr<snd_ctl_elem_id_t, id_freer> id;
    std::unique_ptr<snd_ctl_elem_value_t, value_freer> value;
    std::unique_ptr<snd_ctl_elem_info_t, info_freer> info;

    explicit card_controls(int number) : card(number), device("hw:" + std::to_string(number))
    {
        snd_ctl_t *raw_ctl = nullptr;
        // The message below says what failed; libasound's own line would repeat it.
        snd_lib_error_set_handler(silent_alsa_errors);
        int err = snd_ctl_open(&raw_ctl, device.c_str(), SND_CTL_NONBLOCK);
        snd_lib_error_set_handler(nullptr);
        if (err < 0)
            throw tool_error(alsa_failure("cannot open the controls of card " +
                                              std::to_string(card) + " (" + device + ")",
                                          err) +
                             permission_hint(card));
        ctl.reset(raw_ctl);

        snd_ctl_elem_list_t *raw_list = nullptr;
        snd_ctl_elem_id_t *raw_id = nullptr;
        snd_ctl_elem_value_t *raw_value = nullptr;
        snd_ctl_elem_info_t *raw_info = nullptr;
        const bool allocated =
            snd_ctl_elem_list_malloc(&raw_list) >= 0 && snd_ctl_elem_id_malloc(&raw_id) >= 0 &&
            snd_ctl_elem_value_malloc(&raw_value) >= 0 && snd_ctl_elem_info_malloc(&raw_info) >= 0;
        list.reset(raw_list);
        id.reset(raw_id);
        value.reset(raw_value);
        info.reset(raw_info);
        if (!allocated)
            throw tool_error("out of memory");

        // First ask for the count, then for that many identifiers.
        if ((err = snd_ctl_elem_list(ctl.get(), list.get())) < 0)
            throw tool_error(alsa_failure("cannot list the controls of " + device, err));
        const unsigned int count = snd_ctl_elem_list_get_count(list.get());
        if ((err = snd_ctl_elem_list_alloc_space(list.get(), count)) < 0 ||
            (err = snd_ctl_elem_list(ctl.get(), list.get())) < 0)
            throw tool_error(alsa_failure("cannot list the controls of " + device, err));
    }

    unsigned int used() const { return snd_ctl_elem_list_get_used(list.get()); }
    std::string_view name(unsigned int i) const { return snd_ctl_elem_list_get_name(list.get(), i); }

    // Binds id, info and value to element i of the list and fills info.
    void select(unsigned int i)
    {
        snd_ctl_elem_list_get_id(list.get(), i, id.get());
        snd_ctl_elem_info_set_id(info.get(), id.get());
        if (const int err = snd_ctl_elem_info(ctl.get(), info.get()); err < 0)
            throw tool_error(alsa_failure("cannot inspect '" + std::string(name(i)) + "' on " +
                                              device,
                                          err));
        snd_ctl_elem_value_set_id(value.get(), id.get());
    }

    void check_type(unsigned int i, snd_ctl_elem_type_t wanted) const
    {
        if (snd_ctl_elem_info_get_type(info.get()) == wanted)
            return;
        throw tool_error("'" + std::string(name(i)) + "' on " + device + " is not " +
                         (wanted == SND_CTL_ELEM_TYPE_BOOLEAN ? "a switch" : "an integer control"));
    }

    // Where in the list the switch and each band's control stand. Of several
    // elements of one name the one at the lowest index counts, index 0 being
    // the one a definition without index names; the list itself is in order
    // of creation, not of index.
    struct positions {
        std::optional<unsigned int> switch_at;
        std::array<std::optional<unsigned int>, kBands> band_at{};
        std::optional<unsigned int> preamp_at;
    };
    positions locate() const
    {
        positions found;
        auto better = [&](const std::optional<unsigned int> &held, unsigned int i) {
            return !held || snd_ctl_elem_list_get_index(list.get(), i) <
                                snd_ctl_elem_list_get_index(list.get(), *held);
        };
        for (unsigned int i = 0; i < used(); i++) {
            if (snd_ctl_elem_list_get_interface(list.get(), i) != SND_CTL_ELEM_IFACE_MIXER)
                continue;
            const std::string_view n = name(i);
            if (n == kEnabledName) {
                if (better(found.switch_at, i))
                    found.switch_at = i;
            } else if (n == kPreampElement) {
                if (better(found.preamp_at, i))
                    found.preamp_at = i;
            } else if (const int band = band_of_control_name(n);
                       band >= 0 && better(found.band_at[band], i)) {
                found.band_at[band] = i;
            }
        }
        return found;
    }

    // The dB scale of the preamp control at i (selected): its range and step
    // in dB, from the control's own TLV, as alsamixer shows it.
    struct db_scale {
        long min_value, max_value;
        double min_db, max_db, step_db;
    };
    db_scale preamp_scale(unsigned int i) const
    {
        check_type(i, SND_CTL_ELEM_TYPE_INTEGER);
        db_scale scale{snd_ctl_elem_info_get_min(info.get()), snd_ctl_elem_info_get_max(info.get()),
                       0, 0, 0};
        long min_cdb = 0, max_cdb = 0;
        if (scale.max_value <= scale.min_value ||
            snd_ctl_get_dB_range(ctl.get(), id.get(), &min_cdb, &max_cdb) < 0)
            throw tool_error("'" + std::string(name(i)) + "' on " + device +
                             " has no dB scale");
        scale.min_db = min_cdb / 100.0;
        scale.max_db = max_cdb / 100.0;
        scale.step_db = (scale.max_db - scale.min_db) /
                        static_cast<double>(scale.max_value - scale.min_value);
        return scale;
    }

    // The level of member 0 of the selected preamp control, in dB.
    double preamp_db(long value) const
    {
        long cdb = 0;
        if (const int err = snd_ctl_convert_to_dB(ctl.get(), id.get(), value, &cdb); err < 0)
            throw tool_error(alsa_failure("cannot read the dB scale of '" +
                                              std::string(kPreampName) + "' on " + device,
                                          err));
        return cdb / 100.0;
    }

    std::string how_to_make() const
    {
        const std::string n = std::to_string(card);
        return "they appear when a corvalune PCM with them is opened once, e.g. aplay -D "
               "'corvalune:SLAVE=\"hw:" + n + "\",CARD=" + n + "' any.wav";
    }
};

} // namespace

int parse_card(std::string_view text, const char *option)
{
    const std::string word(text);
    char *end = nullptr;
    const long number = std::strtol(word.c_str(), &end, 10);
    if (!word.empty() && !*end && number >= 0 && number <= 31)
        return static_cast<int>(number);
    // Not a number: the id of a card on this machine ("Loopback").
    int card = -1;
    if (!word.empty() && (word[0] < '0' || word[0] > '9') && word[0] != '-' && word[0] != '+') {
        snd_lib_error_set_handler(silent_alsa_errors);
        card = snd_card_get_index(word.c_str());
        snd_lib_error_set_handler(nullptr);
        // libasound asks the control devices; one closed to this user still
        // has its id in /proc, and the open that follows says what is wrong.
        for (int n = 0; card < 0 && n <= 31; n++) {
            std::ifstream id("/proc/asound/card" + std::to_string(n) + "/id");
            std::string line;
            if (std::getline(id, line) && line == word)
                card = n;
        }
    }
    if (card < 0)
        throw usage_error(std::string(option) + ": '" + word + "' is not a card number (0 to 31)");
    return card;
}

// Where the control device is there but closed to this user, what to do:
// libasound itself reports that as a card that is not there.
std::string permission_hint(int card)
{
    const std::string node = "/dev/snd/controlC" + std::to_string(card);
    if (access(node.c_str(), F_OK) != 0 || access(node.c_str(), R_OK | W_OK) == 0 ||
        errno != EACCES)
        return {};
    return "; permission denied on " + node +
           ": the sound card's devices are open to the 'audio' group (add yourself with "
           "'sudo adduser $USER audio', then log in again)";
}

card_settings read_card_settings(int card)
{
    card_controls controls(card);
    const auto [switch_at, band_at, preamp_at] = controls.locate();

    card_settings settings;
    auto read = [&](unsigned int i) {
        controls.select(i);
        if (const int err = snd_ctl_elem_read(controls.ctl.get(), controls.value.get()); err < 0)
            throw tool_error(alsa_failure("cannot read '" + std::string(controls.name(i)) +
                                              "' on " + controls.device,
                                          err));
    };
    if (switch_at) {
        read(*switch_at);
        controls.check_type(*switch_at, SND_CTL_ELEM_TYPE_BOOLEAN);
        settings.has_switch = true;
        settings.enabled = snd_ctl_elem_value_get_boolean(controls.value.get(), 0) != 0;
    }
    bool found = settings.has_switch;
    for (std::size_t b = 0; b < kBands; b++) {
        if (!band_at[b])
            continue;
        read(*band_at[b]);
        controls.check_type(*band_at[b], SND_CTL_ELEM_TYPE_INTEGER);
        settings.has_band[b] = true;
        // An element another program made may have any range; the plugin
        // takes its value to the nearest end of the band range, and so does
        // this, so that a file equals what the card plays.
        settings.gains[b] = std::clamp(
            static_cast<double>(snd_ctl_elem_value_get_integer(controls.value.get(), 0)),
            kGainMin, kGainMax);
        found = true;
    }
    if (!found)
        throw tool_error("card " + std::to_string(card) +
                         " has no Corvalune controls (they appear when a corvalune PCM on it "
                         "is opened once)");
    if (preamp_at) {
        read(*preamp_at);
        controls.preamp_scale(*preamp_at);
        settings.preamp_db =
            controls.preamp_db(snd_ctl_elem_value_get_integer(controls.value.get(), 0));
    }
    return settings;
}

namespace {

// Refuses, before anything is written, a card without the switch, or
// without a band control the gains (when given) need.
void check_controls_present(int card, const card_controls &controls,
                            const card_controls::positions &at, const band_gains *gains)
{
    std::vector<std::string> missing;
    bool any = at.switch_at.has_value();
    for (std::size_t b = 0; b < kBands; b++) {
        any = any || at.band_at[b].has_value();
        if (gains && !at.band_at[b])
            missing.push_back(band_control_name(b));
    }
    if (!at.switch_at)
        missing.insert(missing.begin(), std::string(kEnabledName));
    if (!any)
        throw tool_error("card " + std::to_string(card) +
                         " has no Corvalune controls, and --to-card creates none: " +
                         controls.how_to_make());
    if (!missing.empty()) {
        std::string names;
        for (const std::string &name : missing)
            names += (names.empty() ? "'" : ", '") + name + "'";
        throw tool_error("card " + std::to_string(card) + " lacks " + names +
                         "; nothing was written (" + controls.how_to_make() + ")");
    }
}

// One value for the element at position at of the list.
struct control_write {
    unsigned int at;
    long value;
};

// The level the preamp control at preamp_at is to take, if any: the given
// one, 0 dB for off, or the headroom the gains need. Records it in outcome
// and, when there is one, plans its write.
void plan_preamp_write(card_controls &controls, unsigned int preamp_at,
                       const preamp_request &preamp, bool enabled, const band_gains *gains,
                       preamp_outcome &outcome, std::vector<control_write> &writes)
{
    const std::string &device = controls.device;
    controls.select(preamp_at);
    const auto scale = controls.preamp_scale(preamp_at);
    if (const int err = snd_ctl_elem_read(controls.ctl.get(), controls.value.get()); err < 0)
        throw tool_error(alsa_failure("cannot read '" + std::string(kPreampName) + "' on " +
                                          device,
                                      err));
    long value = snd_ctl_elem_value_get_integer(controls.value.get(), 0);
    std::optional<double> wanted;
    if (preamp.mode == preamp_request::given) {
        if (preamp.db < scale.min_db - 1e-9 || preamp.db > scale.max_db + 1e-9)
            throw tool_error("'" + std::string(kPreampName) + "' on " + device +
                             " reaches from " + g_text(scale.min_db) + " to " +
                             g_text(scale.max_db) + " dB, not " +
                             g_text(preamp.db) + "; nothing was written");
        wanted = preamp.db;
    } else if (preamp.mode == preamp_request::automatic && !enabled) {
        // Off passes the source at its own level, for a level-matched comparison.
        wanted = std::clamp(0.0, scale.min_db, scale.max_db);
    } else if (preamp.mode == preamp_request::automatic && gains) {
        outcome.needed_db = preamp_needed(*gains, scale.step_db);
        wanted = std::max(outcome.needed_db, scale.min_db);
    }
    if (wanted) {
        // Rounded down onto the control's steps: never less headroom than asked.
        const long cdb = std::lround(std::floor(*wanted * 100 + 1e-6));
        if (const int err = snd_ctl_convert_from_dB(controls.ctl.get(), controls.id.get(),
                                                    cdb, &value, -1);
            err < 0)
            throw tool_error(alsa_failure("cannot convert to the dB scale of '" +
                                              std::string(kPreampName) + "' on " + device,
                                          err));
        value = std::clamp(value, scale.min_value, scale.max_value);
        // The preamp goes first, so that raised bands never meet a full level.
        writes.push_back({preamp_at, value});
        outcome.written = true;
    }
    outcome.db = controls.preamp_db(value);
}

// Plans the write of each band's gain, refusing one its control cannot take.
void plan_band_writes(card_controls &controls,
                      const std::array<std::optional<unsigned int>, kBands> &band_at,
                      const band_gains &gains, std::vector<control_write> &writes)
{
    for (std::size_t b = 0; b < kBands; b++) {
        controls.select(*band_at[b]);
        controls.check_type(*band_at[b], SND_CTL_ELEM_TYPE_INTEGER);
        const double gain = gains[b];
        const long min = snd_ctl_elem_info_get_min(controls.info.get());
        const long max = snd_ctl_elem_info_get_max(controls.info.get());
        if (gain != std::floor(gain) || gain < static_cast<double>(min) ||
            gain > static_cast<double>(max))
            throw tool_error("'" + band_control_name(b) + "' on " + controls.device +
                             " takes whole dB from " + std::to_string(min) + " to " +
                             std::to_string(max) + ", not " + g_text(gain) +
                             "; nothing was written");
        writes.push_back({*band_at[b], static_cast<long>(gain)});
    }
}

// Writes the planned values in order, into every member of each element;
// a refusal midway names the controls written before it.
void perform_writes(card_controls &controls, const std::vector<control_write> &writes,
                    unsigned int switch_at)
{
    std::string written; // the controls written so far, for a refusal midway
    for (const control_write &w : writes) {
        controls.select(w.at);
        const bool is_switch = w.at == switch_at;
        const unsigned int members = snd_ctl_elem_info_get_count(controls.info.get());
        for (unsigned int m = 0; m < members; m++) {
            if (is_switch)
                snd_ctl_elem_value_set_boolean(controls.value.get(), m, w.value);
            else
                snd_ctl_elem_value_set_integer(controls.value.get(), m, w.value);
        }
        if (const int err = snd_ctl_elem_write(controls.ctl.get(), controls.value.get()); err < 0)
            throw tool_error(alsa_failure("cannot write '" + std::string(controls.name(w.at)) +
                                              "' on " + controls.device,
                                          err) +
                             (written.empty() ? "; nothing was written"
                                              : "; written before it: " + written));
        written += (written.empty() ? "'" : ", '") + std::string(controls.name(w.at)) + "'";
    }
}

} // namespace

preamp_outcome write_card_settings(int card, const band_gains *gains, bool enabled,
                                   const preamp_request &preamp)
{
    card_controls controls(card);
    const card_controls::positions at = controls.locate();
    check_controls_present(card, controls, at, gains);

    // Every value is checked against its element before the first write.
    std::vector<control_write> writes;
    preamp_outcome outcome;
    outcome.present = at.preamp_at.has_value();
    // Without the control, what the ready PCM's preamp would need.
    if (preamp.mode == preamp_request::automatic && gains && !at.preamp_at)
        outcome.needed_db = preamp_needed(*gains, kPreampStepDb);
    if (preamp.mode == preamp_request::given && !at.preamp_at)
        throw tool_error("card " + std::to_string(card) + " has no '" + std::string(kPreampName) +
                         "' control (the ready PCM corvalune makes it); nothing was written");
    if (at.preamp_at)
        plan_preamp_write(controls, *at.preamp_at, preamp, enabled, gains, outcome, writes);
    if (gains)
        plan_band_writes(controls, at.band_at, *gains, writes);
    controls.select(*at.switch_at);
    controls.check_type(*at.switch_at, SND_CTL_ELEM_TYPE_BOOLEAN);
    // The switch goes last, so that the equalizer comes on with the new gains.
    writes.push_back({*at.switch_at, enabled ? 1L : 0L});

    perform_writes(controls, writes, *at.switch_at);
    return outcome;
}

} // namespace corvalune::tool
