/* The preamp element: the volume element that a softvol in front of the
 * plugin adopts, made ready by the plugin before softvol would make it.
 *
 * softvol opens its slave (this plugin) first and only then looks for its
 * element: when one of the same type, member count, range and dB scale is
 * on the card already, it adopts it as it is; else it adds its own, locked
 * to the client that opened the PCM, so that no mixer could write it while
 * that client plays.  Made here, the element is unlocked for every mixer.
 * Usable from C and C++. */
#ifndef CORVALUNE_PLUGIN_PREAMP_H
#define CORVALUNE_PLUGIN_PREAMP_H

#include <alsa/asoundlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The "preamp" key of the PCM definition, written as softvol's own keys:
 *   preamp {
 *       control { name "Corvalune Preamp Playback Volume" card 0 count 1 }
 *       min_dB -24.0   max_dB 0.0   resolution 49
 *   }
 * (min_dB -51.0, max_dB 0.0, resolution 256 and count 2 by default, as
 * softvol's).  Makes the element on the control's card, or the card of pcm,
 * when it is not there: an integer of `count` members from 0 to
 * resolution - 1, the dB scale softvol gives it, every member at 0 dB (the
 * highest step when max_dB is not above 0), unlocked.  An element there
 * already is left as it is.  Returns 0; -EINVAL for a definition softvol
 * would refuse (logged); a failure to make the element is logged as a
 * warning and 0 returned, softvol then making its own. */
int plugin_preamp_make(snd_config_t *definition, snd_pcm_t *pcm);

#ifdef __cplusplus
}
#endif

#endif
