// The PCM definition walk: a PCM of type corvalune opened by libasound from
// fuzzed configuration text, with the module of this build behind the type.
//
// The text is the body of the PCM's definition. Its "type" is always
// corvalune, and its "slave", when it has one, is replaced by one of a few
// slaves of type null (or by a name that no configuration defines), chosen
// by the input's last byte: the slave is libasound's to open, not the
// plugin's. Control definitions can name cards, but there is no card here, so
// control creation always stops at the missing card; a definition without
// controls opens, and is then prepared and run for a few periods in the
// format, rate and channel count that the last byte also chooses (bits 0-1
// the format, 2-3 the rate, 4 the channels, 5 the direction, 6-7 the slave).
//
// The outcome is judged by the walk's rules: an unknown key or a "controls"
// that is not a compound is refused, a missing slave is refused, an open
// with control definitions fails somewhere on the way to the card, and
// anything else opens. A failed open leaves no handle; leaks are
// LeakSanitizer's to find.
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

using corvalune_fuzz::config_ptr;
using corvalune_fuzz::error_reports;
using corvalune_fuzz::fail;
using corvalune_fuzz::load_config;

// A slave is a compound naming or defining its PCM, or the name of a
// pcm_slave definition.
const char *const kSlaves[] = {
    "slave.pcm \"null\"",
    "slave.pcm { type null }",
    "slave \"null_slave\"",
    "slave.pcm \"no_such_pcm\"",
};
constexpr int kMissingSlave = 3;

// "@func", "@args" and "@hooks" make libasound run configuration functions
// (some of which read files or load libraries) before the plugin sees the
// definition; the plugin gets the result, never the directives.
bool evaluates(std::string_view text)
{
    return text.find('@') != std::string_view::npos;
}

std::string key_of(snd_config_t *node)
{
    const char *id = nullptr;
    return snd_config_get_id(node, &id) >= 0 && id != nullptr ? id : "";
}

struct expectation {
    bool opens = false;
    bool refused = false; // -EINVAL from the walk itself
};

void run_periods(snd_pcm_t *pcm, snd_pcm_stream_t stream, uint8_t choice,
                 const std::string_view samples)
{
    static const snd_pcm_format_t formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE,
                                               SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_U8};
    static const unsigned rates[] = {48000, 44100, 8000, 22050};
    const snd_pcm_format_t format = formats[choice & 3];
    const unsigned rate = rates[(choice >> 2) & 3];
    const unsigned channels = (choice & 0x10) ? 6 : 2;

    snd_pcm_hw_params_t *params;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_uframes_t period = 64, buffer = 256;
    if (snd_pcm_hw_params_any(pcm, params) < 0 ||
        snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, params, format) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, params, channels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, params, rate, 0) < 0 ||
        snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer) < 0)
        fail("a null slave refused plain hardware parameters");
    // Installing them prepares the PCM, which runs the plugin's init; an
    // unsupported format or rate is refused there.
    const bool supported = (format == SND_PCM_FORMAT_S16_LE || format == SND_PCM_FORMAT_S32_LE) &&
                           rate != 22050;
    const int err = snd_pcm_hw_params(pcm, params);
    if (supported ? err < 0 : err != -EINVAL)
        fail("hardware parameters", std::to_string(err) + " for " +
                                        snd_pcm_format_name(format) + " " +
                                        std::to_string(rate) + " Hz");
    if (err < 0)
        return;

    const size_t frame_bytes = static_cast<size_t>(snd_pcm_format_width(format) / 8) * channels;
    std::vector<unsigned char> block(period * frame_bytes);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = samples.empty() ? 0 : static_cast<unsigned char>(samples[i % samples.size()]);
    for (int n = 0; n < 3; ++n) {
        const snd_pcm_sframes_t done = stream == SND_PCM_STREAM_PLAYBACK
                                           ? snd_pcm_writei(pcm, block.data(), period)
                                           : snd_pcm_readi(pcm, block.data(), period);
        if (done != static_cast<snd_pcm_sframes_t>(period))
            fail("a period over a null slave", std::to_string(done));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    error_reports::install();
    // Loaded once here, so that its coverage counters are there from the
    // first input; libasound's own loading finds it already in the process.
    if (dlopen(CORVALUNE_MODULE_PATH, RTLD_NOW) == nullptr)
        fail("cannot load the module", dlerror());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t choice = bytes[size - 1];
    const std::string_view text(reinterpret_cast<const char *>(bytes), size - 1);
    if (corvalune_fuzz::reads_other_files(text) || evaluates(text))
        return -1;
    config_ptr body = load_config(text);
    if (!body)
        return 0;

    const std::string base = std::string("pcm_type.corvalune { lib \"") + CORVALUNE_MODULE_PATH +
                             "\" }\npcm.null { type null }\npcm_slave.null_slave { pcm \"null\" }\n"
                             "pcm.fuzz { type corvalune }\n";
    config_ptr root = load_config(base);
    if (!root)
        fail("the fixed part of the configuration");
    snd_config_t *pcm_node = nullptr;
    if (snd_config_search(root.get(), "pcm.fuzz", &pcm_node) < 0)
        fail("pcm.fuzz");

    // The body's keys go into the definition in their order; the walk's
    // verdict is worked out on the way.
    expectation want;
    bool has_slave = false, unknown = false, has_definitions = false;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, body.get()) {
        snd_config_t *node = snd_config_iterator_entry(i);
        const std::string key = key_of(node);
        if (key == "type")
            continue; // always corvalune
        if (key == "slave") {
            has_slave = true;
            continue;
        }
        if (!unknown) {
            if (key == "controls") {
                if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
                    unknown = true; // refused like an unknown key
                } else {
                    snd_config_iterator_t j, after;
                    snd_config_for_each(j, after, node) has_definitions = true;
                }
            } else if (key != "comment" && key != "hint") {
                unknown = true;
            }
        }
        snd_config_remove(node);
        if (snd_config_add(pcm_node, node) < 0)
            fail("moving a key into the definition", key);
    }
    const int slave_choice = (choice >> 6) & 3;
    if (has_slave) {
        config_ptr slave = load_config(kSlaves[slave_choice]);
        snd_config_t *slave_node = nullptr;
        if (!slave || snd_config_search(slave.get(), "slave", &slave_node) < 0)
            fail("the slave text");
        snd_config_remove(slave_node);
        if (snd_config_add(pcm_node, slave_node) < 0)
            fail("adding the slave");
    }
    want.refused = unknown || !has_slave;
    want.opens = !want.refused && slave_choice != kMissingSlave && !has_definitions;

    const snd_pcm_stream_t stream = (choice & 0x20) ? SND_PCM_STREAM_CAPTURE
                                                    : SND_PCM_STREAM_PLAYBACK;
    error_reports::reset();
    snd_pcm_t *pcm = nullptr;
    const int err = snd_pcm_open_lconf(&pcm, "fuzz", stream, 0, root.get());
    if (err < 0) {
        if (pcm != nullptr)
            fail("a failed open left a handle");
        if (want.opens)
            fail("refused", std::to_string(err));
        if (want.refused && err != -EINVAL)
            fail("the walk's refusal", std::to_string(err));
        return 0;
    }
    if (!want.opens)
        fail("opened a definition that cannot open");
    run_periods(pcm, stream, choice, text);
    if (snd_pcm_close(pcm) < 0)
        fail("close");
    return 0;
}
