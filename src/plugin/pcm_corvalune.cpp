// The assertions of this unit are part of its contract: they stay active in
// release builds too.
#undef NDEBUG
#include "pcm_corvalune.h"

#include "kernel_status.h"
#include "plugin_eq_state.h"
#include "plugin_preamp.h"
#include "stream_life.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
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

// The clock that a stream's timestamps are read from: whichever the client
// chose last in its software parameters.
clockid_t timestamp_clock(snd_pcm_tstamp_type_t type)
{
    switch (type) {
    case SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY:
        return CLOCK_REALTIME;
    case SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW:
        return CLOCK_MONOTONIC_RAW;
    default:
        return CLOCK_MONOTONIC;
    }
}

// When the stream last started, resumed, paused or stopped, on the
// monotonic clock, from its status, or a negative time when the clock cannot
// be read. The trigger is in the clock the client chose for timestamps:
// read against that clock, it becomes a time on the monotonic one.
double trigger_seconds(const snd_pcm_status_t *status, const snd_pcm_sw_params_t *sw, double now)
{
    snd_pcm_tstamp_type_t type = SND_PCM_TSTAMP_TYPE_MONOTONIC;
    snd_pcm_sw_params_get_tstamp_type(sw, &type);
    timespec stream_now{};
    if (clock_gettime(timestamp_clock(type), &stream_now) != 0)
        return -1;
    snd_htimestamp_t trigger{};
    snd_pcm_status_get_trigger_htstamp(status, &trigger);
    return now - (seconds_of(stream_now) - seconds_of(trigger));
}

double trigger_seconds(snd_pcm_t *pcm, const snd_pcm_sw_params_t *sw, double now)
{
    snd_pcm_status_t *status;
    snd_pcm_status_alloca(&status);
    if (snd_pcm_status(pcm, status) < 0)
        return -1;
    return trigger_seconds(status, sw, now);
}

// What the plugin's own PCM tells of its pointers, from the positions
// libasound last synchronised. libasound holds this PCM's lock around the
// transfer, and the lock is recursive. A rewind or a forward moves the
// plugin's and the slave's pointers without a word to the filter; the
// bookkeeping reads it from these.
corvalune::stream_pointers read_pointers(snd_pcm_extplug_t *ext, const stream_life *life,
                                         kernel_track *kernel, snd_pcm_uframes_t offset,
                                         snd_pcm_uframes_t frames)
{
    corvalune::stream_pointers pointers;
    pointers.offset = offset;
    // A handler without a PCM is the benchmarks driving the callback.
    if (!ext->pcm)
        return pointers;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    pointers.seconds = seconds_of(now);
    const snd_pcm_state_t state = snd_pcm_state(ext->pcm);
    pointers.running = state == SND_PCM_STATE_RUNNING;
    pointers.paused = state == SND_PCM_STATE_PAUSED;
    pointers.rate = ext->rate;
    const bool playback = ext->stream == SND_PCM_STREAM_PLAYBACK;

    // Playback: the room left, less the ring, is minus the frames queued.
    // Capture: the delay, the frames captured from the transfer's first
    // frame on. Not the room to forward over: with mmap access (and so
    // behind any other plugin, which drives this one through mmap) the
    // transfer runs while libasound brings the hardware pointer in, and
    // that is then the client's unread backlog.
    const int64_t ring = static_cast<int64_t>(corvalune::stream_life_ring(life));
    kernel_track untracked;
    kernel_track &track = kernel ? *kernel : untracked;
    const corvalune::kernel_reading before = corvalune::kernel_track_before(track, ext->rate);
    if (playback) {
        const snd_pcm_sframes_t avail = snd_pcm_forwardable(ext->pcm);
        if (avail < 0)
            return pointers;
        pointers.lead = avail - ring;
    } else {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(ext->pcm, &delay) < 0)
            return pointers;
        pointers.lead = delay;
    }
    pointers.hardware_known = true;
    // The plugin's hardware pointer, modulo the ring, beside the kernel's.
    const int64_t hardware = (static_cast<int64_t>(offset) + pointers.lead) % ring;
    pointers.hardware_moved = corvalune::kernel_track_transfer(track, before,
                                     static_cast<uint64_t>(hardware < 0 ? hardware + ring : hardware),
                                     static_cast<uint64_t>(ring), ext->rate);

    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(ext->pcm, sw) < 0)
        return pointers;
    // A prepared playback starts once the frames queued reach the start
    // threshold: this transfer may be what starts it.
    snd_pcm_uframes_t start_threshold = 0;
    snd_pcm_sw_params_get_start_threshold(sw, &start_threshold);
    pointers.running_after =
        pointers.running ||
        (playback && state == SND_PCM_STATE_PREPARED &&
         -pointers.lead + static_cast<int64_t>(frames) >= static_cast<int64_t>(start_threshold));

    // When a running stream last started or resumed, or a paused one was
    // paused. Not for capture with mmap access: there the status runs the
    // transfer itself.
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
    if (!playback) {
        snd_pcm_hw_params_t *hw;
        snd_pcm_hw_params_alloca(&hw);
        if (snd_pcm_hw_params_current(ext->pcm, hw) < 0 ||
            snd_pcm_hw_params_get_access(hw, &access) < 0)
            return pointers;
    }
    const bool status_safe = playback || access == SND_PCM_ACCESS_RW_INTERLEAVED ||
                             access == SND_PCM_ACCESS_RW_NONINTERLEAVED;
    if ((pointers.running || pointers.paused) && status_safe)
        pointers.started = trigger_seconds(ext->pcm, sw, pointers.seconds);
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
// parameters the application set and keeping all the others, the clock of
// the timestamps too: the bookkeeping reads the status on the clock the
// application chose. The parameter object is made once and kept in the
// record until close.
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
    err = snd_pcm_sw_params(ext->pcm, data->sw_params);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to set software parameters: %s", snd_strerror(err));
        return err;
    }
    return 0;
}

