// The assertions of this unit are part of its contract: they stay active in
// release builds too.
#undef NDEBUG
#include "pcm_corvalune.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <syslog.h>

namespace {

constexpr const char *kLongName = "Tarnel Corvalune";
constexpr unsigned kBands = PLUGIN_CONTROL_N_BANDS;

// Address of a channel's sample at a frame offset. The bit offset is worked
// out in the width of snd_pcm_uframes_t so large buffers do not wrap.
inline unsigned char *area_address(const snd_pcm_channel_area_t &area, snd_pcm_uframes_t offset)
{
    const snd_pcm_uframes_t bits = area.first + offset * static_cast<snd_pcm_uframes_t>(area.step);
    return static_cast<unsigned char *>(area.addr) + (bits >> 3);
}

// True when every channel's area is the plain interleaved layout: one base,
// channel c at c samples into the frame, frames one after another.
bool areas_interleaved(const snd_pcm_channel_area_t *areas, unsigned channels, unsigned width)
{
    for (unsigned c = 0; c < channels; c++) {
        if (areas[c].addr != areas[0].addr || areas[c].first != areas[0].first + c * width ||
            areas[c].step != channels * width)
            return false;
    }
    return true;
}

bool areas_identical(const snd_pcm_channel_area_t *a, snd_pcm_uframes_t a_offset,
                     const snd_pcm_channel_area_t *b, snd_pcm_uframes_t b_offset,
                     unsigned channels)
{
    for (unsigned c = 0; c < channels; c++) {
        if (area_address(a[c], a_offset) != area_address(b[c], b_offset) || a[c].step != b[c].step)
            return false;
    }
    return true;
}

// Channels in separate areas: gather a run of frames into an interleaved
// scratch block on the stack, equalize it in place, scatter it out. Block
// splits do not change the engine's output, so this gives the samples the
// interleaved path would.
template <typename Sample>
void process_by_channel(eq_state *eq, const snd_pcm_channel_area_t *dst_areas,
                        snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                        snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames, unsigned channels)
{
    constexpr size_t kScratchBytes = 16384;
    alignas(64) Sample scratch[kScratchBytes / sizeof(Sample)];
    const snd_pcm_uframes_t chunk_frames =
        channels <= kScratchBytes / sizeof(Sample) ? kScratchBytes / sizeof(Sample) / channels : 1;

    for (snd_pcm_uframes_t done = 0; done < frames;) {
        const snd_pcm_uframes_t n = std::min(chunk_frames, frames - done);
        // More channels than the scratch holds in one frame: nothing sensible
        // fits on the stack, so such a stream is copied through.
        if (channels > kScratchBytes / sizeof(Sample)) {
            snd_pcm_areas_copy(dst_areas, dst_offset, src_areas, src_offset, channels, frames,
                               sizeof(Sample) == 2 ? SND_PCM_FORMAT_S16 : SND_PCM_FORMAT_S32);
            return;
        }
        for (unsigned c = 0; c < channels; c++) {
            const snd_pcm_channel_area_t &area = src_areas[c];
            for (snd_pcm_uframes_t f = 0; f < n; f++)
                std::memcpy(&scratch[f * channels + c], area_address(area, src_offset + done + f),
                            sizeof(Sample));
        }
        eq_process(eq, scratch, scratch, n);
        for (unsigned c = 0; c < channels; c++) {
            const snd_pcm_channel_area_t &area = dst_areas[c];
            for (snd_pcm_uframes_t f = 0; f < n; f++)
                std::memcpy(area_address(area, dst_offset + done + f), &scratch[f * channels + c],
                            sizeof(Sample));
        }
        done += n;
    }
}

bool rate_supported(unsigned rate)
{
    for (unsigned supported : {48000u, 44100u, 32000u, 16000u, 8000u})
        if (rate == supported)
            return true;
    return false;
}

// The format a settings record was built for: only S16_LE and S32_LE get one.
snd_pcm_format_t settings_format(const pcm_settings *settings)
{
    return settings->bit_rate == 32 ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE;
}

// Back to the state of a PCM that was never initialised.
void release_stream_state(private_data *data)
{
    if (data->eq) {
        eq_free_eq_state(data->eq);
        data->eq = NULL;
    }
    plugin_utils_free_pcm_settings(data->pcm_settings);
    data->pcm_settings = NULL;
    snd_pcm_sw_params_free(data->sw_params);
    data->sw_params = NULL;
}

void teardown(snd_pcm_extplug_t *external_plugin_handler)
{
    pcm_corvalune_free_private_data(
        static_cast<private_data *>(external_plugin_handler->private_data));
    free(external_plugin_handler);
}

} // namespace

