// Opens PCMs of type corvalune from real ALSA configuration text, with the
// module of this build as the plugin behind the type.
#ifndef CORVALUNE_TESTS_SUPPORT_PCM_CONFIG_H
#define CORVALUNE_TESTS_SUPPORT_PCM_CONFIG_H

#include <memory>
#include <string>

#include <alsa/asoundlib.h>

#include "support/alsa_config.h"
#include "support/handles.h"

namespace corvalune_test {

// The pcm_type block that points libasound at the module of this build.
std::string module_type_block();

// A PCM opened from the definition body of "pcm.under_test" (what goes
// between the braces after "type corvalune"), plus any extra top-level text.
struct opened_pcm {
    int err = 0;
    ConfigPtr config;
    PcmPtr pcm;
};
opened_pcm open_corvalune(const std::string &body,
                          snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK,
                          const std::string &extra = "");

// Sets interleaved (or non-interleaved) hardware parameters, which prepares
// the PCM and so runs the plugin's init: a period of about `period` frames,
// a buffer of about `periods` periods. Returns the first failing code.
int set_hw_params(snd_pcm_t *pcm, snd_pcm_format_t format, unsigned rate, unsigned channels,
                  snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED,
                  snd_pcm_uframes_t period = 256, snd_pcm_uframes_t periods = 4);

// Sets the software parameters' start threshold on a PCM whose hardware
// parameters are set: a playback stream starts once `start` frames are
// queued. Returns the first failing code.
int set_start_threshold(snd_pcm_t *pcm, snd_pcm_uframes_t start);

} // namespace corvalune_test

#endif