// How deep the opens of corvalune PCMs on this thread are nested right now.
// libasound counts definition levels only for the slaves its own PCMs open;
// the slave of an external plugin starts that count afresh, so a slave chain
// that leads back to a corvalune PCM would open it again until the stack
// runs out. The open of the slave runs inside the open entry, on the same
// thread, whatever plugins stand between.
thread_local int open_depth = 0;
// Set when the guard refused an open, so the levels above return its code
// without a line each: the one line names the definition that looped.
thread_local bool open_looped = false;
// The name of the innermost level opened by name; a definition written
// inline as another PCM's slave has none.
thread_local const char *open_named = nullptr;

// As many levels as libasound allows its own definitions.
constexpr int kMaxOpenDepth = 64;

class open_level {
public:
    explicit open_level(const char *name) : outer_name_(open_named)
    {
        ++open_depth;
        if (name != nullptr)
            open_named = name;
    }
    ~open_level()
    {
        open_named = outer_name_;
        if (--open_depth == 0)
            open_looped = false;
    }
    open_level(const open_level &) = delete;
    open_level &operator=(const open_level &) = delete;
    bool too_deep() const { return open_depth > kMaxOpenDepth; }
    const char *name() const { return open_named != nullptr ? open_named : kLongName; }

private:
    const char *outer_name_;
};

// A record of the plugin's own that could not be allocated: open or init
// refuses with -ENOMEM and one line, and the host program goes on.
int out_of_memory(const char *what)
{
    syslog(LOG_ERR, "Unable to allocate %s for alsa plugin %s: %s", what, kLongName,
           snd_strerror(-ENOMEM));
    return -ENOMEM;
}

void teardown(snd_pcm_extplug_t *external_plugin_handler)
{
    pcm_corvalune_free_private_data(
        static_cast<private_data *>(external_plugin_handler->private_data));
    free(external_plugin_handler);
}

// The kernel's record of the slave's hardware pointer, when the slave
// chain ends in a kernel PCM: its poll descriptor is that PCM's own.
void track_kernel(snd_pcm_extplug_t *ext, kernel_track &track)
{
    snd_pcm_info_t *info;
    snd_pcm_info_alloca(&info);
    pollfd descriptor{};
    if (snd_pcm_poll_descriptors_count(ext->pcm) != 1 ||
        snd_pcm_poll_descriptors(ext->pcm, &descriptor, 1) != 1 || snd_pcm_info(ext->pcm, info) < 0)
        return;
    corvalune::kernel_track_open(track, descriptor.fd, snd_pcm_info_get_card(info),
                                 static_cast<int>(snd_pcm_info_get_device(info)),
                                 static_cast<int>(snd_pcm_info_get_subdevice(info)),
                                 ext->stream == SND_PCM_STREAM_CAPTURE, ext->rate);
}

