// What the command-line programs share: their two kinds of failure, the
// rates the plugin accepts, frequency texts, and the frame of main.
#ifndef CORVALUNE_TOOLS_CLI_H
#define CORVALUNE_TOOLS_CLI_H

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "band_table.h"

namespace corvalune::tool {

// A wrong command line: the tools print it with a hint to --help and exit 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Anything else that stops a tool (files, cards, plotting): exit 1.
struct tool_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sample rates the plugin accepts, in the order it lists them.
inline const std::array<uint32_t, PLUGIN_N_RATES> kRates = [] {
    std::array<uint32_t, PLUGIN_N_RATES> rates{};
    for (std::size_t i = 0; i < rates.size(); ++i)
        rates[i] = plugin_rates[i];
    return rates;
}();
bool rate_accepted(uint32_t rate);
std::string accepted_rates(); // "48000, 44100, 32000, 16000, 8000"

// The value of --OPTION, a whole number of Hz that the plugin accepts.
// Throws usage_error naming the option and the accepted rates.
uint32_t parse_rate(const char *option, const char *text);

// A frequency for tables and pictures, to `digits` significant digits:
// "31.5", "6.3k" or, with units, "31.5 Hz", "6.3 kHz".
std::string hz_text(double freq, bool with_units = false, int digits = 4);

// A number as printf's %g writes it: "1.5", "-24", "1e+06".
std::string g_text(double v);

// What getopt_long's answer c (':' for a missing value, anything else it
// does not know) says is wrong with the command line; getopt must run with
// opterr = 0 and an option string that starts with ':'.
usage_error option_error(int c, char **argv);

// main's frame: runs the program's body and turns what it throws into the
// message and exit status above (2 with a hint to --help, 1 otherwise).
int run_tool(const char *program, const std::function<int()> &body);

} // namespace corvalune::tool

#endif
