// corvalune-eq: the plugin's equalizer outside ALSA. It equalizes sound
// files with the exported engine exactly as the plugin equalizes a stream,
// and shows the designed response of a set of band gains.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/bands.h"
#include "card/card.h"
#include "core/cli.h"
#include "fit/fit.h"
#include "fit/fit_report.h"
#include "plot/plot.h"
#include "presets/preset_store.h"
#include "presets/presets.h"
#include "core/response.h"
#include "sound/batch.h"
#include "sound/sound_file.h"
#include "sound/sound_format.h"

using namespace corvalune::tool;

namespace {

// Turns one command line into one of several jobs: printing a list, writing a card, saving a
// preset, showing or plotting a response, fitting a curve, or equalizing one file or many. Control
// runs from main through run, which parses the options into a command_line, checks their
// combination, resolves the gains into a chosen_gains, and hands both to the run_ function of the
// job. The order matters: the run_ functions index files and dereference optionals on the strength
// of what check_command_line let pass. Bad input is reported by throwing usage_error or
// tool_error, which run does not catch.
constexpr const char *kProgram = "corvalune-eq";

// The help, a printf format: %1$s is the program, %2$d and %3$d the lowest
// and highest gain the band controls take, %4$s the bands by number and
// centre.
constexpr const char kHelpFormat[] =
    "Usage: %1$s [OPTION]... INPUT OUTPUT\n"
    "  or:  %1$s [OPTION]... --output-dir=DIR INPUT...\n"
    "  or:  %1$s --response [OPTION]...\n"
    "  or:  %1$s --to-card=N [OPTION]...\n"
    "  or:  %1$s --fit=TARGET [OPTION]... [INPUT OUTPUT]\n"
    "Equalize the sound file INPUT into OUTPUT with the corvalune ten-band\n"
    "equalizer, sample for sample as the ALSA plugin equalizes the same stream,\n"
    "or show the designed magnitude response of a set of band gains, or find the\n"
    "whole-decibel gains that come closest to a target curve.\n"
    "\n"
    "Band gains (exactly one of -g, -P, -c, --fit):\n"
    "  -g, --gains=LIST      ten gains in dB separated by commas, band 0 first,\n"
    "                        numbered as the band controls (%4$s),\n"
    "                        each from %2$d to %3$d\n"
    "  -P, --preset=NAME     a named set of gains, built-in or yours\n"
    "                        (see --list-presets)\n"
    "  -c, --from-card=N     the gains and the \"Corvalune Enabled\" switch that\n"
    "                        sound card N holds now; while the switch is off the\n"
    "                        samples pass unchanged, as through the plugin; alone,\n"
    "                        prints them and the preamp\n"
    "      --fit=TARGET      the gains whose designed response comes closest to\n"
    "                        the curve in the file TARGET (see below); prints\n"
    "                        them, the error and the preamp the result needs\n"
    "      --fit-column=NAME the column of TARGET's table that holds the curve,\n"
    "                        named as in its header\n"
    "      --fit-range=LO-HI the frequencies the fit matches, in Hz (default\n"
    "                        20-20000); --rate sets the rate it designs for, a\n"
    "                        file INPUT its own\n"
    "      --unlimited       accept gains outside %2$d..%3$d dB, which the card's\n"
    "                        controls cannot reach but the engine takes\n"
    "      --list-presets    print the presets, built-in then yours, their gains\n"
    "                        and the preamp each needs, then exit\n"
    "      --list-controls   print the names of the plugin's controls, one a line:\n"
    "                        \"Corvalune Enabled\", then the band controls, lowest\n"
    "                        band first, then the ready PCM's preamp, then exit\n"
    "\n"
    "Presets of your own (files in $XDG_CONFIG_HOME/corvalune/presets/, by default\n"
    "~/.config/corvalune/presets/):\n"
    "      --save-preset=NAME  store the gains given (-g, -P, -c or --fit) as NAME:\n"
    "                        letters, digits, '-', '_', '.', '+', not a built-in's\n"
    "      --description=TEXT  with --save-preset: a line saying what it is for\n"
    "      --delete-preset=NAME  remove your preset NAME, then exit\n"
    "\n"
    "Card:\n"
    "  -t, --to-card=N       write the gains onto the band controls of sound card\n"
    "                        N, set \"Corvalune Preamp\" where the card has it,\n"
    "                        and switch \"Corvalune Enabled\" on; creates\n"
    "                        nothing (the controls appear when a corvalune PCM\n"
    "                        on the card is opened once)\n"
    "      --off             with --to-card: switch \"Corvalune Enabled\" off\n"
    "                        instead and set \"Corvalune Preamp\" to 0 dB, so that\n"
    "                        off plays at the source's level (gains are then\n"
    "                        optional)\n"
    "      --preamp=DB|keep  with --to-card: set \"Corvalune Preamp\", the ready\n"
    "                        PCM's level in front of the equalizer, to DB (0 or\n"
    "                        below), or keep it; by default it is set to the\n"
    "                        headroom the gains need (their designed response's\n"
    "                        highest point, rounded up to the control's 0.5 dB)\n"
    "A card N is its number or its ALSA id, e.g. Loopback (see /proc/asound/cards).\n"
    "\n"
    "Response:\n"
    "  -r, --response        print the designed response at the band centres and\n"
    "                        on the third-octave grid instead of processing files\n"
    "  -R, --rate=RATE       sample rate of the response in Hz: 48000 (default),\n"
    "                        44100, 32000, 16000 or 8000\n"
    "  -p, --plot=FILE.png   also draw the response into FILE.png with gnuplot\n"
    "                        (implies --response)\n"
    "\n"
    "Files:\n"
    "  For files, --preamp=DB|auto scales the samples by DB (0 or below) in front\n"
    "  of the equalizer, or by minus the highest point of the designed response\n"
    "  (auto); without it the output is the engine's, and clipping is counted and\n"
    "  warned of.\n"
    "      --format=F        write OUTPUT's samples as 8, 16, 24, 32, float or\n"
    "                        double instead of INPUT's sample format\n"
    "      --type=EXT        write the container EXT names (flac, wav, ogg, opus,\n"
    "                        mp3, ...) whatever OUTPUT's name; with --output-dir\n"
    "                        the outputs' extension\n"
    "      --output-dir=DIR  equalize every INPUT into DIR under its own name\n"
    "  -j, --jobs=N          with --output-dir: N files at once (default: one per\n"
    "                        core)\n"
    "      --force           with --output-dir: replace outputs that exist\n"
    "\n"
    "Other:\n"
    "  -v, --verbose         say what was done with the file, its preamp and peak\n"
    "  -h, --help            display this help and exit\n"
    "  -V, --version         output version information and exit\n"
    "\n"
    "INPUT may hold 8-, 16-, 24- or 32-bit, float or double samples, or MP3,\n"
    "Vorbis, Opus and the other codecs libsndfile decodes, in any number of\n"
    "channels, at any rate from 8000 to 192000 Hz, in any container libsndfile\n"
    "reads (WAV, AIFF, FLAC, Ogg, ...). 24-bit samples go through the 32-bit\n"
    "routine and return to 24 bits by dropping the low byte. OUTPUT keeps\n"
    "INPUT's sample format, in the container its extension names (.wav, .flac,\n"
    ".aiff, .ogg, .opus, .mp3...; refused when it cannot hold the samples),\n"
    "else in INPUT's; it takes its name only when complete. '-' is standard\n"
    "input or output (WAV unless --type says otherwise).\n"
    "Float samples are equalized without scaling or clipping.\n"
    "\n"
    "TARGET holds rows of a frequency in Hz and a gain in dB, separated by a comma,\n"
    "a semicolon (then a decimal comma is fine) or blanks, with or without a header\n"
    "line, or one line 'GraphicEQ: 20 -1.2; 21 -1.1; ...', or Equalizer APO's\n"
    "'Filter N: ON PK Fc 1000 Hz Gain -3 dB Q 1.41' lines (PK, LS, HS, LSC, HSC,\n"
    "LP, HP), whose response at the fit's rate is then the target. A header that\n"
    "names more than two columns needs --fit-column, unless one is 'equalization'.\n"
    "A Preamp: line is reported, not fitted. The fit minimizes the squared dB\n"
    "error over log frequency at the target's points, in whole decibels within\n"
    "%2$d..%3$d (-60..60 with --unlimited).\n"
    "\n"
    "Exit status: 0 on success, 1 when a file, the target, a card or the plot\n"
    "fails, 2 for a wrong command line (an unknown option, a bad gains list, an\n"
    "unknown preset, ...).\n"
    "\n"
    "Examples:\n"
    "  %1$s --gains 6,6,0,0,0,-3,0,0,4,4 in.wav out.wav\n"
    "  %1$s --preset loudness --preamp auto --output-dir eq/ *.flac\n"
    "  %1$s --response --preset loudness --rate 44100 --plot loudness.png\n"
    "  %1$s --from-card 0 --response\n"
    "  %1$s --to-card 0 --preset loudness\n"
    "  %1$s --fit headphones.csv --save-preset phones --description 'HD 600'\n"
    "  %1$s --fit headphones.csv --plot fit.png\n";

// The band list is built at run time and passed in as the fourth argument, so the help follows the
// engine's bands and the gain limits without a change to its text.
void print_help()
{
    // The bands by number and centre, broken after the second so that the
    // lines stay within 80 columns.
    std::string bands = band_centres_text();
    // The match is the separator in front of band 2, and the space after the digit keeps a number
    // such as 20 from matching. Only the two characters of the separator are replaced, so "2 "
    // stays and opens the new line under 24 blanks, the help's text column. Without a match the
    // list stays on one line.
    if (const std::size_t second = bands.find(", 2 "); second != std::string::npos)
        bands.replace(second, 2, ",\n                        ");
    // The numbered conversions let one argument appear many times in the text, so the arguments
    // must keep the order the format's numbers give them. A literal percent sign added to the help
    // has to be doubled.
    std::printf(kHelpFormat, kProgram, PLUGIN_CONTROL_GAIN_MIN, PLUGIN_CONTROL_GAIN_MAX,
                bands.c_str());
}

// The widths only pad: a name longer than 10 characters is printed whole and pushes the rest of
// its row to the right.
void print_presets()
{
    for (const listed_preset &p : all_presets())
        std::printf("%-10s %-24s %s\n", p.name.c_str(), format_gains(p.gains).c_str(),
                    listed_description(p).c_str());
}

// The names the plugin's configurations give its controls.
void print_controls()
{
    // The switch, the bands and the preamp come out in this fixed order, which the help promises,
    // so a script may rely on the line positions.
    std::printf("%s\n", PLUGIN_CONTROL_ENABLED_NAME);
    for (std::size_t b = 0; b < kBands; b++)
        std::printf("%s\n", band_control_name(b).c_str());
    // The temporary std::string gives printf the terminated text that %s needs, and it lives until
    // the call is over.
    std::printf("%s\n", std::string(kPreampElement).c_str());
}

// Accepts a whole decimal number only. Since 0 is refused here, a zero in command_line::jobs can
// mean that -j was not given, and check_file_options depends on that.
unsigned parse_jobs(const char *text)
{
    char *end = nullptr;
    const long jobs = std::strtol(text, &end, 10);
    // An empty text needs its own test, because strtol leaves end at its terminator and would pass
    // it as 0 read to the end. "4x" fails on *end. A number too large for long comes back as
    // LONG_MAX and fails the upper bound, so the cast below sees only values that fit.
    if (!*text || *end || jobs < 1 || jobs > static_cast<long>(kMaxBatchJobs))
        throw usage_error(std::string("--jobs: '") + text + "' is not a number of files from 1 to " +
                          std::to_string(kMaxBatchJobs));
    return static_cast<unsigned>(jobs);
}

// Gives one of three requests: keep, automatic or a given level. Both words are accepted here
// whatever the mode, because --to-card may come later on the command line; check_command_line
// refuses "keep" for files afterwards.
preamp_request parse_preamp(const char *text)
{
    preamp_request request;
    if (std::string_view(text) == "keep") {
        request.mode = preamp_request::keep;
        return request;
    }
    // "auto" is the default-constructed request, the same one run_to_card uses when --preamp is
    // absent.
    if (std::string_view(text) == "auto")
        return request; // the headroom the gains need

    char *end = nullptr;
    const double db = std::strtod(text, &end);
    // strtod also reads "inf" and "nan", which isfinite turns away. A positive level is refused
    // because the preamp only makes room in front of the equalizer: "-6.5" is taken as -6.5 dB,
    // "6.5" is an error.
    if (!*text || *end || !std::isfinite(db) || db > 0)
        throw usage_error(std::string("--preamp: '") + text +
                          "' is neither a level in dB of 0 or below nor 'keep'");
    request.mode = preamp_request::given;
    request.db = db;
    return request;
}

// What --to-card says about "Corvalune Preamp": the level it set, or, on a
// card without it, what to put in front of the equalizer instead.
void report_preamp(int card, const preamp_request &request, const preamp_outcome &outcome,
                   const band_gains *gains, bool off)
{
    const std::string name(kPreampName);
    // The order of these branches guards a pointer. gains is null only when no source of gains was
    // given, which check_command_line allows only together with --off. The first branch takes the
    // automatic case with --off, so the second, which dereferences gains, is reached only with
    // gains present.
    if (outcome.present) {
        if (outcome.written && request.mode == preamp_request::automatic && off)
            std::printf("card %d: %s at %.1f dB (the equalizer is off)\n", card, name.c_str(),
                        outcome.db);
        else if (outcome.written && request.mode == preamp_request::automatic)
            std::printf("card %d: %s at %.1f dB (the gains' designed response peaks at %+.2f dB)\n",
                        card, name.c_str(), outcome.db, highest_point_db(*gains));
        else if (outcome.written)
            std::printf("card %d: %s at %.1f dB\n", card, name.c_str(), outcome.db);
        else if (request.mode == preamp_request::keep)
            std::printf("card %d: %s kept at %.1f dB\n", card, name.c_str(), outcome.db);
        // The advice below is for a card without the control only.
        return;
    }
    // Advice is given only when the preamp was left to the program and the gains really need
    // headroom. A level the user chose, --off, missing gains or a need of 0 dB end here without a
    // word, and this test is also what lets the message dereference gains.
    if (request.mode != preamp_request::automatic || !gains || off || outcome.needed_db >= 0)
        return;
    // Goes to standard error, unlike the reports above, since the preamp was not set. needed_db is
    // negative here and is negated for the text: -6.5 reads "lower the level by 6.5 dB".
    std::fprintf(stderr,
                 "%s: card %d has no '%s' control: these gains raise the level by up to %.2f dB,\n"
                 "which clips loud passages. Put a softvol in front of the corvalune PCM and run\n"
                 "this again to set it:\n"
                 "  pcm.corvalune_preamp { type softvol slave.pcm \"YOUR_CORVALUNE_PCM\"\n"
                 "    control { name \"%s\" card %d count 1 }\n"
                 "    min_dB -24.0 max_dB 0.0 resolution 49 }\n"
                 "or lower the level by %.1f dB before it (the ready PCM corvalune has this preamp).\n",
                 kProgram, card, name.c_str(), highest_point_db(*gains),
                 std::string(kPreampElement).c_str(), card, -outcome.needed_db);
}

// Nominal third-octave frequencies from 20 Hz to 20 kHz.
constexpr double kThirdOctaves[] = {20,   25,   31.5, 40,    50,    63,    80,    100,
                                    125,  160,  200,  250,   315,   400,   500,   630,
                                    800,  1000, 1250, 1600,  2000,  2500,  3150,  4000,
                                    5000, 6300, 8000, 10000, 12500, 16000, 20000};

// With enabled false the designed values are printed as 0 dB, while the "set dB" column still
// shows the gains the card holds, so the reader sees both what is stored and what is heard.
void print_response(const designed_response &response, const band_gains &gains, bool enabled,
                    const std::string &what)
{
    const uint32_t rate = response.rate();
    std::printf("Designed response at %u Hz, %s\n", rate, what.c_str());
    if (!enabled)
        std::printf("The equalizer is switched off: samples pass unchanged (0 dB).\n");
    std::printf("\n band  centre    set dB  designed dB\n");
    const auto &centres = band_centres();
    for (std::size_t b = 0; b < kBands; b++) {
        const double designed = enabled ? response.db_at(centres[b]) : 0.0;
        // The label is printed by length with %.*s, which needs no terminator after it; the
        // precision must be an int, hence the cast.
        std::printf(" %4zu  %-8.*s  %+6.1f  %+11.2f\n", b,
                    static_cast<int>(band_label(b).size()), band_label(b).data(), gains[b],
                    designed);
    }
    std::printf("\nThird-octave grid (Hz: dB):\n");
    int column = 0;
    for (double f : kThirdOctaves) {
        // A digital response has no meaning from half the rate up. The table ascends, so the first
        // such frequency ends the loop: at 32000 Hz the limit is 16000 and 12500 is the last one
        // printed, at 8000 Hz it is 3150, at 48000 Hz all 31 appear.
        if (f >= rate / 2.0)
            break;
        const double db = enabled ? response.db_at(f) : 0.0;
        std::printf("  %6s %+6.2f", hz_text(f).c_str(), db);
        // Five values make a row. At 8000 Hz the 23 values fill four rows and leave three over.
        if (++column == 5) {
            std::printf("\n");
            column = 0;
        }
    }
    // Closes a last row that is not full. After a full one column is 0 again, and a newline here
    // would add a blank line.
    if (column)
        std::printf("\n");
}

// Draws the curve of gains that did not come from a fit; run_response takes fit_plot for those
// that did.
void plot_response(const designed_response &response, bool enabled, const std::string &what,
                   const std::string &path)
{
    plot_request request;
    request.title = "corvalune designed response, " + what + ", " +
                    std::to_string(response.rate()) + " Hz";
    request.png_path = path;
    // The axis ends at 20 kHz or at half the rate, whichever is lower: 20000 at 48000 Hz, 8000 at
    // 16000 Hz. The curve and the markers below both use this limit.
    request.freq_hi = std::min(20000.0, response.rate() / 2.0);
    plot_curve curve;
    curve.title = enabled ? "designed" : "designed (equalizer off)";
    curve.colour = "#1f5fbf";
    // 48 points to the octave make the polyline look smooth, well above the three to the octave of
    // the printed grid.
    for (double f : log_grid(request.freq_lo, request.freq_hi, 48)) {
        curve.freq.push_back(f);
        curve.db.push_back(enabled ? response.db_at(f) : 0.0);
    }
    const auto &centres = band_centres();
    // Centres beyond the right edge of the plot get no marker. The others are evaluated at the
    // centre itself, not read off the nearest curve point, so they agree with the printed table.
    for (std::size_t b = 0; b < kBands; b++)
        if (centres[b] <= request.freq_hi)
            request.markers.push_back({centres[b], enabled ? response.db_at(centres[b]) : 0.0,
                                       hz_text(centres[b])});
    // The curve is handed over by move once its points are complete; it must not be used after
    // this.
    request.curves.push_back(std::move(curve));
    write_plot(request);
}

// What the command line asks for.
struct command_line {
    // An unset optional means that the option was not given, which check_command_line needs to
    // tell from an option given with an empty text. Giving an option twice overwrites the first
    // value, so the last one counts.
    std::optional<std::string> gains_text, preset_name, plot_path, fit_path, fit_column;
    std::optional<std::string> save_name, delete_name, description; // the user's presets
    std::optional<fit_range> range;
    // Optional because 0 is a valid card number and cannot stand for "not given".
    std::optional<int> card, to_card;
    // Left unset rather than preset to 48000, so that check_command_line can refuse --rate where
    // it has no effect. The default is filled in where the rate is used.
    std::optional<uint32_t> rate;
    // Unset and automatic differ for files: unset leaves the samples' level alone and lets
    // file_notes warn of clipping, automatic scales them. For --to-card the two are the same.
    std::optional<preamp_request> preamp;
    bool unlimited = false, response = false, verbose = false, off = false;
    std::optional<std::string> output_dir, type;
    int subtype = 0;   // --format
    unsigned jobs = 0; // -j
    bool force = false;
    std::vector<std::string> files; // the operands after the options
    int sources = 0;                // how many of -g, -P, -c, --fit gave gains
};

// An option that does its whole job at once, where getopt meets it.
enum class at_once { none, list_presets, list_controls, help, version, delete_preset };

// This program's own options. The table and the loop in parse_command_line
// have the form getopt_long gives every program, so the other tool's look
// alike.
enum { opt_unlimited = 256, opt_list_presets, opt_off, opt_fit, opt_fit_range,
       opt_list_controls, opt_fit_column, opt_preamp, opt_format, opt_type, opt_output_dir,
       opt_force, opt_save_preset, opt_delete_preset, opt_description };

// The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
// option, so the two can be told apart. A colon after a letter means that it takes an argument.
constexpr const char *kShortOptions = ":g:P:c:t:rR:p:j:vhV";

// An option with a short form returns its letter; the rest return values from 256 up, which no
// character has, so one switch value names one option. getopt_long also takes unambiguous
// beginnings: --rat is --rate, but --list is refused because two names start with it. A new name
// can therefore make a shortened form stop working. The row of zeros ends the table.
const option kLongOptions[] = {
    {"gains", required_argument, nullptr, 'g'},
    {"preset", required_argument, nullptr, 'P'},
    {"from-card", required_argument, nullptr, 'c'},
    {"to-card", required_argument, nullptr, 't'},
    {"off", no_argument, nullptr, opt_off},
    {"preamp", required_argument, nullptr, opt_preamp},
    {"fit", required_argument, nullptr, opt_fit},
    {"fit-range", required_argument, nullptr, opt_fit_range},
    {"fit-column", required_argument, nullptr, opt_fit_column},
    {"unlimited", no_argument, nullptr, opt_unlimited},
    {"list-presets", no_argument, nullptr, opt_list_presets},
    {"save-preset", required_argument, nullptr, opt_save_preset},
    {"description", required_argument, nullptr, opt_description},
    {"delete-preset", required_argument, nullptr, opt_delete_preset},
    {"list-controls", no_argument, nullptr, opt_list_controls},
    {"response", no_argument, nullptr, 'r'},
    {"rate", required_argument, nullptr, 'R'},
    {"plot", required_argument, nullptr, 'p'},
    {"format", required_argument, nullptr, opt_format},
    {"type", required_argument, nullptr, opt_type},
    {"output-dir", required_argument, nullptr, opt_output_dir},
    {"jobs", required_argument, nullptr, 'j'},
    {"force", no_argument, nullptr, opt_force},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The options that do their whole job at once: which job option c asks
// for, at_once::none for every other option.
at_once option_at_once(command_line &cl, int c)
{
    switch (c) {
    case opt_list_presets:
        return at_once::list_presets;
    case opt_delete_preset:
        // run reads this name once parsing has stopped, so it is stored before the job is
        // returned.
        cl.delete_name = optarg;
        return at_once::delete_preset;
    case opt_list_controls:
        return at_once::list_controls;
    case 'h':
        return at_once::help;
    case 'V':
        return at_once::version;
    default:
        return at_once::none;
    }
}

// The options that say where the gains come from and go to, and the user's
// presets: applies option c to cl, or returns false when c is none of them.
bool apply_gains_option(command_line &cl, int c)
{
    // The parsers throw on a bad value at once, so errors of this kind surface in the order the
    // options were typed. Texts that need more context, such as the gains list, whose limits
    // depend on --unlimited, are only stored here and parsed in choose_gains.
    switch (c) {
    case 'g':
        cl.gains_text = optarg;
        break;
    case 'P':
        cl.preset_name = optarg;
        break;
    case 'c':
        cl.card = parse_card(optarg, "--from-card");
        break;
    case 't':
        cl.to_card = parse_card(optarg, "--to-card");
        break;
    case opt_off:
        cl.off = true;
        break;
    case opt_preamp:
        cl.preamp = parse_preamp(optarg);
        break;
    case opt_fit:
        cl.fit_path = optarg;
        break;
    case opt_fit_range:
        cl.range = parse_fit_range(optarg);
        break;
    case opt_fit_column:
        cl.fit_column = optarg;
        break;
    case opt_unlimited:
        cl.unlimited = true;
        break;
    case opt_save_preset:
        cl.save_name = optarg;
        break;
    case opt_description:
        cl.description = optarg;
        break;
    // Not an error yet: apply_option offers the option to the other group next.
    default:
        return false;
    }
    return true;
}

// The options of the response and of the files written: applies option c
// to cl, or returns false when c is none of them.
bool apply_output_option(command_line &cl, int c)
{
    switch (c) {
    case 'r':
        cl.response = true;
        break;
    case 'R':
        cl.rate = parse_rate("rate", optarg);
        break;
    case 'p':
        cl.plot_path = optarg;
        // A plot is part of the response job, so --plot alone selects that mode and the checks for
        // --response apply to it.
        cl.response = true;
        break;
    case opt_format:
        cl.subtype = parse_sample_format(optarg);
        break;
    case opt_type:
        cl.type = parse_file_type(optarg);
        break;
    case opt_output_dir:
        cl.output_dir = optarg;
        break;
    case 'j':
        // Never stores 0, which stays the mark for "not given".
        cl.jobs = parse_jobs(optarg);
        break;
    case opt_force:
        cl.force = true;
        break;
    case 'v':
        cl.verbose = true;
        break;
    default:
        return false;
    }
    return true;
}

// Applies the option getopt_long returned as c (its argument in optarg);
// says which job it does at once, if any. An option this program does not
// know, or one without its argument, is a usage error.
at_once apply_option(command_line &cl, int c, char **argv)
{
    if (const at_once job = option_at_once(cl, c); job != at_once::none)
        return job;
    // The second group is tried only if the first did not know the option. The ':' and '?' that
    // getopt_long returns for errors match no case in either, so they end up here as well.
    if (!apply_gains_option(cl, c) && !apply_output_option(cl, c))
        throw option_error(c, argv);
    return at_once::none;
}

// Reads the options as getopt_long gives them; stops at the first one that
// does its job at once, and says which.
at_once parse_command_line(int argc, char **argv, command_line &cl)
{
    // Stops getopt_long from printing messages of its own; option_error words them instead.
    opterr = 0;
    int c;
    // Options act from left to right and the first at-once job ends the reading. "--help --jobs 0"
    // prints the help, while "--jobs 0 --help" fails in parse_jobs before the help is met. After
    // such a job files and sources stay empty, so run must handle it before check_command_line.
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1)
        if (const at_once job = apply_option(cl, c, argv); job != at_once::none)
            return job;
    // When getopt_long returns -1, optind is the index of the first operand. This must come after
    // the loop, since glibc moves operands that stand between options to the end of argv.
    cl.files.assign(argv + optind, argv + argc);
    // Counts kinds of source, not occurrences: -P twice is one source, the later name, while -g
    // with -P makes two and is refused.
    cl.sources = (cl.gains_text ? 1 : 0) + (cl.preset_name ? 1 : 0) + (cl.card ? 1 : 0) +
                 (cl.fit_path ? 1 : 0);
    return at_once::none;
}

// The options of file output, which need files to write.
void check_file_options(const command_line &cl)
{
    // Only modes that never write a sound file are refused here. A missing operand is left to the
    // later checks in check_command_line.
    if ((cl.subtype || cl.type) && (cl.to_card || cl.response))
        throw usage_error("--format and --type apply to files");
    if ((cl.jobs || cl.force) && !cl.output_dir)
        throw usage_error("--jobs and --force apply to --output-dir");
}

// Options that do not go together, and operands that do not fit the mode.
void check_command_line(const command_line &cl)
{
    // The first rule broken is the one reported, so the order of the tests picks the message. What
    // passes is a promise to the code after it: at most one source of gains, no operands with
    // --response, --to-card or --save-preset, and exactly two operands wherever run_files is
    // reached.
    if (cl.off && !cl.to_card)
        throw usage_error("--off applies to --to-card");
    // Without a card a preamp needs files to scale. "--preset loudness --preamp auto in.wav
    // out.wav" passes, while the same with --response, or with no files, stops here.
    if (cl.preamp && !cl.to_card && (cl.response || cl.files.empty()))
        throw usage_error("--preamp applies to --to-card");
    // "keep" leaves a card's control as it is, and files have no such control. options_of relies
    // on this test, as it takes any request that is not automatic for a level.
    if (cl.preamp && !cl.to_card && cl.preamp->mode == preamp_request::keep)
        throw usage_error("--preamp=keep applies to --to-card");
    check_file_options(cl);
    // Switching a card off is the one job that needs no gains; choose_gains then returns its
    // defaults and run_to_card passes none on.
    if (cl.sources == 0 && !(cl.to_card && cl.off))
        throw usage_error("no gains given: use --gains, --preset or --from-card");
    if (cl.sources > 1)
        throw usage_error("--gains, --preset, --from-card and --fit exclude each other");
    if (cl.range && !cl.fit_path)
        throw usage_error("--fit-range applies to --fit");
    if (cl.fit_column && !cl.fit_path)
        throw usage_error("--fit-column applies to --fit");
    if (cl.description && !cl.save_name)
        throw usage_error("--description applies to --save-preset");
    // Saving is a job of its own and run takes it first, so other work asked for alongside would
    // be dropped without notice.
    if (cl.save_name && (cl.to_card || cl.response || !cl.files.empty()))
        throw usage_error("--save-preset takes no files, no --to-card and no --response");

    const std::size_t files = cl.files.size();
    if (cl.to_card && (cl.response || files))
        throw usage_error("--to-card takes no files and no --response");
    if (cl.response && files)
        throw usage_error("--response takes no files");
    // A fit alone prints its gains.
    if (cl.output_dir && files == 0)
        throw usage_error("--output-dir needs at least one INPUT");
    // A fit alone, a card alone and a preset to save take no files either.
    const bool no_files = cl.fit_path || (cl.card && cl.sources == 1) || cl.save_name;
    // Reached by the modes that read INPUT and OUTPUT. Two operands pass, and none pass when a
    // fit, a card alone or a preset to save explains it. "--fit t.csv in.wav" has one and is told
    // that an operand is missing; a shell pattern that expands to three names is told that there
    // are too many.
    if (!cl.response && !cl.to_card && !cl.output_dir && files != 2 &&
        !(no_files && files == 0))
        throw usage_error(files < 2 ? "missing file operand: need INPUT and OUTPUT"
                                    : "too many file operands: need INPUT and OUTPUT");
    // The rate is a design input only where no file sets it: for a response, and for a fit without
    // files, including one that goes on to a card or a preset.
    if (cl.rate && (files || (!cl.response && !cl.fit_path)))
        throw usage_error("--rate applies to --response; a file keeps its own rate");
}

// The gains the command line gives, and how to name them.
struct chosen_gains {
    // Starts as 0 dB in every band, which is what remains when --to-card --off is given without
    // gains.
    band_gains gains{};
    // Only --from-card can clear this. Gains typed, named or fitted count as switched on.
    bool enabled = true;
    std::string what;
    // Set for --fit only; run_response tests it to choose the plot and to put a blank line after
    // the report.
    std::optional<fit_result> fit;
};

// Resolves the single source that check_command_line let through, so the order of the branches
// decides nothing. Each branch also words the description that the reports and notes print. The
// fit branch prints its report right away, ahead of the output of the job itself.
chosen_gains choose_gains(const command_line &cl)
{
    chosen_gains chosen;
    if (cl.fit_path) {
        fit_options options;
        // run_response falls back to the same 48000, so a fit and the response printed after it
        // are for one rate. Change the two together.
        options.rate = cl.rate.value_or(48000);
        // The filters are designed for the rate they will run at, so a file's rate replaces the
        // default; --rate cannot conflict, as it is refused with files. With --output-dir the
        // first input decides for the whole batch. A rate that is not accepted leaves the default
        // in place.
        if (!cl.files.empty())
            if (const uint32_t file_rate = sound_file_rate(cl.files[0]);
                file_rate_accepted(file_rate))
                options.rate = file_rate;
        options.range = cl.range;
        options.unlimited = cl.unlimited;
        // The rate has to be settled before this line. A target made of filter lines is turned
        // into a curve at that rate, and the fit must design for the same one.
        chosen.fit = fit_target(read_target(*cl.fit_path, {options.rate, cl.fit_column}), options);
        chosen.gains = chosen.fit->gains;
        chosen.what = "fit of " + *cl.fit_path + " (" + format_gains(chosen.gains) + " dB)";
        std::fputs(fit_report(*chosen.fit).c_str(), stdout);
    } else if (cl.gains_text) {
        chosen.gains = parse_gains(*cl.gains_text, cl.unlimited);
        chosen.what = "gains " + format_gains(chosen.gains) + " dB";
    } else if (cl.preset_name) {
        chosen.gains = named_preset_gains(*cl.preset_name);
        chosen.what = "preset " + *cl.preset_name + " (" + format_gains(chosen.gains) + " dB)";
    } else if (cl.card) {
        // The switch is taken along with the gains: while it is off, files pass unchanged and the
        // response is shown as 0 dB.
        const card_settings settings = read_card_settings(*cl.card);
        chosen.gains = settings.gains;
        chosen.enabled = settings.enabled;
        chosen.what = "card " + std::to_string(*cl.card) + " (" + format_gains(chosen.gains) +
                      " dB, " + (chosen.enabled ? "on" : "off") + ")";
        // The preamp goes into the description only. It is not applied to files or added to the
        // response, which stay the equalizer's own.
        if (settings.preamp_db) {
            char level[48];
            std::snprintf(level, sizeof level, ", preamp %.1f dB", *settings.preamp_db);
            chosen.what += level;
        } else {
            chosen.what += ", no preamp control";
        }
    }
    return chosen;
}

// --to-card: the gains (when given), the preamp and the switch onto the card.
int run_to_card(const command_line &cl, const chosen_gains &chosen)
{
    // A null pointer stands for "no gains given", so the zeros that chosen holds by default are
    // not mistaken for a request to flatten the bands.
    const band_gains *gains = cl.sources ? &chosen.gains : nullptr;
    const preamp_request request = cl.preamp.value_or(preamp_request{});
    const preamp_outcome outcome = write_card_settings(*cl.to_card, gains, !cl.off, request);
    // Needs the outcome of the write, because the level that was set and whether the card has the
    // control are known only then.
    report_preamp(*cl.to_card, request, outcome, gains, cl.off);
    if (cl.verbose)
        std::fprintf(stderr, "%s: card %d: %s%s\n", kProgram, *cl.to_card,
                     cl.sources ? (chosen.what + ", ").c_str() : "", cl.off ? "off" : "on");
    return 0;
}

// --save-preset: the gains stored under a name of the user's.
int run_save_preset(const command_line &cl, const chosen_gains &chosen)
{
    // Only the gains are stored. With --from-card the state of the switch and the preamp do not go
    // into the preset.
    save_user_preset(*cl.save_name, chosen.gains, cl.description.value_or(""));
    std::printf("saved preset %s (%s dB)\n", cl.save_name->c_str(),
                format_gains(chosen.gains).c_str());
    return 0;
}

// --response (and --plot): the designed response, after the fit's report.
int run_response(const command_line &cl, const chosen_gains &chosen)
{
    const designed_response designed(cl.rate.value_or(48000), chosen.gains);
    // Separates the report that choose_gains has already printed from the table.
    if (chosen.fit)
        std::printf("\n");
    print_response(designed, chosen.gains, chosen.enabled, chosen.what);
    // A fit has its own plot, built from the fit result; other gains get the plain response curve.
    if (cl.plot_path && chosen.fit)
        write_plot(fit_plot(*chosen.fit, *cl.plot_path));
    else if (cl.plot_path)
        plot_response(designed, chosen.enabled, chosen.what, *cl.plot_path);
    return 0;
}

// How the files are written, from the command line.
file_options options_of(const command_line &cl)
{
    file_options options;
    // The preamp is either worked out from the gains or a fixed number. Without --preamp neither
    // field is touched and file_options keeps its defaults.
    if (cl.preamp && cl.preamp->mode == preamp_request::automatic)
        options.preamp_auto = true;
    else if (cl.preamp)
        options.preamp_db = cl.preamp->db;
    // "-" has no extension to name a container, so standard output gets WAV unless --type says
    // otherwise. The conditional as a whole is the fallback, because && binds tighter than ?:.
    options.type = cl.type.value_or(cl.files.size() == 2 && cl.files[1] == "-" ? "wav" : "");
    options.subtype = cl.subtype;
    return options;
}

// What to say about one equalized file: that it was truncated, that it
// clipped (without --preamp), and with -v what was done.
std::string file_notes(const command_line &cl, const chosen_gains &chosen,
                       const std::string &input, const std::string &output,
                       const file_summary &summary)
{
    // Returns the text instead of printing it, so that the single file and the batch can share it.
    // The lines are built one at a time in a fixed buffer, which snprintf keeps within its 1024
    // bytes.
    std::string notes;
    char line[1024];
    // A negative count means that there is no shortfall to report. With 96000 frames promised and
    // 48000 read at 48000 Hz the line says 2.000 s against 1.000 s; the casts to double keep the
    // fractions.
    if (summary.promised_frames >= 0) {
        std::snprintf(line, sizeof line,
                      "%s: warning: %s is truncated: its header promises %lld frames (%.3f s), "
                      "%lld frames (%.3f s) were read; %s holds those\n",
                      kProgram, input.c_str(), static_cast<long long>(summary.promised_frames),
                      static_cast<double>(summary.promised_frames) / summary.rate,
                      static_cast<long long>(summary.frames),
                      static_cast<double>(summary.frames) / summary.rate, output.c_str());
        notes += line;
    }
    if (summary.non_finite > 0) {
        std::snprintf(line, sizeof line,
                      "%s: warning: %s holds %lld samples that are not numbers (NaN or "
                      "infinite), the first in frame %lld; %s has silence in their place\n",
                      kProgram, input.c_str(), static_cast<long long>(summary.non_finite),
                      static_cast<long long>(summary.first_non_finite), output.c_str());
        notes += line;
    }
    // A user who gave --preamp has already chosen the level, so the advice is left out.
    if (summary.clipped > 0 && !cl.preamp) {
        // The advice takes the higher of the designed peak and the measured one and rounds up to
        // 0.1 dB. A designed 6.02 dB with a sample peak of 1.5 (3.52 dB) gives 60.2, then 61, so
        // -6.1; a sample peak of 2.5 (7.96 dB) would win and give -8.0. Taking off 1e-9 keeps an
        // exact 6.0 from becoming 6.1 through rounding noise, and the floor under the peak keeps
        // log10 away from 0.
        std::snprintf(line, sizeof line,
                      "%s: warning: %s: %lld of %lld samples (%.2f%%) clipped at full scale; "
                      "--preamp=%.1f leaves room for them (the designed response rises to "
                      "%+.2f dB)\n",
                      kProgram, output.c_str(), static_cast<long long>(summary.clipped),
                      static_cast<long long>(summary.samples),
                      100.0 * static_cast<double>(summary.clipped) /
                          static_cast<double>(summary.samples),
                      -std::ceil(std::max(summary.design_peak_db,
                                          20 * std::log10(std::max(summary.peak, 1e-9))) *
                                     10 - 1e-9) / 10,
                      summary.design_peak_db);
        notes += line;
    }
    if (cl.verbose) {
        std::snprintf(line, sizeof line, "%s: %s -> %s: %s, %u Hz, %u channel%s, %lld frames, %s%s\n",
                      kProgram, input.c_str(), output.c_str(), summary.format.c_str(),
                      summary.rate, summary.channels, summary.channels == 1 ? "" : "s",
                      static_cast<long long>(summary.frames), chosen.what.c_str(),
                      chosen.enabled ? "" : ": equalizer off, copied unchanged");
        notes += line;
        // The peak is linear, with 1 as full scale: 0.5 prints as -6.02 dBFS. Pure silence has no
        // logarithm and is shown as minus infinity.
        std::snprintf(line, sizeof line, "%s: %s: preamp %.2f dB, peak %.2f dBFS\n", kProgram,
                      output.c_str(), summary.preamp_db,
                      summary.peak > 0 ? 20 * std::log10(summary.peak) : -HUGE_VAL);
        notes += line;
    }
    return notes;
}

// INPUT OUTPUT: the file equalized, or copied while the card's switch is off.
int run_files(const command_line &cl, const chosen_gains &chosen)
{
    // Both indexes exist because run gets here only with exactly two operands.
    const std::string &input = cl.files[0];
    const std::string &output = cl.files[1];
    const file_summary summary =
        equalize_file(input, output, chosen.gains, chosen.enabled, options_of(cl));
    // Notes go to standard error, so that standard output carries nothing but samples when OUTPUT
    // is '-'. fputs and not fprintf, because file names and the percentage in the text may hold
    // '%' signs.
    std::fputs(file_notes(cl, chosen, input, output, summary).c_str(), stderr);
    return 0;
}

// --output-dir DIR INPUT...: every input into DIR, several at once.
int run_batch_files(const command_line &cl, const chosen_gains &chosen)
{
    // Checked before an input is opened, so that a wrong directory gives one message and not one
    // for each file. stat follows links, so a link to a directory is accepted.
    struct stat dir {};
    if (stat(cl.output_dir->c_str(), &dir) != 0)
        throw tool_error(*cl.output_dir + ": " + std::strerror(errno));
    if (!S_ISDIR(dir.st_mode))
        throw tool_error(*cl.output_dir + ": is not a directory");
    batch_request request;
    request.inputs = cl.files;
    request.dir = *cl.output_dir;
    request.type = cl.type.value_or("");
    // 0 is passed on when -j was not given, which leaves the number of jobs to the batch; the help
    // promises one per core.
    request.jobs = cl.jobs;
    request.force = cl.force;
    const file_options options = options_of(cl);
    // Several files may run through this at once, so it only reads what it captures. The captures
    // are references to objects that outlive run_batch, which is called below in the same scope; a
    // callback kept for longer would need copies.
    request.run = [&](const std::string &input, const std::string &output) {
        const file_summary summary =
            equalize_file(input, output, chosen.gains, chosen.enabled, options);
        return file_notes(cl, chosen, input, output, summary);
    };
    // Whatever the batch returns other than 0 becomes exit status 1, so a count could not wrap
    // round to 0 in the exit status.
    return run_batch(request, kProgram) == 0 ? 0 : 1;
}

// Picks one job and returns its exit status. The jobs that end at once come first, and neither the
// checks nor the gains are needed for them.
int run(int argc, char **argv)
{
    command_line cl;
    switch (parse_command_line(argc, argv, cl)) {
    case at_once::list_presets:
        print_presets();
        return 0;
    case at_once::list_controls:
        print_controls();
        return 0;
    case at_once::help:
        print_help();
        return 0;
    case at_once::version:
        std::printf("%s (corvalune) %s\n", kProgram, CORVALUNE_VERSION);
        return 0;
    case at_once::delete_preset:
        delete_user_preset(*cl.delete_name);
        return 0;
    case at_once::none:
        break;
    }
    // Comes before choose_gains, which reads cards and files and may run a fit: a wrong
    // combination fails before that work, and before anything is written.
    check_command_line(cl);

    const chosen_gains chosen = choose_gains(cl);
    // From here the first mode that matches wins. check_command_line has already refused the pairs
    // that would compete, such as --save-preset with --response.
    if (cl.save_name)
        return run_save_preset(cl, chosen);
    if (cl.to_card)
        return run_to_card(cl, chosen);
    if (cl.response)
        return run_response(cl, chosen);
    // choose_gains has printed the fit already, so nothing is left to do. With files the fitted
    // gains go on to equalize them below.
    if (cl.files.empty() && cl.fit_path)
        return 0; // the fit, printed
    if (cl.output_dir)
        return run_batch_files(cl, chosen);
    // Only --from-card alone gets this far without files; the other cases have returned above or
    // were refused.
    if (cl.files.empty()) {
        std::printf("%s\n", chosen.what.c_str()); // the card's settings
        return 0;
    }
    return run_files(cl, chosen);
}

} // namespace

// Sets the log mask before run, so that it is in force before the engine is first used.
int main(int argc, char **argv)
{
    // The engine logs its band layout at LOG_DEBUG: that line is the
    // plugin's diagnostics, and a tool running the same engine keeps it out
    // of the machine's log.
    setlogmask(LOG_UPTO(LOG_INFO));
    // Errors thrown in run leave through this lambda to run_tool, as nothing here catches them;
    // the value of run is the exit status of a run that did not throw.
    return run_tool(kProgram, [&] { return run(argc, argv); });
}
