// What the fuzz targets share: configuration trees built from the fuzzer's
// bytes, and a reporter for libasound's error handler that keeps the last
// report instead of printing it.
#ifndef CORVALUNE_FUZZ_SUPPORT_H
#define CORVALUNE_FUZZ_SUPPORT_H

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <alsa/asoundlib.h>

namespace corvalune_fuzz {

// A broken expectation: say what and stop, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char *what, const std::string &detail = "")
{
    std::fprintf(stderr, "corvalune fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}

#define CORVALUNE_FUZZ_CHECK(condition, detail)                                        \
    do {                                                                               \
        if (!(condition))                                                              \
            ::corvalune_fuzz::fail(#condition, detail);                                \
    } while (0)

struct config_deleter {
    void operator()(snd_config_t *config) const { snd_config_delete(config); }
};
using config_ptr = std::unique_ptr<snd_config_t, config_deleter>;

// The fuzz targets never hand fuzzed bytes to libasound's configuration
// parser: that parser has faults of its own (libasound 1.2.8's
// snd_config_load double-frees on the 8 bytes 00 7b 7d 3f 00 7b 30 7b), and a
// fuzz run that stops there says nothing about this project's code. The
// plugin only ever sees the tree the parser makes, so the targets build such
// trees themselves, node by node through snd_config_* calls, from a small
// byte format:
//
//   '{' ID NUL              a compound; the nodes after it are its children,
//                           up to its '}'
//   '}'                     closes the innermost open compound
//   's' ID NUL TEXT NUL     a string
//   'i' ID NUL NUMBER NUL   an integer, NUMBER in decimal
//   'l' ID NUL NUMBER NUL   a 64-bit integer
//   'r' ID NUL NUMBER NUL   a real
//
// Any other byte is skipped, so is a '}' with nothing open, and compounds
// still open at the end are closed there. As in configuration text, a node
// whose id its compound holds already takes that node's place, and a
// compound given again goes on with the children of the first. Ids are what
// the text's own ids can be: not empty, and without '.', which the text
// splits into levels; nodes with other ids, or with a number that does not
// read, are left out, and so is anything below the 64th level.
// encode_config writes a tree in this format (fuzz/seed_from_text turns
// configuration text into seeds with it).
namespace tree_format {
constexpr char kCompound = '{';
constexpr char kEnd = '}';
constexpr char kString = 's';
constexpr char kInteger = 'i';
constexpr char kInteger64 = 'l';
constexpr char kReal = 'r';
constexpr int kMaxDepth = 64;
} // namespace tree_format

// Reads bytes up to the next NUL (or the end), and steps over the NUL.
inline std::string_view take_field(std::string_view &bytes)
{
    const size_t end = bytes.find('\0');
    const std::string_view field = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    return field;
}

inline bool usable_id(std::string_view id)
{
    return !id.empty() && id.find('.') == std::string_view::npos;
}

// Puts node into parent, in place of a node with the same id.
inline void add_replacing(snd_config_t *parent, snd_config_t *node)
{
    const char *id = nullptr;
    snd_config_t *old = nullptr;
    if (snd_config_get_id(node, &id) >= 0 && snd_config_search(parent, id, &old) >= 0)
        snd_config_delete(old);
    if (snd_config_add(parent, node) < 0)
        fail("snd_config_add");
}

// The tree the bytes describe, under a top node as snd_config_top makes it.
inline config_ptr build_config(std::string_view bytes)
{
    namespace f = tree_format;
    snd_config_t *top = nullptr;
    if (snd_config_top(&top) < 0)
        fail("snd_config_top");
    config_ptr config(top);
    std::vector<snd_config_t *> open{top};
    int dropped_depth = 0; // compounds opened below the deepest level kept
    while (!bytes.empty()) {
        const char op = bytes.front();
        bytes.remove_prefix(1);
        if (op == f::kEnd) {
            if (dropped_depth > 0)
                --dropped_depth;
            else if (open.size() > 1)
                open.pop_back();
            continue;
        }
        if (op != f::kCompound && op != f::kString && op != f::kInteger &&
            op != f::kInteger64 && op != f::kReal)
            continue;
        const std::string id(take_field(bytes));
        const std::string value(op == f::kCompound ? std::string_view() : take_field(bytes));
        if (op == f::kCompound && (dropped_depth > 0 || open.size() > static_cast<size_t>(f::kMaxDepth))) {
            ++dropped_depth;
            continue;
        }
        if (!usable_id(id) || dropped_depth > 0)
            continue;
        snd_config_t *parent = open.back();
        snd_config_t *node = nullptr;
        int err = 0;
        if (op == f::kCompound) {
            snd_config_t *existing = nullptr;
            if (snd_config_search(parent, id.c_str(), &existing) >= 0 &&
                snd_config_get_type(existing) == SND_CONFIG_TYPE_COMPOUND) {
                open.push_back(existing);
                continue;
            }
            err = snd_config_make_compound(&node, id.c_str(), 0);
        } else if (op == f::kString) {
            err = snd_config_imake_string(&node, id.c_str(), value.c_str());
        } else {
            char *end = nullptr;
            errno = 0;
            if (op == f::kReal) {
                const double number = std::strtod(value.c_str(), &end);
                if (errno == 0 && !value.empty() && *end == '\0')
                    err = snd_config_imake_real(&node, id.c_str(), number);
            } else {
                const long long number = std::strtoll(value.c_str(), &end, 10);
                if (errno == 0 && !value.empty() && *end == '\0')
                    err = op == f::kInteger
                              ? snd_config_imake_integer(&node, id.c_str(), number)
                              : snd_config_imake_integer64(&node, id.c_str(), number);
            }
            if (node == nullptr)
                continue;
        }
        if (err < 0 || node == nullptr)
            fail("making a configuration node", id);
        add_replacing(parent, node);
        if (op == f::kCompound)
            open.push_back(node);
    }
    return config;
}

// The bytes that build_config turns back into this tree: the children of
// config, in order (the node itself is the top).
inline void encode_children(snd_config_t *config, std::string &out);

inline void encode_node(snd_config_t *node, std::string &out)
{
    namespace f = tree_format;
    const char *id = nullptr;
    if (snd_config_get_id(node, &id) < 0 || id == nullptr)
        return;
    const auto field = [&out](std::string_view text) {
        out += text;
        out += '\0';
    };
    switch (snd_config_get_type(node)) {
    case SND_CONFIG_TYPE_COMPOUND:
        out += f::kCompound;
        field(id);
        encode_children(node, out);
        out += f::kEnd;
        return;
    case SND_CONFIG_TYPE_STRING: {
        const char *text = nullptr;
        snd_config_get_string(node, &text);
        out += f::kString;
        field(id);
        field(text != nullptr ? text : "");
        return;
    }
    case SND_CONFIG_TYPE_INTEGER: {
        long number = 0;
        snd_config_get_integer(node, &number);
        out += f::kInteger;
        field(id);
        field(std::to_string(number));
        return;
    }
    case SND_CONFIG_TYPE_INTEGER64: {
        long long number = 0;
        snd_config_get_integer64(node, &number);
        out += f::kInteger64;
        field(id);
        field(std::to_string(number));
        return;
    }
    case SND_CONFIG_TYPE_REAL: {
        double number = 0;
        snd_config_get_real(node, &number);
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", number);
        out += f::kReal;
        field(id);
        field(text);
        return;
    }
    default:
        return; // pointers: configuration text makes none
    }
}

inline void encode_children(snd_config_t *config, std::string &out)
{
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, config) {
        encode_node(snd_config_iterator_entry(i), out);
    }
}

inline std::string encode_config(snd_config_t *config)
{
    std::string out;
    encode_children(config, out);
    return out;
}

// The tree of a text the harness itself holds (never fuzzed bytes), which
// libasound's parser must accept.
// Chooses plain interleaved hardware parameters on pcm, a period of about
// *period frames and a buffer of four of them, without installing them;
// false when the PCM refuses one.
inline bool choose_plain_hw_params(snd_pcm_t *pcm, snd_pcm_hw_params_t *params,
                                   snd_pcm_format_t format, unsigned rate, unsigned channels,
                                   snd_pcm_uframes_t *period)
{
    snd_pcm_uframes_t buffer = *period * 4;
    return snd_pcm_hw_params_any(pcm, params) >= 0 &&
           snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
           snd_pcm_hw_params_set_format(pcm, params, format) >= 0 &&
           snd_pcm_hw_params_set_channels(pcm, params, channels) >= 0 &&
           snd_pcm_hw_params_set_rate(pcm, params, rate, 0) >= 0 &&
           snd_pcm_hw_params_set_period_size_near(pcm, params, period, nullptr) >= 0 &&
           snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer) >= 0;
}

inline config_ptr load_fixed_config(std::string_view text)
{
    snd_config_t *top = nullptr;
    if (snd_config_top(&top) < 0)
        fail("snd_config_top");
    config_ptr config(top);
    snd_input_t *input = nullptr;
    if (snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) < 0)
        fail("snd_input_buffer_open");
    const int err = snd_config_load(top, input);
    snd_input_close(input);
    if (err < 0)
        fail("libasound refused the harness's own configuration text", std::string(text));
    return config;
}

// The reports made through snd_lib_error since reset(): the reporting
// function and the formatted message, in order.
struct error_reports {
    static inline std::vector<std::pair<std::string, std::string>> reports;

    __attribute__((format(printf, 5, 6))) static void handler(const char *, int,
                                                               const char *function, int,
                                                               const char *format, ...)
    {
        // The whole message, however long the configuration text in it.
        va_list args, again;
        va_start(args, format);
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
        if (length > 0)
            std::vsnprintf(text.data(), text.size() + 1, format, again);
        va_end(again);
        reports.emplace_back(function != nullptr ? function : "", std::move(text));
    }

    static void install() { snd_lib_error_set_handler(handler); }
    static void reset() { reports.clear(); }
};

} // namespace corvalune_fuzz

#endif
