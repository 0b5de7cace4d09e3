// corvalune-measure: the demo's measuring helper. It writes the test sweep
// that the demo plays through the plugin, and measures the response from
// the loopback capture against the response the engine was designed to
// have.
//
//   corvalune-measure gains (--preset NAME | --gains LIST)
//   corvalune-measure signal --gains LIST [--rate R] [--format F] [--channels N]
//                            [--seconds S] OUT.wav
//   corvalune-measure duration FILE
//   corvalune-measure analyse --reference REF.wav --capture CAP.wav --gains LIST
//                             [--title TEXT] [--plot FILE.png] [--tolerance DB]
//                             [--check-from HZ] [--check-to HZ]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <sndfile.h>
#include <string>
#include <syslog.h>
#include <vector>

#include "core/bands.h"
#include "core/cli.h"
#include "measure/measure.h"
#include "plot/plot.h"
#include "presets/presets.h"
#include "core/response.h"
#include "sound/sound_file.h"

using namespace corvalune::tool;

namespace {

constexpr const char *kProgram = "corvalune-measure";

void print_help()
{
    std::printf(
        "Usage: %1$s gains (--preset NAME | --gains LIST)\n"
        "  or:  %1$s signal --gains LIST [OPTION]... OUT.wav\n"
        "  or:  %1$s duration FILE\n"
        "  or:  %1$s analyse --reference REF.wav --capture CAP.wav --gains LIST [OPTION]...\n"
        "Make the test sweep that the demo plays through the plugin, and measure the\n"
        "response from its capture.\n"
        "\n"
        "  gains               print the ten gains of a preset or list, separated by\n"
        "                      spaces, for amixer\n"
        "  signal              write a logarithmic sweep, 10 Hz to 22 kHz, framed by\n"
        "                      silence, at a level that leaves room for the gains\n"
        "    -R, --rate=RATE       48000 (default) or another rate the plugin accepts\n"
        "    -f, --format=FORMAT   S16_LE (default) or S32_LE\n"
        "    -n, --channels=N      channels, each with the same sweep (default 2)\n"
        "    -s, --seconds=S       length of the sweep itself (default 4)\n"
        "  duration            print how long FILE plays, in whole seconds rounded up\n"
        "  analyse             measure capture over reference in 1/24-octave bands,\n"
        "                      print the table per band, and fail when the measured\n"
        "                      curve leaves the designed one by more than the tolerance\n"
        "    -t, --title=TEXT      title of the picture\n"
        "    -p, --plot=FILE.png   draw designed and measured curves\n"
        "        --tolerance=DB    largest accepted difference (default 0.5)\n"
        "        --check-from=HZ   lower end of the checked range (default 40)\n"
        "        --check-to=HZ     upper end of the checked range (default 15000)\n"
        "\n"
        "  -g, --gains=LIST    ten band gains in dB, lowest band first\n"
        "  -P, --preset=NAME   a preset of corvalune-eq (gains only)\n"
        "  -h, --help          display this help and exit\n"
        "\n"
        "Exit status: 0 on success, 1 when the measurement fails or is out of\n"
        "tolerance, 2 for a wrong command line.\n",
        kProgram);
}

double parse_number(const char *option, const char *text)
{
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (!*text || *end || !std::isfinite(v))
        throw usage_error(std::string("--") + option + ": '" + text + "' is not a number");
    return v;
}

// The long options without a short form.
enum { opt_tolerance = 256, opt_from, opt_to };

struct options {
    std::optional<band_gains> gains;
    uint32_t rate = 48000;
    int bits = 16;
    uint32_t channels = 2;
    double seconds = 4;
    std::string reference, capture, title, plot;
    double tolerance = 0.5, check_from = 40, check_to = 15000;
    std::vector<std::string> operands;
};

// One option of the command line, c as getopt_long returned it.
void apply_option(options &o, int c, char **argv)
{
    switch (c) {
    case 'g':
        o.gains = parse_gains(optarg, false);
        break;
    case 'P':
        o.gains = preset_gains(named_preset(optarg));
        break;
    case 'R':
        o.rate = parse_rate("rate", optarg);
        break;
    case 'f':
        if (std::string_view(optarg) == "S16_LE")
            o.bits = 16;
        else if (std::string_view(optarg) == "S32_LE")
            o.bits = 32;
        else
            throw usage_error(std::string("--format: ") + optarg +
                              " is not S16_LE or S32_LE");
        break;
    case 'n': {
        const double n = parse_number("channels", optarg);
        if (n < 1 || n > 8 || n != std::floor(n))
            throw usage_error("--channels: from 1 to 8");
        o.channels = static_cast<uint32_t>(n);
        break;
    }
    case 's':
        o.seconds = parse_number("seconds", optarg);
        if (o.seconds < 0.5 || o.seconds > 60)
            throw usage_error("--seconds: from 0.5 to 60");
        break;
    case 'i':
        o.reference = optarg;
        break;
    case 'o':
        o.capture = optarg;
        break;
    case 't':
        o.title = optarg;
        break;
    case 'p':
        o.plot = optarg;
        break;
    case opt_tolerance:
        o.tolerance = parse_number("tolerance", optarg);
        break;
    case opt_from:
        o.check_from = parse_number("check-from", optarg);
        break;
    case opt_to:
        o.check_to = parse_number("check-to", optarg);
        break;
    case 'h':
        print_help();
        std::exit(0);
    default:
        throw option_error(c, argv);
    }
}

options parse(int argc, char **argv)
{
    // This program's own options. The table and the loop below have the
    // form getopt_long gives every program, so the other tool's look alike.
    static const option long_options[] = {
        {"gains", required_argument, nullptr, 'g'},
        {"preset", required_argument, nullptr, 'P'},
        {"rate", required_argument, nullptr, 'R'},
        {"format", required_argument, nullptr, 'f'},
        {"channels", required_argument, nullptr, 'n'},
        {"seconds", required_argument, nullptr, 's'},
        {"reference", required_argument, nullptr, 'i'},
        {"capture", required_argument, nullptr, 'o'},
        {"title", required_argument, nullptr, 't'},
        {"plot", required_argument, nullptr, 'p'},
        {"tolerance", required_argument, nullptr, opt_tolerance},
        {"check-from", required_argument, nullptr, opt_from},
        {"check-to", required_argument, nullptr, opt_to},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":g:P:R:f:n:s:i:o:t:p:h", long_options, nullptr)) != -1)
        apply_option(o, c, argv);
    for (int i = optind; i < argc; i++)
        o.operands.emplace_back(argv[i]);
    return o;
}

