// The assertions of this unit are part of its contract: they stay active in
// release builds too.
#undef NDEBUG
#include "pcm_corvalune.h"

#include "plugin_eq_state.h"
#include "plugin_preamp.h"
#include "stream_life.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <syslog.h>
#include <time.h>

namespace {

constexpr const char *kLongName = PLUGIN_CONTROL_LONG_NAME;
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

// Copies interleaved frames to channel areas, or gathers areas into
// interleaved frames, one sample at a time.
void scatter(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
             const unsigned char *frames, snd_pcm_uframes_t n, unsigned channels,
             size_t sample_bytes)
{
    for (unsigned c = 0; c < channels; c++)
        for (snd_pcm_uframes_t f = 0; f < n; f++)
            std::memcpy(area_address(areas[c], offset + f),
                        frames + (f * channels + c) * sample_bytes, sample_bytes);
}

void gather(unsigned char *frames, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
            snd_pcm_uframes_t n, unsigned channels, size_t sample_bytes)
{
    for (unsigned c = 0; c < channels; c++)
        for (snd_pcm_uframes_t f = 0; f < n; f++)
            std::memcpy(frames + (f * channels + c) * sample_bytes,
                        area_address(areas[c], offset + f), sample_bytes);
}

// Bytes per sample in the transfer, from the stream's settings.
size_t sample_bytes(const pcm_settings *settings) { return settings->bit_rate == 32 ? 4 : 2; }

double seconds_of(const timespec &t)
{
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// What the plugin's own PCM tells of its pointers, from the positions
// libasound last synchronised. libasound holds this PCM's lock around the
// transfer, and the lock is recursive. A rewind or a forward moves the
// plugin's and the slave's pointers without a word to the filter; the
// bookkeeping reads it from these.
corvalune::stream_pointers read_pointers(snd_pcm_extplug_t *ext, const stream_life *life,
                                         snd_pcm_uframes_t offset)
{
    corvalune::stream_pointers pointers;
    pointers.offset = offset;
    // A handler without a PCM is the benchmarks driving the callback.
    if (!ext->pcm)
        return pointers;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    pointers.seconds = seconds_of(now);
    pointers.running = snd_pcm_state(ext->pcm) == SND_PCM_STATE_RUNNING;
    pointers.rate = ext->rate;
    // When a running playback last started or resumed, on the monotonic
    // clock that init chose for timestamps. Not for capture: there the
    // status may run the transfer itself (mmap access).
    if (pointers.running && ext->stream == SND_PCM_STREAM_PLAYBACK) {
        snd_pcm_status_t *status;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(ext->pcm, status) >= 0) {
            snd_htimestamp_t trigger{};
            snd_pcm_status_get_trigger_htstamp(status, &trigger);
            pointers.started = seconds_of(trigger);
        }
    }
    const snd_pcm_sframes_t avail = snd_pcm_forwardable(ext->pcm);
    if (avail < 0)
        return pointers;
    pointers.hardware_known = true;
    pointers.lead = ext->stream == SND_PCM_STREAM_PLAYBACK
                        ? avail - static_cast<int64_t>(corvalune::stream_life_ring(life))
                        : avail;
    return pointers;
}

bool rate_supported(unsigned rate)
{
    for (unsigned supported : plugin_rates)
        if (rate == supported)
            return true;
    return false;
}

bool format_supported(snd_pcm_format_t format)
{
    return format == SND_PCM_FORMAT_S16_LE || format == SND_PCM_FORMAT_S32_LE;
}

// Whether the record was built for this stream: its settings hold the
// stream's rate, width and channel count, and of the accepted formats each
// has a width of its own.
bool built_for(const pcm_settings *settings, const snd_pcm_extplug_t *ext)
{
    return format_supported(ext->format) &&
           settings->bit_rate == static_cast<unsigned>(snd_pcm_format_width(ext->format)) &&
           settings->rate == ext->rate && settings->channels == ext->channels;
}

// Timestamps on for the plugin's own PCM, starting from the software
// parameters the application set. The parameter object is made once and
// kept in the record until close.
int install_sw_params(snd_pcm_extplug_t *ext, private_data *data)
{
    int err = 0;
    if (!data->sw_params) {
        err = snd_pcm_sw_params_malloc(&data->sw_params);
        if (err < 0) {
            syslog(LOG_ERR, "Unable to allocate pcm software parameters: %s", snd_strerror(err));
            return err;
        }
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

stream_life *pcm_corvalune_new_stream_life(snd_pcm_format_t format, unsigned channels,
                                           snd_pcm_uframes_t buffer_frames, const eq_state *eq)
{
    const size_t frame_bytes =
        static_cast<size_t>(channels) * static_cast<size_t>(snd_pcm_format_physical_width(format)) / 8;
    return corvalune::new_stream_life(buffer_frames, frame_bytes, eq);
}

// The one release of the record and all it owns, in the order the record's
// owners depend on: the equalizer, the controls, the settings, the software
// parameters, the transfer's bookkeeping, the record.
void pcm_corvalune_free_private_data(private_data *private_data)
{
    if (!private_data)
        return;
    if (private_data->eq)
        eq_free_eq_state(private_data->eq);
    plugin_control_free_user_control_list(private_data->user_controls);
    plugin_utils_free_pcm_settings(private_data->pcm_settings);
    snd_pcm_sw_params_free(private_data->sw_params);
    corvalune::free_stream_life(private_data->stream);
    free(private_data);
}

int pcm_corvalune_init(snd_pcm_extplug_t *external_plugin_handler)
{
    snd_pcm_extplug_t *ext = external_plugin_handler;
    private_data *data = static_cast<private_data *>(ext->private_data);

    // Every buffer of the transfer is sized from the stream's ring: one
    // transfer never moves more than the whole ring.
    snd_pcm_uframes_t buffer_frames = 0, period_frames = 0;
    int err = snd_pcm_get_params(ext->pcm, &buffer_frames, &period_frames);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to get buffer size of pcm: %s", snd_strerror(err));
        return err;
    }

    // The record counts as initialised while it holds its settings; the
    // equalizer and the bookkeeping are made and replaced with them.
    if (data->pcm_settings && built_for(data->pcm_settings, ext)) {
        syslog(LOG_DEBUG, "Already initialized alsa plugin %s", ext->name);
        // Gains and filter memory carry over; positions start afresh.
        if (corvalune::stream_life_ring(data->stream) != buffer_frames) {
            corvalune::free_stream_life(data->stream);
            data->stream = pcm_corvalune_new_stream_life(ext->format, ext->channels,
                                                         buffer_frames, data->eq);
        }
        corvalune::stream_life_restart(data->stream);
        // New hardware parameters brought libasound's default software
        // parameters, timestamps off: they go on again at every prepare. A
        // failure is logged and the prepare goes on with the parameters as
        // they are.
        install_sw_params(ext, data);
        return 0;
    }

    syslog(LOG_DEBUG, "Initialize alsa plugin %s, stream = %s, format = %s, rate = %u, channels = %u",
           ext->name, snd_pcm_stream_name(ext->stream), snd_pcm_format_name(ext->format),
           ext->rate, ext->channels);

    if (!format_supported(ext->format)) {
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

    // New hardware parameters without a close replace what was built for
    // the old stream, which does not fit the new buffers.
    const int width = snd_pcm_format_width(ext->format);
    if (data->eq)
        eq_free_eq_state(data->eq);
    data->eq = corvalune::new_plugin_eq_state(ext->format, ext->channels, ext->rate).release();
    plugin_utils_free_pcm_settings(data->pcm_settings);
    data->pcm_settings = plugin_utils_new_pcm_settings(
        ext->rate, static_cast<uint16_t>(width), static_cast<uint16_t>(ext->channels));
    corvalune::free_stream_life(data->stream);
    data->stream =
        pcm_corvalune_new_stream_life(ext->format, ext->channels, buffer_frames, data->eq);
    return install_sw_params(ext, data);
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

    stream_life *life = data->stream;
    const unsigned channels = ext->channels;
    const size_t bytes = sample_bytes(data->pcm_settings);
    const size_t frame_bytes = bytes * channels;
    const unsigned width = static_cast<unsigned>(bytes * 8);
    // The slave's side of the transfer holds the stream's ring offset.
    const snd_pcm_uframes_t offset =
        ext->stream == SND_PCM_STREAM_PLAYBACK ? dst_offset : src_offset;
    assert(size <= corvalune::stream_life_ring(life));

    corvalune::stream_life_place(life, data->eq, read_pointers(ext, life, offset));

    const unsigned char *input = area_address(src_areas[0], src_offset);
    if (!areas_interleaved(src_areas, channels, width)) {
        unsigned char *gathered = corvalune::stream_life_block(life, 0);
        gather(gathered, src_areas, src_offset, size, channels, bytes);
        input = gathered;
    }
    // The engine runs whether the switch is on or off, so its memory always
    // follows the frames played: switching on continues the stream as if it
    // had been equalized all along.
    unsigned char *dst = areas_interleaved(dst_areas, channels, width)
                             ? area_address(dst_areas[0], dst_offset)
                             : NULL;
    unsigned char *processed = enabled && dst ? dst : corvalune::stream_life_block(life, 1);
    corvalune::stream_life_run(life, data->eq, gains, input, processed, size);

    const unsigned char *out = enabled ? processed : input;
    if (!dst)
        scatter(dst_areas, dst_offset, out, size, channels, bytes);
    else if (out != dst)
        std::memcpy(dst, out, size * frame_bytes);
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
    snd_config_t *preamp = NULL;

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
        if (key == "preamp") {
            preamp = node;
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
        // A definition written inline as another PCM's slave is opened
        // without a name: the line then names the plugin.
        syslog(LOG_ERR, "Unable to create external alsa plugin %s: %s",
               name != nullptr ? name : kLongName, snd_strerror(err));
        plugin_control_free_config_list(configs);
        teardown(external_plugin_handler);
        return err;
    }

    *pcmp = external_plugin_handler->pcm;

    err = plugin_control_load_user_controls(configs, external_plugin_handler->pcm,
                                            &data->user_controls);
    plugin_control_free_config_list(configs);
    if (err >= 0 && preamp != NULL)
        err = plugin_preamp_make(preamp, external_plugin_handler->pcm);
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
