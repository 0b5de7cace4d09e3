// The PCM definition walk: a PCM of type corvalune opened by libasound from
// a fuzzed configuration, with the module of this build behind the type.
//
// The input is CHOICE LAYOUT ARGS NUL BODY. BODY is the PCM's definition, a
// tree built node by node from the bytes (fuzz_support.h: libasound's text
// parser is never given fuzzed bytes, so none of its own faults can stop the
// run). Its "type" is always corvalune, and its "slave", when it has one, is
// replaced by one of a few slaves of type null (or by a name that no
// configuration defines), chosen by CHOICE: the slave is libasound's to open,
// not the plugin's. BODY may declare arguments ("@args") and call
// libasound's configuration functions ("@func": the ones that read no file
// and load nothing); ARGS, when not empty, is the argument text of the open
// ("fuzz:ARGS"), and libasound expands the definition with it before the
// plugin sees it. ARGS in braces would go to the text parser, so ARGS holds
// no brace. LAYOUT nests the PCM: bit 0 opens a plug over it, bit 1 puts a
// plug between it and its slave (plug over corvalune over plug).
//
// Control definitions can name cards, but there is no card here, so control
// creation always stops at the missing card; a definition without controls
// opens, and is then prepared and run for a few periods in the format, rate
// and channel count that CHOICE also chooses (bits 0-1 the format, 2-3 the
// rate, 4 the channels, 5 the direction, 6-7 the slave).
//
// The outcome is judged by the walk's rules on the expanded definition (as
// libasound hands it over): an unknown key or a "controls" that is not a
// compound is refused, a missing slave is refused, an open with control
// definitions fails somewhere on the way to the card, a definition that does
// not expand fails, and anything else opens. A failed open leaves no handle;
// leaks are LeakSanitizer's to find.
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
using corvalune_fuzz::build_config;
using corvalune_fuzz::load_fixed_config;

// A slave is a compound naming or defining its PCM, or the name of a
// pcm_slave definition; under a plug, the same inside the plug's definition.
struct slave_text {
    const char *direct;
    const char *under_plug;
};
const slave_text kSlaves[] = {
    {"slave.pcm \"null\"", "slave.pcm { type plug slave.pcm \"null\" }"},
    {"slave.pcm { type null }", "slave.pcm { type plug slave.pcm { type null } }"},
    {"slave \"null_slave\"", "slave.pcm { type plug slave \"null_slave\" }"},
    {"slave.pcm \"no_such_pcm\"", "slave.pcm { type plug slave.pcm \"no_such_pcm\" }"},
};
constexpr int kMissingSlave = 3;

// The configuration functions a definition may call: those that compute a
// value from their arguments, the environment or the tree itself, each with
// the argument libasound asserts to be a compound. The others read files
// ("refer" with a "file"), open cards, or look up a library to load;
// "@hooks" loads libraries too.
// "refer" reads no file only without a "file" key, and libasound follows a
// reference into a node that holds that same reference until its stack runs
// out ("pcm", or the definition itself): references go to plain names of the
// nodes this harness defines beside the PCM, or under "defaults", as the
// shipped configuration's do.
bool harmless_reference(snd_config_t *compound)
{
    snd_config_t *node = nullptr;
    const char *name = nullptr;
    if (snd_config_search(compound, "file", &node) >= 0)
        return false;
    if (snd_config_search(compound, "name", &node) < 0 ||
        snd_config_get_string(node, &name) < 0 || name == nullptr)
        return false;
    const std::string_view target = name;
    return target.starts_with("defaults.") || target.starts_with("pcm.null") ||
           target.starts_with("pcm_slave.");
}

bool harmless_function(snd_config_t *compound, snd_config_t *call)
{
    static const std::pair<std::string_view, const char *> kFunctions[] = {
        {"concat", "strings"}, {"iadd", "integers"}, {"imul", "integers"},
        {"getenv", "vars"},    {"igetenv", "vars"},  {"datadir", nullptr},
        {"refer", nullptr},
    };
    const char *name = nullptr;
    if (snd_config_get_string(call, &name) < 0)
        return false;
    const std::string_view function = name;
    snd_config_t *node = nullptr;
    if (function == "refer" && !harmless_reference(compound))
        return false;
    // A function call right in the argument list ("integers { @func ... }")
    // makes libasound replace the list with the call's value and then walk
    // that value as a list, which asserts in libasound's own iterator.
    snd_config_t *call_in_list = nullptr;
    for (const auto &[known, list] : kFunctions)
        if (function == known)
            return list == nullptr || snd_config_search(compound, list, &node) < 0 ||
                   (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND &&
                    snd_config_search(node, "@func", &call_in_list) < 0);
    return false;
}