const band_gains &need_gains(const options &o)
{
    if (!o.gains)
        throw usage_error("no gains given: use --gains or --preset");
    return *o.gains;
}

int cmd_gains(const options &o)
{
    std::printf("%s\n", format_gains(need_gains(o), ' ').c_str());
    return 0;
}

int cmd_signal(const options &o)
{
    if (o.operands.size() != 1)
        throw usage_error("signal: need one output file");
    const designed_response designed(o.rate, need_gains(o));
    double highest = 0;
    for (double f : log_grid(10, o.rate / 2.0, 48))
        highest = std::max(highest, designed.db_at(f));
    sweep_shape shape;
    shape.rate = o.rate;
    shape.seconds = o.seconds;
    // 6 dB of room above the loudest point of the response, never above -6 dBFS.
    shape.peak = std::min(0.5, std::pow(10.0, -(highest + 6) / 20));
    write_sound(o.operands[0], log_sweep(shape), o.channels, o.rate, o.bits);
    std::printf("test signal: %.1f s logarithmic sweep %g Hz to %g Hz at %.1f dBFS, %u Hz "
                "S%d_LE, %u channels\n",
                shape.seconds, shape.f_start, std::min(shape.f_end, 0.46 * o.rate),
                20 * std::log10(shape.peak), o.rate, o.bits, o.channels);
    return 0;
}