// A prepared stream that ran since its last prepare stopped (an xrun, a
// drop, a drain): a playback played up to where its hardware stopped, a
// capture was read up to where its client stood, and the memory goes
// there. The kernel's record tells where the hardware stopped; without it,
// the trigger of the stop and the clock.
void note_stop(snd_pcm_extplug_t *ext, private_data *data)
{
    corvalune::stream_stop stop;
    stop.capture = ext->stream == SND_PCM_STREAM_CAPTURE;
    stop.rate = ext->rate;
    if (data->kernel)
        stop.moved = corvalune::kernel_track_stopped(*data->kernel, ext->rate, &stop.moved_otherwise);
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_status_t *status;
    snd_pcm_status_alloca(&status);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (snd_pcm_sw_params_current(ext->pcm, sw) >= 0 && snd_pcm_status(ext->pcm, status) >= 0) {
        stop.seconds = trigger_seconds(status, sw, seconds_of(now));
        // An overrun stops a capture once the frames not read reach the
        // stop threshold, and they were never more than then: the most
        // since the last status read is how many there were at the stop.
        snd_pcm_uframes_t threshold = 0;
        snd_pcm_sw_params_get_stop_threshold(sw, &threshold);
        const snd_pcm_uframes_t most = snd_pcm_status_get_avail_max(status);
        if (stop.capture && threshold > 0 && most >= threshold)
            stop.unread = static_cast<int64_t>(most);
    }
    corvalune::stream_life_stopped(data->stream, data->eq, stop);
}

// A prepare of a stream the record was built for: gains and filter memory
// carry over; positions start afresh.
int restart_stream(snd_pcm_extplug_t *ext, private_data *data, snd_pcm_uframes_t buffer_frames)
{
    syslog(LOG_DEBUG, "Already initialized alsa plugin %s", ext->name);
    if (data->stream && snd_pcm_state(ext->pcm) == SND_PCM_STATE_PREPARED)
        note_stop(ext, data);
    if (!data->stream || corvalune::stream_life_ring(data->stream) != buffer_frames) {
        corvalune::free_stream_life(data->stream);
        data->stream = pcm_corvalune_new_stream_life(ext->format, ext->channels, buffer_frames,
                                                     data->eq);
        if (!data->stream)
            return out_of_memory("stream bookkeeping");
    }
    if (data->kernel)
        track_kernel(ext, *data->kernel);
    corvalune::stream_life_restart(data->stream);
    // New hardware parameters brought libasound's default software
    // parameters, timestamps off: they go on again at every prepare. A
    // failure is logged and the prepare goes on with the parameters as
    // they are.
    install_sw_params(ext, data);
    return 0;
}

// Whether the equalizer takes the stream's format and rate; logs why not.
bool stream_supported(const snd_pcm_extplug_t *ext)
{
    if (!format_supported(ext->format)) {
        syslog(LOG_ERR, "Unsupported format %s. Supported formats are %s and %s",
               snd_pcm_format_name(ext->format), snd_pcm_format_name(SND_PCM_FORMAT_S32_LE),
               snd_pcm_format_name(SND_PCM_FORMAT_S16_LE));
        return false;
    }
    if (!rate_supported(ext->rate)) {
        syslog(LOG_ERR,
               "Unsupported sample rate %d Hz. Supported sample rates are 48 kHz,      44.1 kHz, "
               "32 kHz, 16 kHz and 8 kHz",
               static_cast<int>(ext->rate));
        return false;
    }
    return true;
}

