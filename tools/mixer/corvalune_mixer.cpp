// corvalune-mixer: the equalizer's controls on a card as a terminal mixer.
#include <cstdio>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "card/card.h"
#include "core/cli.h"
#include "mixer/mainloop.h"

using namespace corvalune::tool;

namespace {

void print_help(const char *program)
{
    std::printf(
        "Usage: %1$s [-c CARD]\n"
        "Shows and sets the equalizer's controls on a sound card in the terminal:\n"
        "the ten bands and the preamp in dB, the on/off switch, and the designed\n"
        "response at 48 kHz. It follows changes made by any other mixer.\n"
        "\n"
        "  -c, --card=CARD   the card, by number or ALSA id (default 0)\n"
        "  -h, --help        display this help and exit\n"
        "  -V, --version     output version information and exit\n"
        "\n"
        "Keys: Left/Right or h/l choose a band (the preamp sits right of 16k),\n"
        "Up/Down or k/j change it by 1 dB, Page Up/Down by 6 dB, 0 sets 0 dB,\n"
        "m switches the equalizer on and off, p lists the presets, s saves the\n"
        "gains as a preset of your own, a swaps between settings A and B, q or\n"
        "Esc quits. See corvalune-mixer(1).\n",
        program);
}

int mixer_main(int argc, char **argv)
{
    // Each long option returns the letter of its short form, so the switch handles both alike.
    static const option long_options[] = {
        {"card", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int card = 0;
    // getopt_long then prints nothing itself. With the leading ':' in the option string, a missing
    // argument comes back as ':' and an unknown option as '?'; both reach the default case, which
    // throws.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":c:hV", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            // When the option is repeated, the last card wins.
            card = parse_card(optarg, "--card");
            break;
        case 'h':
            print_help(argv[0]);
            return 0;
        case 'V':
            std::printf("corvalune-mixer (corvalune) %s\n", CORVALUNE_VERSION);
            return 0;
        default:
            throw option_error(c, argv);
        }
    }
    // The card is taken from the option only, so a bare "1" ends here.
    if (optind < argc)
        throw usage_error(std::string("unexpected operand '") + argv[optind] + "'");
    // Tested after the options, so --help and --version also work with their output in a pipe.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        throw tool_error("needs a terminal");
    return run_mixer(card);
}

} // namespace

// The lambda hands mixer_main's status to run_tool, and errors thrown inside it leave through
// run_tool as well.
int main(int argc, char **argv)
{
    return run_tool("corvalune-mixer", [&] { return mixer_main(argc, argv); });
}