// What the demo waits for while the signal plays and sizes its capture by.
int cmd_duration(const options &o)
{
    if (o.operands.size() != 1)
        throw usage_error("duration: need one file");
    const sound_data sound = read_sound(o.operands[0]);
    const std::size_t frames = sound.samples.empty() ? 0 : sound.samples[0].size();
    std::printf("%zu\n", (frames + sound.rate - 1) / sound.rate);
    return 0;
}

// How many samples of the capture differ from the engine's processing of
// the reference, with the capture aligned on the reference at delay. The
// equalizer ran in the capture's sample format: a ready PCM converts the
// stream before the equalizer and the loopback carries its output as it is.
// The frames from `until` on, the sections' decay in the silence after the
// sweep, are counted apart: the loopback may drop a little of the end of a
// playback, which shifts the last few one-step values of that decay.
struct exactness {
    bool checked = false;
    long delay = 0;
    std::size_t until = 0;
    std::size_t compared = 0;
    std::size_t differing = 0;
    std::size_t first_frame = 0, last_frame = 0; // of the reference, where they differ
    std::size_t tail_differing = 0;
    double tail_max_steps = 0;
};

template <typename Sample>
std::vector<double> engine_processing(const sound_data &ref, snd_pcm_format_t format,
                                      double scale, const band_gains &gains)
{
    const std::size_t frames = ref.samples[0].size();
    std::vector<Sample> buffer(frames * ref.channels);
    for (std::size_t n = 0; n < frames; n++)
        for (uint32_t ch = 0; ch < ref.channels; ch++)
            buffer[n * ref.channels + ch] =
                static_cast<Sample>(std::nearbyint(ref.samples[ch][n] * scale));
    eq_state_ptr eq = new_plugin_eq_state(format, ref.channels, ref.rate);
    eq_set_band_gains(eq.get(), gains.data());
    eq_process(eq.get(), buffer.data(), buffer.data(), frames);
    return std::vector<double>(buffer.begin(), buffer.end());
}

exactness compare_with_engine(const sound_data &ref, const sound_data &cap,
                              const band_gains &gains, long coarse_delay, std::size_t until)
{
    exactness best;
    best.until = until;
    double scale;
    std::vector<double> expected;
    if (cap.subtype == SF_FORMAT_PCM_32) {
        scale = 2147483648.0;
        expected = engine_processing<int32_t>(ref, SND_PCM_FORMAT_S32_LE, scale, gains);
    } else if (cap.subtype == SF_FORMAT_PCM_16 && ref.subtype == SF_FORMAT_PCM_16) {
        scale = 32768.0;
        expected = engine_processing<int16_t>(ref, SND_PCM_FORMAT_S16_LE, scale, gains);
    } else {
        return best;
    }
    best.checked = true;
    best.differing = SIZE_MAX;

    const std::size_t frames = ref.samples[0].size();
    const long cap_frames = static_cast<long>(cap.samples[0].size());
    for (long delay = coarse_delay - 32; delay <= coarse_delay + 32; delay++) {
        exactness e;
        e.checked = true;
        e.delay = delay;
        e.until = until;
        for (std::size_t n = 0; n < frames; n++) {
            const long at = static_cast<long>(n) + delay;
            if (at < 0 || at >= cap_frames)
                continue;
            for (uint32_t ch = 0; ch < ref.channels; ch++) {
                const double steps = std::fabs(std::nearbyint(cap.samples[ch][at] * scale) -
                                               expected[n * ref.channels + ch]);
                if (n >= until) {
                    if (steps > 0) {
                        e.tail_differing++;
                        e.tail_max_steps = std::max(e.tail_max_steps, steps);
                    }
                    continue;
                }
                e.compared++;
                if (steps > 0) {
                    if (!e.differing)
                        e.first_frame = n;
                    e.last_frame = n;
                    e.differing++;
                }
            }
        }
        if (e.compared && e.differing < best.differing)
            best = e;
    }
    return best;
}

// Where the test signal lies in the reference, and where it arrives in the
// capture.
struct signal_span {
    std::size_t first = 0, last = 0; // the first and last sample that is not zero
    long delay = 0;                  // of the capture behind the reference
};