extern "C" {

const snd_pcm_extplug_callback_t pcm_corvalune_callback = {
    .transfer = pcm_corvalune_transfer,
    .close = pcm_corvalune_close,
    .hw_params = NULL,
    .hw_free = NULL,
    .dump = NULL,
    .init = pcm_corvalune_init,
    .query_chmaps = NULL,
    .get_chmap = NULL,
    .set_chmap = NULL,
};

private_data *pcm_corvalune_new_private_data(void)
{
    private_data *private_data = static_cast<struct private_data *>(calloc(1, sizeof(*private_data)));
    assert(private_data != NULL);
    private_data->user_controls = plugin_control_new_user_control_list();
    return private_data;
}

void pcm_corvalune_free_private_data(private_data *private_data)
{
    if (!private_data)
        return;
    if (private_data->eq)
        eq_free_eq_state(private_data->eq);
    plugin_control_free_user_control_list(private_data->user_controls);
    plugin_utils_free_pcm_settings(private_data->pcm_settings);
    snd_pcm_sw_params_free(private_data->sw_params);
    free(private_data);
}

int pcm_corvalune_init(snd_pcm_extplug_t *external_plugin_handler)
{
    snd_pcm_extplug_t *ext = external_plugin_handler;
    private_data *data = static_cast<private_data *>(ext->private_data);

    if (data->pcm_settings) {
        const pcm_settings *settings = data->pcm_settings;
        if (settings_format(settings) == ext->format && settings->rate == ext->rate &&
            settings->channels == ext->channels) {
            syslog(LOG_DEBUG, "Already initialized alsa plugin %s", ext->name);
            return 0;
        }
        // New hardware parameters without a close: the state built for the
        // old stream does not fit the new buffers.
        release_stream_state(data);
    }

    syslog(LOG_DEBUG, "Initialize alsa plugin %s, stream = %s, format = %s, rate = %u, channels = %u",
           ext->name, snd_pcm_stream_name(ext->stream), snd_pcm_format_name(ext->format),
           ext->rate, ext->channels);

    if (ext->format != SND_PCM_FORMAT_S16_LE && ext->format != SND_PCM_FORMAT_S32_LE) {
        syslog(LOG_ERR, "Unsupported format %s. Supported formats are %s and %s",
               snd_pcm_format_name(ext->format), snd_pcm_format_name(SND_PCM_FORMAT_S32_LE),
               snd_pcm_format_name(SND_PCM_FORMAT_S16_LE));
        return -EINVAL;
    }
    if (!rate_supported(ext->rate)) {
        syslog(LOG_ERR,
               "Unsupported sample rate %d Hz. Supported sample rates are 48 kHz,      44.1 kHz, "
               "32 kHz, 16 kHz and 8 kHz",
               static_cast<int>(ext->rate));
        return -EINVAL;
    }

    const int width = snd_pcm_format_width(ext->format);
    double band_frequencies[kBands];
    plugin_control_get_center_frequencies(band_frequencies);

    data->eq = eq_new_eq_state(ext->format, ext->channels, ext->rate, band_frequencies, kBands);
    data->pcm_settings = plugin_utils_new_pcm_settings(
        ext->rate, static_cast<uint16_t>(width), static_cast<uint16_t>(ext->channels));

    int err = snd_pcm_sw_params_malloc(&data->sw_params);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to allocate pcm software parameters: %s", snd_strerror(err));
        return err;
    }
    err = snd_pcm_sw_params_current(ext->pcm, data->sw_params);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to get current software parameters: %s", snd_strerror(err));
        return err;
    }
    err = snd_pcm_sw_params_set_tstamp_mode(ext->pcm, data->sw_params, SND_PCM_TSTAMP_ENABLE);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to set time tstamp mode of pcm: %s", snd_strerror(err));
        return err;
    }
    err = snd_pcm_sw_params_set_tstamp_type(ext->pcm, data->sw_params,
                                            SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to set time tstamp type of pcm: %s", snd_strerror(err));
        return err;
    }
    err = snd_pcm_sw_params(ext->pcm, data->sw_params);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to set software parameters: %s", snd_strerror(err));
        return err;
    }
    return 0;
}