// Builds the equalizer, the bookkeeping and the settings for the stream,
// replacing what was built for another.
int build_for_stream(snd_pcm_extplug_t *ext, private_data *data, snd_pcm_uframes_t buffer_frames)
{
    // New hardware parameters without a close replace what was built for
    // the old stream, which does not fit the new buffers.
    const int width = snd_pcm_format_width(ext->format);
    if (data->eq)
        eq_free_eq_state(data->eq);
    data->eq = corvalune::new_plugin_eq_state(ext->format, ext->channels, ext->rate).release();
    plugin_utils_free_pcm_settings(data->pcm_settings);
    data->pcm_settings = nullptr;
    corvalune::free_stream_life(data->stream);
    data->stream = nullptr;
    corvalune::free_kernel_track(data->kernel);
    data->kernel = nullptr;
    if (!data->eq)
        return out_of_memory("equalizer");
    // The settings mark the record as initialised: they come last, so a
    // prepare short of memory leaves it uninitialised and the next one
    // builds everything again.
    data->stream =
        pcm_corvalune_new_stream_life(ext->format, ext->channels, buffer_frames, data->eq);
    if (!data->stream)
        return out_of_memory("stream bookkeeping");
    // New hardware parameters may put another plugin between this one and
    // the kernel's PCM, or take it away: the record is read afresh.
    corvalune::free_kernel_track(data->kernel);
    data->kernel = corvalune::new_kernel_track();
    if (!data->kernel)
        return out_of_memory("stream bookkeeping");
    track_kernel(ext, *data->kernel);
    data->pcm_settings = plugin_utils_new_pcm_settings(
        ext->rate, static_cast<uint16_t>(width), static_cast<uint16_t>(ext->channels));
    if (!data->pcm_settings)
        return out_of_memory("stream settings");
    return install_sw_params(ext, data);
}

// The fields of a definition that the open takes.
struct open_definition {
    snd_config_list configs = nullptr; // the control definitions, copied
    snd_config_t *slave = nullptr;
    snd_config_t *preamp = nullptr;
};

// Adds the definitions in the field controls (node, named id) to configs;
// on a failure to copy, configs is gone (null).
int add_control_definitions(snd_config_t *node, const char *id, snd_config_list &configs)
{
    // libasound's child iterator aborts on anything but a compound.
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
        syslog(LOG_ERR, "Invalid field %s: expected a compound of control definitions", id);
        return -EINVAL;
    }
    snd_config_iterator_t j, next_control;
    snd_config_for_each(j, next_control, node)
    {
        configs = plugin_control_add_config(configs, snd_config_iterator_entry(j));
        if (configs == nullptr)
            return out_of_memory("control definitions");
    }
    return 0;
}

// Reads the fields of the definition conf into def; refuses an unknown
// field and a definition without a slave.
int read_definition(snd_config_t *conf, open_definition &def)
{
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
            def.slave = node;
            continue;
        }
        if (key == "preamp") {
            def.preamp = node;
            continue;
        }
        if (key == "controls") {
            if (const int err = add_control_definitions(node, id, def.configs); err < 0)
                return err;
            continue;
        }
        syslog(LOG_ERR, "Unknown field %s", id);
        return -EINVAL;
    }
    if (!def.slave) {
        syslog(LOG_ERR, "No slave defined for %s", kLongName);
        return -EINVAL;
    }
    return 0;
}