// The capture must hold the whole response: from the first sample of the
// sweep to half a second past its end, when the sections have decayed.
signal_span check_capture_span(const sound_data &ref, const sound_data &cap)
{
    const std::vector<double> &x = ref.samples[0];
    signal_span span;
    for (std::size_t n = 0; n < x.size(); n++)
        if (x[n] != 0) {
            if (!span.first && n)
                span.first = n;
            span.last = n;
        }
    span.delay = capture_delay(x, cap.samples[0]);
    const long first = static_cast<long>(span.first), last = static_cast<long>(span.last);
    const long decay = std::min<long>(static_cast<long>(x.size() - 1) - last, ref.rate / 2);
    if (span.delay + first < 0)
        throw tool_error("the capture starts " + std::to_string(-(span.delay + first)) +
                         " samples after the test signal began: start recording earlier");
    if (span.delay + last + decay >= static_cast<long>(cap.samples[0].size()))
        throw tool_error("the capture ends before the test signal's response did: record longer");
    return span;
}

void print_exactness(const exactness &exact, const sound_data &cap, long delay, uint32_t rate)
{
    std::printf("capture: %.2f s, the signal arrives %.1f ms after recording started\n",
                cap.samples[0].size() / static_cast<double>(rate),
                1000.0 * (exact.checked ? exact.delay : delay) / rate);
    if (!exact.checked)
        std::printf("capture not compared sample for sample (its format is not the "
                    "equalizer's)\n");
    else if (exact.differing == 0)
        std::printf("capture equals the engine's processing of the test signal, sample for "
                    "sample, up to 0.1 s past the sweep (%zu samples compared)\n",
                    exact.compared);
    else
        std::printf("capture differs from the engine's processing of the test signal in %zu of "
                    "%zu samples, between %.3f s and %.3f s of the signal\n",
                    exact.differing, exact.compared, exact.first_frame / double(rate),
                    exact.last_frame / double(rate));
    if (exact.checked && exact.tail_differing)
        std::printf("in the silence after that, %zu samples of the sections' decay differ by at "
                    "most %.0f step%s (the loopback does not keep the end of a playback "
                    "exactly)\n",
                    exact.tail_differing, exact.tail_max_steps,
                    exact.tail_max_steps == 1 ? "" : "s");
}

constexpr double kSmoothing = 1.0 / 24;

// The table: band centres, channel 1.
void print_band_table(const sound_data &ref, const sound_data &cap, const band_gains &gains,
                      const designed_response &designed)
{
    const auto &centres = band_centres();
    const std::vector<double> centre_grid(centres.begin(), centres.end());
    const std::vector<double> centre_measured =
        measure_response(ref.samples[0], cap.samples[0], ref.rate, centre_grid, kSmoothing);
    std::printf("\n band  centre    set dB  designed dB  measured dB  difference dB\n");
    for (std::size_t b = 0; b < kBands; b++) {
        const double d = designed.db_at(centres[b]);
        const double m = centre_measured[b];
        if (std::isfinite(m))
            std::printf(" %4zu  %-8s  %+6.1f  %+11.2f  %+11.2f  %+13.2f\n", b,
                        hz_text(centres[b], true).c_str(), gains[b], d, m, m - d);
        else
            std::printf(" %4zu  %-8s  %+6.1f  %+11.2f  %11s  %13s\n", b,
                        hz_text(centres[b], true).c_str(), gains[b], d, "-", "-");
    }
}

// Each channel's largest difference from the design within the checked
// range; true when every one is within the tolerance.
bool check_channels(const options &o, const std::vector<double> &grid,
                    const std::vector<double> &designed_db,
                    const std::vector<std::vector<double>> &measured)
{
    bool pass = true;
    std::printf("\n");
    for (std::size_t ch = 0; ch < measured.size(); ch++) {
        const deviation dev =
            compare_curves(grid, designed_db, measured[ch], o.check_from, o.check_to);
        const bool ok = dev.complete && dev.max_abs_db <= o.tolerance;
        pass = pass && ok;
        std::printf("channel %zu: largest difference %.3f dB at %s over %s to %s "
                    "(tolerance %.2f dB)%s: %s\n",
                    ch + 1, dev.max_abs_db, hz_text(dev.at_freq, true).c_str(),
                    hz_text(o.check_from, true).c_str(), hz_text(o.check_to, true).c_str(), o.tolerance,
                    dev.complete ? "" : ", with unmeasured points", ok ? "ok" : "FAILED");
    }
    return pass;
}

