/* The plugin front end: the entry libasound calls for a PCM of type
 * corvalune, its callbacks, and the per-PCM private record. */
#ifndef CORVALUNE_PCM_CORVALUNE_H
#define CORVALUNE_PCM_CORVALUNE_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include "eq.h"
#include "plugin_control.h"
#include "plugin_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the transfer keeps of the running stream for rewinds and forwards:
 * the frames it was handed and the filter memory at recent positions.
 * Built by init with the equalizer and the settings. */
struct stream_life;

/* What the transfer reads of the kernel's record of the slave's hardware
 * pointer, which tells at a prepare where the run before stopped. */
struct kernel_track;

/* Everything the callbacks of one opened PCM share; owns all it points to. */
typedef struct private_data {
    user_control_list user_controls;
    pcm_settings *pcm_settings;     /* NULL until the stream is initialised */
    snd_pcm_sw_params_t *sw_params;
    eq_state *eq;
    struct stream_life *stream;
    struct kernel_track *kernel; /* made with the bookkeeping */
} private_data;

/* The entry and its version marker, as libasound looks them up. */
CORVALUNE_EXPORT int _snd_pcm_corvalune_open(snd_pcm_t **pcmp, const char *name,
                                             snd_config_t *root, snd_config_t *conf,
                                             snd_pcm_stream_t stream, int mode);
CORVALUNE_EXPORT extern char __snd_pcm_corvalune_open_dlsym_pcm_001;

/* Internal to the unit; declared here for its tests. */
extern const snd_pcm_extplug_callback_t pcm_corvalune_callback;

/* A new record with an empty control list, or NULL when memory is short. */
private_data *pcm_corvalune_new_private_data(void);
/* The transfer's buffers for a stream with this ring, built by init. */
struct stream_life *pcm_corvalune_new_stream_life(snd_pcm_format_t format, unsigned channels,
                                                  snd_pcm_uframes_t buffer_frames,
                                                  const eq_state *eq);
void pcm_corvalune_free_private_data(private_data *private_data);

int pcm_corvalune_init(snd_pcm_extplug_t *external_plugin_handler);
snd_pcm_sframes_t pcm_corvalune_transfer(snd_pcm_extplug_t *external_plugin_handler,
                                         const snd_pcm_channel_area_t *dst_areas,
                                         snd_pcm_uframes_t dst_offset,
                                         const snd_pcm_channel_area_t *src_areas,
                                         snd_pcm_uframes_t src_offset,
                                         snd_pcm_uframes_t size);
int pcm_corvalune_close(snd_pcm_extplug_t *external_plugin_handler);

#ifdef __cplusplus
}
#endif

#endif