snd_pcm_sframes_t pcm_corvalune_transfer(snd_pcm_extplug_t *external_plugin_handler,
                                         const snd_pcm_channel_area_t *dst_areas,
                                         snd_pcm_uframes_t dst_offset,
                                         const snd_pcm_channel_area_t *src_areas,
                                         snd_pcm_uframes_t src_offset, snd_pcm_uframes_t size)
{
    snd_pcm_extplug_t *ext = external_plugin_handler;
    private_data *data = static_cast<private_data *>(ext->private_data);

    unsigned char enabled = 0;
    int32_t gains[kBands] = {};
    const int err = plugin_control_read_user_control_values(&enabled, gains, data->user_controls);
    if (err < 0)
        return err;

    const unsigned channels = ext->channels;
    const unsigned sample_bytes = data->pcm_settings->bit_rate == 32 ? 4 : 2;
    const unsigned width = sample_bytes * 8;

    if (areas_interleaved(src_areas, channels, width) &&
        areas_interleaved(dst_areas, channels, width)) {
        const unsigned char *src = area_address(src_areas[0], src_offset);
        unsigned char *dst = area_address(dst_areas[0], dst_offset);
        if (enabled) {
            eq_set_band_gains_int(data->eq, gains);
            eq_process(data->eq, src, dst, size);
        } else if (src != dst) {
            std::memmove(dst, src, size * channels * sample_bytes);
        }
        return static_cast<snd_pcm_sframes_t>(size);
    }

    if (enabled) {
        eq_set_band_gains_int(data->eq, gains);
        if (sample_bytes == 4)
            process_by_channel<int32_t>(data->eq, dst_areas, dst_offset, src_areas, src_offset,
                                        size, channels);
        else
            process_by_channel<int16_t>(data->eq, dst_areas, dst_offset, src_areas, src_offset,
                                        size, channels);
    } else if (!areas_identical(dst_areas, dst_offset, src_areas, src_offset, channels)) {
        snd_pcm_areas_copy(dst_areas, dst_offset, src_areas, src_offset, channels, size,
                           ext->format);
    }
    return static_cast<snd_pcm_sframes_t>(size);
}

int pcm_corvalune_close(snd_pcm_extplug_t *external_plugin_handler)
{
    if (!external_plugin_handler)
        return 0;
    teardown(external_plugin_handler);
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(corvalune)
{
    snd_config_list configs = plugin_control_new_config_list();
    snd_config_t *slave = NULL;

    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t *node = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        const std::string_view key = id;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        if (key == "slave") {
            slave = node;
            continue;
        }
        if (key == "controls") {
            // libasound's child iterator aborts on anything but a compound.
            if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
                syslog(LOG_ERR, "Invalid field %s: expected a compound of control definitions",
                       id);
                plugin_control_free_config_list(configs);
                return -EINVAL;
            }
            snd_config_iterator_t j, next_control;
            snd_config_for_each(j, next_control, node)
            {
                configs = plugin_control_add_config(configs, snd_config_iterator_entry(j));
            }
            continue;
        }
        syslog(LOG_ERR, "Unknown field %s", id);
        plugin_control_free_config_list(configs);
        return -EINVAL;
    }

    if (!slave) {
        syslog(LOG_ERR, "No slave defined for %s", kLongName);
        plugin_control_free_config_list(configs);
        return -EINVAL;
    }

    snd_pcm_extplug_t *external_plugin_handler =
        static_cast<snd_pcm_extplug_t *>(calloc(1, sizeof(snd_pcm_extplug_t)));
    assert(external_plugin_handler != NULL);
    private_data *data = pcm_corvalune_new_private_data();

    external_plugin_handler->version = SND_PCM_EXTPLUG_VERSION;
    external_plugin_handler->name = kLongName;
    external_plugin_handler->callback = &pcm_corvalune_callback;
    external_plugin_handler->private_data = data;

    int err = snd_pcm_extplug_create(external_plugin_handler, name, root, slave, stream, mode);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to create external alsa plugin %s: %s", name, snd_strerror(err));
        plugin_control_free_config_list(configs);
        teardown(external_plugin_handler);
        return err;
    }

    *pcmp = external_plugin_handler->pcm;

    err = plugin_control_load_user_controls(configs, external_plugin_handler->pcm,
                                            &data->user_controls);
    plugin_control_free_config_list(configs);
    if (err < 0) {
        // Closing the new PCM runs the close callback, which releases the
        // record and the handler; the slave goes with it.
        snd_pcm_extplug_delete(external_plugin_handler);
        *pcmp = NULL;
        return err;
    }
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(corvalune);

} // extern "C"
