// What the fuzz targets share: configuration text parsed by libasound, and a
// reporter for libasound's error handler that keeps the last report instead
// of printing it.
#ifndef CORVALUNE_FUZZ_SUPPORT_H
#define CORVALUNE_FUZZ_SUPPORT_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <alsa/asoundlib.h>
#include <sanitizer/lsan_interface.h>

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

// The tree libasound makes of the text, or NULL when it refuses the text.
inline config_ptr load_config(std::string_view text)
{
    snd_config_t *top = nullptr;
    if (snd_config_top(&top) < 0)
        fail("snd_config_top");
    config_ptr config(top);
    snd_input_t *input = nullptr;
    if (snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) < 0)
        fail("snd_input_buffer_open");
    // libasound 1.2.8 loses a few small blocks when it refuses some texts
    // ("a 1 a.b 2", "a = "): its parser's own leak, before any code of the
    // plugin runs, so it is kept out of the leak check. Every block of a tree
    // that it accepts is freed all the same, and whatever the plugin does with
    // the tree afterwards is checked in full.
    __lsan_disable();
    const int err = snd_config_load(top, input);
    __lsan_enable();
    snd_input_close(input);
    if (err < 0)
        return nullptr;
    return config;
}

// Text that names another file makes libasound read it ("<path>" includes
// it while parsing): a fuzzed path could name /dev/zero or a pipe and hang
// the run in libasound's reader, far from the code under test.
inline bool reads_other_files(std::string_view text)
{
    return text.find('<') != std::string_view::npos;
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
