// The engine state the plugin makes for a stream, as a C++ handle: the band
// centres of the band labels, one band each. The tools and tests that replay
// the plugin's equalizer make theirs the same way.
#ifndef CORVALUNE_PLUGIN_EQ_STATE_H
#define CORVALUNE_PLUGIN_EQ_STATE_H

#include "eq_handle.h"
#include "plugin_control.h"

namespace corvalune {

// A state laid out as the plugin lays it out for a stream of this format,
// channel count and rate. Empty for a format the engine does not take.
inline eq_state_ptr new_plugin_eq_state(snd_pcm_format_t format, uint32_t channels,
                                        uint32_t rate)
{
    double centres[PLUGIN_CONTROL_N_BANDS];
    plugin_control_get_center_frequencies(centres);
    return eq_state_ptr(eq_new_eq_state(format, channels, rate, centres, PLUGIN_CONTROL_N_BANDS));
}

} // namespace corvalune

#endif