bool harmless(snd_config_t *node)
{
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND)
        return true;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        snd_config_t *child = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(child, &id) < 0 || id == nullptr)
            continue;
        const std::string_view key = id;
        if (key == "@hooks")
            return false;
        if (key == "@func" ? !harmless_function(node, child) : !harmless(child))
            return false;
    }
    return true;
}

std::string key_of(snd_config_t *node)
{
    const char *id = nullptr;
    return snd_config_get_id(node, &id) >= 0 && id != nullptr ? id : "";
}

struct expectation {
    bool opens = false;
    bool refused = false; // -EINVAL from the walk itself
    // A preamp definition over a slave that opens: the open either refuses
    // it with -EINVAL or opens (an element it cannot make is only logged).
    bool preamp_decides = false;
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
    snd_pcm_uframes_t period = 64;
    if (!corvalune_fuzz::choose_plain_hw_params(pcm, params, format, rate, channels, &period))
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

// The argument text may hold no directive ("@func"), no inclusion of
// another file ("<path>") and no braces, which libasound would parse as
// configuration text.
bool harmless_args(const std::string &args)
{
    return args.find_first_of("@<{}") == std::string::npos;
}

// libasound asserts that a definition's "@args" is a compound. A function
// call at the top would replace the whole definition, type and all: another
// PCM, not this plugin's.
bool harmless_body(snd_config_t *body)
{
    snd_config_t *node = nullptr;
    return harmless(body) && snd_config_search(body, "@func", &node) < 0 &&
           (snd_config_search(body, "@args", &node) < 0 ||
            snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND);
}

// The configuration around the definition: the module behind the type, the
// null slaves and "pcm.fuzz", of type corvalune, whose node goes to pcm_node.
config_ptr load_fixed_root(snd_config_t **pcm_node)
{
    const std::string base = std::string("pcm_type.corvalune { lib \"") + CORVALUNE_MODULE_PATH +
                             "\" }\npcm.null { type null }\npcm_slave.null_slave { pcm \"null\" }\n"
                             "pcm.fuzz { type corvalune }\n";
    config_ptr root = load_fixed_config(base);
    if (!root)
        fail("the fixed part of the configuration");
    if (snd_config_search(root.get(), "pcm.fuzz", pcm_node) < 0)
        fail("pcm.fuzz");
    return root;
}

// Moves the body's keys into the definition in their order, but for its
// slaves, which give way to the harness's one; says whether it had one.
bool move_body_keys(snd_config_t *body, snd_config_t *pcm_node)
{
    bool has_slave = false;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, body) {
        snd_config_t *node = snd_config_iterator_entry(i);
        const std::string key = key_of(node);
        if (key == "type")
            continue; // always corvalune
        if (key == "slave") {
            has_slave = true;
            continue;
        }
        snd_config_remove(node);
        if (snd_config_add(pcm_node, node) < 0)
            fail("moving a key into the definition", key);
    }
    return has_slave;
}

// The harness's slave of the definition, directly or under a plug.
void add_slave(snd_config_t *pcm_node, int slave_choice, bool plug_beneath)
{
    const slave_text &t = kSlaves[slave_choice];
    config_ptr slave = load_fixed_config(plug_beneath ? t.under_plug : t.direct);
    snd_config_t *slave_node = nullptr;
    if (!slave || snd_config_search(slave.get(), "slave", &slave_node) < 0)
        fail("the slave text");
    snd_config_remove(slave_node);
    if (snd_config_add(pcm_node, slave_node) < 0)
        fail("adding the slave");
}

