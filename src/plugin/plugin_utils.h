/* Stream settings record: the figures of the running stream that the
 * front end keeps for its callbacks.  Usable from C and C++. */
#ifndef CORVALUNE_PLUGIN_UTILS_H
#define CORVALUNE_PLUGIN_UTILS_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pcm_settings {
    uint32_t rate;             /* Hz */
    uint16_t bit_rate;         /* bits per sample, as snd_pcm_format_width gives it */
    uint32_t max_sample_value; /* largest positive signed sample of bit_rate bits */
    uint16_t channels;         /* channels per frame */
} pcm_settings;

/* A new zeroed record holding the three figures and the largest sample value
 * for bit_rate (1 to 32 bits), or NULL when memory is short. */
CORVALUNE_EXPORT pcm_settings *plugin_utils_new_pcm_settings(uint32_t rate, uint16_t bit_rate,
                                                             uint16_t channels);
/* Frees a record; NULL is allowed. */
CORVALUNE_EXPORT void plugin_utils_free_pcm_settings(pcm_settings *settings);

#ifdef __cplusplus
}
#endif

#endif
