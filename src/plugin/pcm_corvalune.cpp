// The assertions of this unit are part of its contract: they stay active in
// release builds too.
#undef NDEBUG
#include "pcm_corvalune.h"

#include "plugin_eq_state.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <syslog.h>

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

// Heap blocks of the stream record: zeroed, freed with free().
struct block_deleter {
    void operator()(unsigned char *block) const { free(block); }
};
using block_ptr = std::unique_ptr<unsigned char[], block_deleter>;

block_ptr zeroed_block(size_t bytes)
{
    unsigned char *block = static_cast<unsigned char *>(calloc(bytes ? bytes : 1, 1));
    assert(block != NULL);
    return block_ptr(block);
}

// The filter memory and the gains in force where a transfer began.
struct snapshot {
    int64_t position;
    int32_t gains[kBands];
};

} // namespace

// Positions are counted in frames from the first transfer after a prepare,
// in the slave's ring: the slave side offset of a transfer is its position
// modulo the buffer size, and one transfer never runs past the ring's end.
struct stream_life {
    static constexpr unsigned kSnapshots = 40;

    snd_pcm_format_t format;
    snd_pcm_uframes_t buffer_frames;
    size_t frame_bytes;
    size_t memory_bytes;
    // The source frames of the last buffer_frames positions, interleaved, at
    // their ring offsets: what a rewind runs through the engine again.
    block_ptr input;
    // Room for one transfer's output that nobody hears: the engine's output
    // while the switch is off or while a rewind is caught up, and the
    // interleaved block scattered to separate channel areas.
    block_ptr scratch;
    block_ptr memories; // kSnapshots filter memories, one per snapshot
    snapshot snapshots[kSnapshots];
    unsigned oldest = 0, count = 0;
    // A snapshot at most this many frames after the previous one, unless
    // the gains changed: the ring then covers the whole buffer.
    snd_pcm_uframes_t spacing;
    bool placed = false; // false until the first transfer after a prepare
    int64_t end = 0;     // position where the last transfer ended
    int64_t hw_seen = 0; // the hardware pointer at the last transfer's start

    unsigned char *frame(snd_pcm_uframes_t offset) const
    {
        return input.get() + offset * frame_bytes;
    }
    unsigned slot(unsigned nth) const { return (oldest + nth) % kSnapshots; }
    unsigned char *memory(unsigned slot_index) const
    {
        return memories.get() + slot_index * memory_bytes;
    }
};

stream_life *pcm_corvalune_new_stream_life(snd_pcm_format_t format, unsigned channels,
                                           snd_pcm_uframes_t buffer_frames, const eq_state *eq)
{
    stream_life *life = new (std::nothrow) stream_life;
    assert(life != NULL);
    life->format = format;
    life->buffer_frames = buffer_frames;
    life->frame_bytes = static_cast<size_t>(channels) * snd_pcm_format_physical_width(format) / 8;
    life->memory_bytes = static_cast<size_t>(eq->channels) * eq->n_bands * eq->filter_state_size;
    life->input = zeroed_block(buffer_frames * life->frame_bytes);
    life->scratch = zeroed_block(buffer_frames * life->frame_bytes);
    life->memories = zeroed_block(stream_life::kSnapshots * life->memory_bytes);
    life->spacing = std::max<snd_pcm_uframes_t>(1, (buffer_frames + 31) / 32);
    return life;
}