// pcm.outer { type plug slave.pcm "NAME" }, built node by node so that the
// argument text in the name needs no quoting.
void add_plug_above(snd_config_t *root, const std::string &name)
{
    snd_config_t *outer = nullptr, *slave = nullptr, *leaf = nullptr;
    snd_config_t *pcms = nullptr;
    if (snd_config_search(root, "pcm", &pcms) < 0 ||
        snd_config_make_compound(&outer, "outer", 0) < 0 ||
        snd_config_add(pcms, outer) < 0 || snd_config_imake_string(&leaf, "type", "plug") < 0 ||
        snd_config_add(outer, leaf) < 0 || snd_config_make_compound(&slave, "slave", 0) < 0 ||
        snd_config_add(outer, slave) < 0 ||
        snd_config_imake_string(&leaf, "pcm", name.c_str()) < 0 ||
        snd_config_add(slave, leaf) < 0)
        fail("the plug over the definition");
}

// The walk's verdict, worked out on the definition as libasound expands it
// for this name.
expectation expect_of(snd_config_t *root, const std::string &name, bool has_slave,
                      int slave_choice)
{
    expectation want;
    snd_config_t *expanded_node = nullptr;
    const int expanded_err = snd_config_search_definition(root, "pcm", name.c_str(),
                                                          &expanded_node);
    config_ptr expanded(expanded_err < 0 ? nullptr : expanded_node);
    bool unknown = false, has_definitions = false, has_preamp = false;
    if (expanded) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, expanded.get()) {
            snd_config_t *node = snd_config_iterator_entry(i);
            const std::string key = key_of(node);
            if (unknown || key == "type" || key == "slave" || key == "comment" || key == "hint")
                continue;
            if (key == "preamp") {
                has_preamp = true;
                continue;
            }
            if (key != "controls" || snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
                unknown = true; // refused like an unknown key
                continue;
            }
            snd_config_iterator_t j, after;
            snd_config_for_each(j, after, node) has_definitions = true;
        }
    }
    want.refused = expanded && (unknown || !has_slave);
    const bool slave_opens = expanded && !want.refused && slave_choice != kMissingSlave;
    want.opens = slave_opens && !has_definitions && !has_preamp;
    want.preamp_decides = slave_opens && !has_definitions && has_preamp;
    return want;
}

// Opens the PCM named open_name and checks the outcome against want; one
// that opens runs a few periods of samples.
void open_and_check(snd_config_t *root, const char *open_name, snd_pcm_stream_t stream,
                    const expectation &want, uint8_t choice, std::string_view samples)
{
    error_reports::reset();
    snd_pcm_t *pcm = nullptr;
    const int err = snd_pcm_open_lconf(&pcm, open_name, stream, 0, root);
    if (err < 0) {
        if (pcm != nullptr)
            fail("a failed open left a handle");
        if (want.opens)
            fail("refused", std::to_string(err));
        if ((want.refused || want.preamp_decides) && err != -EINVAL)
            fail("the walk's refusal", std::to_string(err));
        return;
    }
    if (!want.opens && !want.preamp_decides)
        fail("opened a definition that cannot open");
    run_periods(pcm, stream, choice, samples);
    if (snd_pcm_close(pcm) < 0)
        fail("close");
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
    if (size < 2)
        return 0;
    const uint8_t choice = bytes[0];
    const uint8_t layout = bytes[1];
    std::string_view rest(reinterpret_cast<const char *>(bytes + 2), size - 2);
    const std::string args(corvalune_fuzz::take_field(rest));
    const std::string_view text = rest;
    if (!harmless_args(args))
        return -1;
    config_ptr body = build_config(text);
    if (!harmless_body(body.get()))
        return -1;

    snd_config_t *pcm_node = nullptr;
    config_ptr root = load_fixed_root(&pcm_node);
    const bool has_slave = move_body_keys(body.get(), pcm_node);
    const int slave_choice = (choice >> 6) & 3;
    const bool plug_beneath = (layout & 2) != 0;
    if (has_slave)
        add_slave(pcm_node, slave_choice, plug_beneath);
    const std::string name = args.empty() ? "fuzz" : "fuzz:" + args;
    const bool plug_above = (layout & 1) != 0;
    if (plug_above)
        add_plug_above(root.get(), name);

    const expectation want = expect_of(root.get(), name, has_slave, slave_choice);
    const snd_pcm_stream_t stream = (choice & 0x20) ? SND_PCM_STREAM_CAPTURE
                                                    : SND_PCM_STREAM_PLAYBACK;
    open_and_check(root.get(), plug_above ? "outer" : name.c_str(), stream, want, choice, text);
    return 0;
}