// Makes the handler, its record and the PCM over the slave; on a failure,
// logged, nothing of them is left and *created stays as it was.
int create_plugin(const char *name, snd_config_t *root, snd_config_t *slave,
                  snd_pcm_stream_t stream, int mode, snd_pcm_extplug_t **created)
{
    snd_pcm_extplug_t *external_plugin_handler =
        static_cast<snd_pcm_extplug_t *>(calloc(1, sizeof(snd_pcm_extplug_t)));
    private_data *data = external_plugin_handler ? pcm_corvalune_new_private_data() : nullptr;
    if (data == nullptr) {
        free(external_plugin_handler);
        return out_of_memory("private data");
    }

    external_plugin_handler->version = SND_PCM_EXTPLUG_VERSION;
    external_plugin_handler->name = kLongName;
    external_plugin_handler->callback = &pcm_corvalune_callback;
    external_plugin_handler->private_data = data;

    const int err = snd_pcm_extplug_create(external_plugin_handler, name, root, slave, stream, mode);
    if (err < 0) {
        // A definition written inline as another PCM's slave is opened
        // without a name: the line then names the plugin.
        if (!open_looped)
            syslog(LOG_ERR, "Unable to create external alsa plugin %s: %s",
                   name != nullptr ? name : kLongName, snd_strerror(err));
        teardown(external_plugin_handler);
        return err;
    }
    *created = external_plugin_handler;
    return 0;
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
    if (private_data == nullptr)
        return nullptr;
    private_data->user_controls = plugin_control_new_user_control_list();
    if (private_data->user_controls == nullptr) {
        free(private_data);
        return nullptr;
    }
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
    corvalune::free_kernel_track(private_data->kernel);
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
    if (data->pcm_settings && built_for(data->pcm_settings, ext))
        return restart_stream(ext, data, buffer_frames);

    syslog(LOG_DEBUG, "Initialize alsa plugin %s, stream = %s, format = %s, rate = %u, channels = %u",
           ext->name, snd_pcm_stream_name(ext->stream), snd_pcm_format_name(ext->format),
           ext->rate, ext->channels);

    if (!stream_supported(ext))
        return -EINVAL;
    return build_for_stream(ext, data, buffer_frames);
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
    // A control that cannot be read keeps the value it last gave, and one
    // that cannot serve counts as absent: the reader has said so once. The
    // block plays on either way: libasound keeps the transfer's result as an
    // unsigned frame count and would not see a negative code as an error.
    plugin_control_read_user_control_values(&enabled, gains, data->user_controls);

    stream_life *life = data->stream;
    const unsigned channels = ext->channels;
    const size_t bytes = sample_bytes(data->pcm_settings);
    const size_t frame_bytes = bytes * channels;
    const unsigned width = static_cast<unsigned>(bytes * 8);
    // The slave's side of the transfer holds the stream's ring offset.
    const snd_pcm_uframes_t offset =
        ext->stream == SND_PCM_STREAM_PLAYBACK ? dst_offset : src_offset;
    assert(size <= corvalune::stream_life_ring(life));

    const corvalune::stream_pointers pointers = read_pointers(ext, life, data->kernel, offset, size);
    corvalune::stream_life_place(life, data->eq, pointers);

    // The engine runs whether the switch is on or off, so its memory always
    // follows the frames played: switching on continues the stream as if it
    // had been equalized all along. Separate channel areas and output
    // nobody hears go through the bookkeeping's blocks, a piece at a time.
    const bool gather_input = !areas_interleaved(src_areas, channels, width);
    const bool interleaved_out = areas_interleaved(dst_areas, channels, width);
    const snd_pcm_uframes_t piece = corvalune::stream_life_block_frames(life);
    for (snd_pcm_uframes_t done = 0; done < size;) {
        const snd_pcm_uframes_t n = std::min<snd_pcm_uframes_t>(size - done, piece);
        const unsigned char *input = area_address(src_areas[0], src_offset + done);
        if (gather_input) {
            unsigned char *gathered = corvalune::stream_life_block(life, 0);
            gather(gathered, src_areas, src_offset + done, n, channels, bytes);
            input = gathered;
        }
        unsigned char *dst = interleaved_out ? area_address(dst_areas[0], dst_offset + done) : NULL;
        unsigned char *processed = enabled && dst ? dst : corvalune::stream_life_block(life, 1);
        corvalune::stream_life_run(life, data->eq, gains, input, processed, n);

        const unsigned char *out = enabled ? processed : input;
        if (!dst)
            scatter(dst_areas, dst_offset + done, out, n, channels, bytes);
        else if (out != dst)
            std::memcpy(dst, out, n * frame_bytes);
        done += n;
    }
    // A playback this transfer starts starts once it is in: long after its
    // beginning on a slow machine.
    if (pointers.running_after && !pointers.running) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        corvalune::stream_life_start_at(life, seconds_of(now));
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
    const open_level level(name);
    if (level.too_deep()) {
        syslog(LOG_ERR, "Too many definition levels (looped?) in the slave chain of %s",
               level.name());
        open_looped = true;
        return -EINVAL;
    }

    open_definition def;
    def.configs = plugin_control_new_config_list();
    if (def.configs == nullptr)
        return out_of_memory("control definitions");

    snd_pcm_extplug_t *external_plugin_handler = nullptr;
    int err = read_definition(conf, def);
    if (err >= 0)
        err = create_plugin(name, root, def.slave, stream, mode, &external_plugin_handler);
    if (err >= 0) {
        *pcmp = external_plugin_handler->pcm;
        private_data *data = static_cast<private_data *>(external_plugin_handler->private_data);
        err = plugin_control_load_user_controls(def.configs, external_plugin_handler->pcm,
                                                &data->user_controls);
    }
    plugin_control_free_config_list(def.configs);
    if (external_plugin_handler == nullptr)
        return err;

    if (err >= 0 && def.preamp != NULL)
        err = plugin_preamp_make(def.preamp, external_plugin_handler->pcm);
    if (err < 0) {
        // A refused open leaves the card as it found it: the elements it
        // added go again, those it found stay.
        private_data *data = static_cast<private_data *>(external_plugin_handler->private_data);
        plugin_control_remove_created_elements(data->user_controls);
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