namespace {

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

// Keeps the filter memory and gains at the start of this transfer, unless
// the newest snapshot is close by and holds the same gains: running the
// engine on from it then gives the same memory.
void take_snapshot(stream_life &life, const eq_state *eq, const int32_t *gains)
{
    if (life.count > 0) {
        const snapshot &newest = life.snapshots[life.slot(life.count - 1)];
        if (std::equal(gains, gains + kBands, newest.gains) &&
            life.end - newest.position < static_cast<int64_t>(life.spacing))
            return;
    }
    if (life.count == stream_life::kSnapshots) {
        life.oldest = life.slot(1);
        life.count--;
    }
    const unsigned slot = life.slot(life.count++);
    life.snapshots[slot].position = life.end;
    std::copy(gains, gains + kBands, life.snapshots[slot].gains);
    std::memcpy(life.memory(slot), eq->filter_state, life.memory_bytes);
}

// The engine over the kept source frames from `from` to `to`, output
// discarded; the span may wrap around the ring.
void run_again(stream_life &life, eq_state *eq, int64_t from, int64_t to)
{
    const int64_t ring = static_cast<int64_t>(life.buffer_frames);
    while (from < to) {
        const snd_pcm_uframes_t offset = static_cast<snd_pcm_uframes_t>(from % ring);
        const snd_pcm_uframes_t n =
            static_cast<snd_pcm_uframes_t>(std::min<int64_t>(to - from, ring - offset));
        eq_process(eq, life.frame(offset), life.scratch.get(), n);
        from += n;
    }
}

// Brings the filter memory back to where it stood at `position`, from the
// newest snapshot at or before it; frames past it were thrown away.
void rewind_memory(stream_life &life, eq_state *eq, int64_t position)
{
    const int64_t kept_from = life.end - static_cast<int64_t>(life.buffer_frames);
    while (life.count > 0 && life.snapshots[life.slot(life.count - 1)].position > position)
        life.count--;
    life.end = position;
    if (life.count == 0 || life.snapshots[life.slot(life.count - 1)].position < kept_from) {
        // Nothing kept reaches back so far: the memory goes on as it is.
        life.count = 0;
        return;
    }
    const unsigned slot = life.slot(life.count - 1);
    std::memcpy(eq->filter_state, life.memory(slot), life.memory_bytes);
    eq_set_band_gains_int(eq, life.snapshots[slot].gains);
    run_again(life, eq, life.snapshots[slot].position, position);
}

// The hardware pointer minus the application pointer of the plugin's PCM,
// from the pointers libasound last synchronised: no device call. libasound
// holds this PCM's lock around the transfer, and the lock is recursive.
bool hardware_lead(snd_pcm_extplug_t *ext, snd_pcm_uframes_t ring, int64_t *lead)
{
    // A handler without a PCM is the benchmarks driving the callback.
    const snd_pcm_sframes_t avail = ext->pcm ? snd_pcm_forwardable(ext->pcm) : -EBADFD;
    if (avail < 0)
        return false;
    *lead = ext->stream == SND_PCM_STREAM_PLAYBACK ? avail - static_cast<int64_t>(ring) : avail;
    return true;
}

// Places this transfer in the stream. One that starts elsewhere than where
// the last one ended follows a rewind or a forward, which libasound does not
// report to the filter, and the ring offset alone cannot tell them apart: a
// rewind of `back` frames and a forward of buffer - `back` land on the same
// offset. The hardware pointer can: read as a rewind, it must not have moved
// back since the last transfer began. When that reading would put it behind,
// the move was a forward. init runs at every prepare and reset, so positions
// after an xrun start afresh.
void follow_position(snd_pcm_extplug_t *ext, stream_life &life, eq_state *eq,
                     snd_pcm_uframes_t offset)
{
    const int64_t ring = static_cast<int64_t>(life.buffer_frames);
    int64_t lead = 0;
    const bool lead_known = hardware_lead(ext, life.buffer_frames, &lead);

    if (!life.placed) {
        life.placed = true;
        life.end = static_cast<int64_t>(offset);
        life.count = 0;
    } else {
        const int64_t back = ((life.end % ring) - static_cast<int64_t>(offset) + ring) % ring;
        const int64_t rewound = life.end - back;
        if (back != 0 && (!lead_known || rewound + lead >= life.hw_seen)) {
            rewind_memory(life, eq, rewound);
        } else if (back != 0) {
            life.end = rewound + ring;
            life.count = 0;
        }
    }
    life.hw_seen = lead_known ? life.end + lead : INT64_MIN;
}

bool rate_supported(unsigned rate)
{
    for (unsigned supported : {48000u, 44100u, 32000u, 16000u, 8000u})
        if (rate == supported)
            return true;
    return false;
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
    delete data->stream;
    data->stream = NULL;
}

// Timestamps on for the plugin's own PCM, starting from the software
// parameters the application set.
int install_sw_params(snd_pcm_extplug_t *ext, private_data *data)
{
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
    delete private_data->stream;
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

    if (data->pcm_settings) {
        const pcm_settings *settings = data->pcm_settings;
        if (data->stream->format == ext->format && settings->rate == ext->rate &&
            settings->channels == ext->channels) {
            syslog(LOG_DEBUG, "Already initialized alsa plugin %s", ext->name);
            // Gains and filter memory carry over; positions start afresh.
            if (data->stream->buffer_frames != buffer_frames) {
                delete data->stream;
                data->stream = pcm_corvalune_new_stream_life(ext->format, ext->channels,
                                                             buffer_frames, data->eq);
            }
            data->stream->placed = false;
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
    // The record owns the state from here; close frees it.
    data->eq = corvalune::new_plugin_eq_state(ext->format, ext->channels, ext->rate).release();
    data->pcm_settings = plugin_utils_new_pcm_settings(
        ext->rate, static_cast<uint16_t>(width), static_cast<uint16_t>(ext->channels));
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

    stream_life &life = *data->stream;
    const unsigned channels = ext->channels;
    const size_t sample_bytes = life.frame_bytes / channels;
    const unsigned width = static_cast<unsigned>(sample_bytes * 8);
    // The slave's side of the transfer holds the stream's ring offset.
    const snd_pcm_uframes_t offset =
        ext->stream == SND_PCM_STREAM_PLAYBACK ? dst_offset : src_offset;
    assert(offset + size <= life.buffer_frames);

    follow_position(ext, life, data->eq, offset);

    // The source is kept before anything is written: the destination may
    // be the same memory.
    unsigned char *input = life.frame(offset);
    if (areas_interleaved(src_areas, channels, width))
        std::memcpy(input, area_address(src_areas[0], src_offset), size * life.frame_bytes);
    else
        gather(input, src_areas, src_offset, size, channels, sample_bytes);

    // The engine runs whether the switch is on or off, so its memory always
    // follows the frames played: switching on continues the stream as if it
    // had been equalized all along.
    take_snapshot(life, data->eq, gains);
    eq_set_band_gains_int(data->eq, gains);
    unsigned char *dst = areas_interleaved(dst_areas, channels, width)
                             ? area_address(dst_areas[0], dst_offset)
                             : NULL;
    unsigned char *processed = enabled && dst ? dst : life.scratch.get();
    eq_process(data->eq, input, processed, size);
    life.end += static_cast<int64_t>(size);

    const unsigned char *out = enabled ? processed : input;
    if (!dst)
        scatter(dst_areas, dst_offset, out, size, channels, sample_bytes);
    else if (out != dst)
        std::memcpy(dst, out, size * life.frame_bytes);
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
