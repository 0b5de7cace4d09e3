// The eleven controls the plugin makes, as a client of the card names them.
#ifndef CORVALUNE_TESTS_SUPPORT_PLUGIN_ELEMENTS_H
#define CORVALUNE_TESTS_SUPPORT_PLUGIN_ELEMENTS_H

#include "support/band_names.h"
#include "support/card.h"

namespace corvalune_test {

inline const Element kEnabled{kEnabledName};

// The ready PCM's preamp: the softvol in front of the equalizer makes it.
// amixer and alsamixer show it as "Corvalune Preamp", in dB.
inline const Element kPreamp{"Corvalune Preamp Playback Volume"};

// Band band's gain control, at element index `index`.
inline Element band_element(int band, unsigned index = 0)
{
    return {band_control_name(static_cast<unsigned>(band)), index};
}

// The switch at element index `index`.
inline Element enabled_element(unsigned index)
{
    return {kEnabledName, index};
}

// Adds the eleven at `index` as the plugin makes them: `members` members
// each, the bands over the band range, all at 0 (the switch off), unlocked
// for every client. 0, or the first failing code.
inline int add_plugin_elements(ControlClient &client, unsigned members, unsigned index = 0)
{
    int err = client.add_boolean(enabled_element(index), members);
    for (size_t b = 0; b < kBands && err >= 0; b++)
        err = client.add_integer(band_element(static_cast<int>(b), index), members, kGainMin,
                                 kGainMax, kGainStep);
    return err < 0 ? err : 0;
}

// Removes the eleven at `index`: those that exist, or, when all must,
// every one, failing for one that is missing. 0, or the first failing code.
inline int remove_plugin_elements(ControlClient &client, unsigned index = 0,
                                  bool all_must_exist = false)
{
    int err = 0;
    auto remove = [&](const Element &e) {
        const int e_err = all_must_exist ? client.remove(e) : client.remove_if_present(e);
        if (err >= 0 && e_err < 0)
            err = e_err;
    };
    remove(enabled_element(index));
    for (size_t b = 0; b < kBands; b++)
        remove(band_element(static_cast<int>(b), index));
    return err < 0 ? err : 0;
}

} // namespace corvalune_test

#endif