void plot_analysis(const options &o, const band_gains &gains, const designed_response &designed,
                   const std::vector<double> &grid, const std::vector<double> &designed_db,
                   const std::vector<double> &measured, double top)
{
    const auto &centres = band_centres();
    plot_request request;
    request.title = o.title.empty() ? "corvalune: designed and measured response" : o.title;
    request.png_path = o.plot;
    request.freq_hi = 20000;
    // The designed curve wide and light, the measured one thin on top of it,
    // so that both show where they coincide.
    request.curves.push_back(
        {"designed (engine coefficients)", grid, designed_db, "#8fb8ef", false, 7});
    request.curves.push_back(
        {"measured (capture / test signal)", grid, measured, "#c2410c", false, 1.6});
    request.markers_title = "band centres, labelled with the set gain";
    for (std::size_t b = 0; b < kBands; b++)
        if (centres[b] <= top) {
            char label[16];
            std::snprintf(label, sizeof label, "%+g", gains[b]);
            request.markers.push_back({centres[b], designed.db_at(centres[b]), label});
        }
    write_plot(request);
    std::printf("picture: %s\n", o.plot.c_str());
}

int cmd_analyse(const options &o)
{
    const band_gains &gains = need_gains(o);
    if (o.reference.empty() || o.capture.empty())
        throw usage_error("analyse: need --reference and --capture");
    const sound_data ref = read_sound(o.reference);
    const sound_data cap = read_sound(o.capture);
    if (ref.rate != cap.rate || ref.channels != cap.channels)
        throw tool_error("the capture (" + std::to_string(cap.rate) + " Hz, " +
                         std::to_string(cap.channels) + " channels) does not match the reference (" +
                         std::to_string(ref.rate) + " Hz, " + std::to_string(ref.channels) +
                         " channels)");
    if (ref.samples.empty() || ref.samples[0].empty())
        throw tool_error(o.reference + ": holds no samples");
    const uint32_t rate = ref.rate;
    const signal_span span = check_capture_span(ref, cap);

    const designed_response designed(rate, gains);
    const double top = std::min(20000.0, rate / 2.0 * 0.98);
    const std::vector<double> grid = log_grid(20, top, 48);
    const std::vector<double> designed_db = designed.db_at(grid);
    std::vector<std::vector<double>> measured;
    for (uint32_t ch = 0; ch < ref.channels; ch++)
        measured.push_back(measure_response(ref.samples[ch], cap.samples[ch], rate, grid,
                                            kSmoothing));

    const exactness exact = compare_with_engine(
        ref, cap, gains, span.delay, std::min(ref.samples[0].size(), span.last + rate / 10));
    print_exactness(exact, cap, span.delay, rate);
    print_band_table(ref, cap, gains, designed);
    const bool pass = check_channels(o, grid, designed_db, measured);
    if (!o.plot.empty())
        plot_analysis(o, gains, designed, grid, designed_db, measured[0], top);
    return pass ? 0 : 1;
}

int run(int argc, char **argv)
{
    if (argc < 2)
        throw usage_error("need a command: gains, signal, duration or analyse");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        print_help();
        return 0;
    }
    const options o = parse(argc - 1, argv + 1);
    if (command == "gains")
        return cmd_gains(o);
    if (command == "signal")
        return cmd_signal(o);
    if (command == "duration")
        return cmd_duration(o);
    if (command == "analyse")
        return cmd_analyse(o);
    throw usage_error("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char **argv)
{
    // The engine logs its band layout at LOG_DEBUG: that line is the
    // plugin's diagnostics, and a tool running the same engine keeps it out
    // of the machine's log.
    setlogmask(LOG_UPTO(LOG_INFO));
    return run_tool(kProgram, [&] { return run(argc, argv); });
}
