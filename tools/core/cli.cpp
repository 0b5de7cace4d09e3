/*
 * Checks and formats command-line values and turns exceptions into exit statuses. The rate check
 * and the list in its error message both read kRates, so they cannot disagree. A usage_error
 * thrown inside the body given to run_tool ends as status 2.
 */
#include "core/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

namespace corvalune::tool {

bool rate_accepted(uint32_t rate)
{
    return std::find(kRates.begin(), kRates.end(), rate) != kRates.end();
}

std::string accepted_rates()
{
    std::string text;
    for (uint32_t rate : kRates) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(rate);
    }
    return text;
}

uint32_t parse_rate(const char *option, const char *text)
{
    char *end = nullptr;
    const long rate = std::strtol(text, &end, 10);
    // A leftover character refuses "48000Hz", and a negative number is refused before the cast
    // could wrap it.
    if (!*text || *end || rate <= 0 || !rate_accepted(static_cast<uint32_t>(rate)))
        throw usage_error(std::string("--") + option + ": " + text +
                          " is not an accepted rate (" + accepted_rates() + ")");
    return static_cast<uint32_t>(rate);
}

std::string hz_text(double freq, bool with_units, int digits)
{
    char text[32];
    // The unit is chosen before rounding: 16000 becomes 16 and prints as "16k".
    if (freq >= 1000)
        std::snprintf(text, sizeof text, "%.*g%s", digits, freq / 1000, with_units ? " kHz" : "k");
    else
        std::snprintf(text, sizeof text, "%.*g%s", digits, freq, with_units ? " Hz" : "");
    return text;
}

std::string g_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

usage_error option_error(int c, char **argv)
{
    if (c == ':')
        return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
    // getopt puts an unknown short option's letter in optopt but leaves 0 for an unknown long one,
    // whose text is then taken from argv.
    if (optopt)
        return usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
    return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
}

int run_tool(const char *program, const std::function<int()> &body)
{
    try {
        return body();
    } catch (const usage_error &e) {
        // Must come before std::exception, its base class, which would otherwise catch it and
        // return 1.
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                     e.what(), program);
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
}

} // namespace corvalune::tool
