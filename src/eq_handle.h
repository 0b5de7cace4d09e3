// The engine state as a C++ handle, for the engine's C++ callers (the
// plugin's init, the tools, the tests): std::unique_ptr with
// eq_free_eq_state as its deleter, and the state the plugin makes for a
// stream.
#ifndef CORVALUNE_EQ_HANDLE_H
#define CORVALUNE_EQ_HANDLE_H

#include <memory>

#include "eq.h"
#include "plugin_control.h"

namespace corvalune {

struct eq_state_deleter {
    void operator()(eq_state *eq) const
    {
        if (eq)
            eq_free_eq_state(eq);
    }
};
using eq_state_ptr = std::unique_ptr<eq_state, eq_state_deleter>;

// A state laid out as the plugin lays it out for a stream of this format,
// channel count and rate: the band centres of the band labels, one band
// each. Empty for a format the engine does not take.
inline eq_state_ptr new_plugin_eq_state(snd_pcm_format_t format, uint32_t channels,
                                        uint32_t rate)
{
    double centres[PLUGIN_CONTROL_N_BANDS];
    plugin_control_get_center_frequencies(centres);
    return eq_state_ptr(eq_new_eq_state(format, channels, rate, centres, PLUGIN_CONTROL_N_BANDS));
}

} // namespace corvalune

#endif
