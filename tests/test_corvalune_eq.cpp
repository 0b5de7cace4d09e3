// corvalune-eq and the demo's measurement, run as users run them: the built
// programs on real files. The tool's output must equal the engine's own
// processing of the same samples; wrong command lines and files must fail
// with a clear message; the measurement must recover known responses from
// synthetic captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "measure/measure.h"
#include "plugin_control.h"
#include "core/response.h"
#include "support/syslog_capture.h"
#include "support/tool_run.h"

namespace {

using corvalune_test::exists;
using corvalune_test::expect_refused;
using corvalune_test::read_file;
using corvalune_test::run_program;
using corvalune_test::run_result;
using corvalune_test::scratch_dir;
using corvalune_test::slurp;
using corvalune_test::write_file;
using corvalune::tool::band_gains;

run_result eq_tool(const std::vector<std::string> &args, const scratch_dir &dir)
{
    return run_program(CORVALUNE_EQ_PROGRAM, args, dir);
}

run_result measure_tool(const std::vector<std::string> &args, const scratch_dir &dir)
{
    return run_program(CORVALUNE_MEASURE_PROGRAM, args, dir);
}

// Pseudo-random samples of one channel; each channel gets its own seed and
// level, so a channel mix-up shows.
double noise(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / (1u << 24) - 0.5;
}

template <typename Sample>
std::vector<Sample> make_samples(std::size_t frames, uint32_t channels, double full_scale)
{
    std::vector<Sample> v(frames * channels);
    for (uint32_t ch = 0; ch < channels; ch++) {
        uint32_t seed = 17 + ch;
        const double level = full_scale * (0.9 - 0.25 * ch);
        for (std::size_t n = 0; n < frames; n++) {
            // A tone per channel under the noise keeps some energy in the low bands.
            const double tone = 0.3 * std::sin(2 * M_PI * (60.0 + 400 * ch) * n / 48000.0);
            v[n * channels + ch] = static_cast<Sample>(level * (0.6 * noise(seed) + tone));
        }
    }
    return v;
}

const char *const kGainsText = "6,6,0,0,-3,0,0,0,4,4";
const band_gains kGains = {6, 6, 0, 0, -3, 0, 0, 0, 4, 4};

// The engine over the whole signal in one call, as a stream of that format.
template <typename Sample>
std::vector<Sample> engine_output(snd_pcm_format_t format, uint32_t channels, uint32_t rate,
                                  const band_gains &gains, std::vector<Sample> samples)
{
    auto eq = corvalune::tool::new_plugin_eq_state(format, channels, rate);
    EXPECT_NE(eq, nullptr);
    const int32_t whole[PLUGIN_CONTROL_N_BANDS] = {6, 6, 0, 0, -3, 0, 0, 0, 4, 4};
    if (gains == kGains)
        eq_set_band_gains_int(eq.get(), whole); // the controls' integer path
    else
        eq_set_band_gains(eq.get(), gains.data());
    eq_process(eq.get(), samples.data(), samples.data(), samples.size() / channels);
    return samples;
}

struct file_case {
    const char *name;
    int sf_format;
    snd_pcm_format_t format;
    uint32_t rate;
    uint32_t channels;
    std::size_t frames;
};

void PrintTo(const file_case &c, std::ostream *os)
{
    *os << c.name;
}

class ToolFiles : public testing::TestWithParam<file_case> {};

template <typename Sample> void check_file_case(const file_case &c, double full_scale)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in"), out = dir.file("out");
    const auto samples = make_samples<Sample>(c.frames, c.channels, full_scale);
    write_file(in, c.sf_format, c.rate, c.channels, samples);

    const run_result r = eq_tool({"--gains", kGainsText, in, out}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    SF_INFO info;
    const auto got = read_file<Sample>(out, info);
    EXPECT_EQ(info.format, c.sf_format);
    EXPECT_EQ(info.samplerate, static_cast<int>(c.rate));
    EXPECT_EQ(info.channels, static_cast<int>(c.channels));
    const auto expected = engine_output(c.format, c.channels, c.rate, kGains, samples);
    ASSERT_EQ(got.size(), expected.size());
    // Sample for sample, bit for bit (floats compared as their bits).
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.size(); i++)
        if (std::memcmp(&got[i], &expected[i], sizeof(Sample)) != 0)
            differing++;
    EXPECT_EQ(differing, 0u);
    // The equalizer did change the signal.
    EXPECT_NE(got, samples);
}

TEST_P(ToolFiles, OutputEqualsTheEngineOnTheSameSamples)
{
    const file_case &c = GetParam();
    switch (c.format) {
    case SND_PCM_FORMAT_S16_LE:
        check_file_case<int16_t>(c, 30000);
        break;
    case SND_PCM_FORMAT_S32_LE:
        check_file_case<int32_t>(c, 2e9);
        break;
    default:
        // Float samples beyond full scale pass without clipping.
        check_file_case<float>(c, 1.6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ToolFiles,
    testing::Values(
        file_case{"wav_s16_48k_stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, SND_PCM_FORMAT_S16_LE,
                  48000, 2, 20000},
        file_case{"wav_s32_44k_3ch", SF_FORMAT_WAV | SF_FORMAT_PCM_32, SND_PCM_FORMAT_S32_LE,
                  44100, 3, 9001},
        file_case{"wav_float_32k_mono", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SND_PCM_FORMAT_FLOAT_LE,
                  32000, 1, 12345},
        file_case{"aiff_s16_8k_stereo", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SND_PCM_FORMAT_S16_LE,
                  8000, 2, 4097},
        file_case{"flac_s16_16k_stereo", SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                  SND_PCM_FORMAT_S16_LE, 16000, 2, 5000}),
    [](const testing::TestParamInfo<file_case> &info) { return std::string(info.param.name); });

// Gains beyond the controls' range reach the engine with --unlimited, and
// fractional gains are taken as they stand.
TEST(ToolFilesGains, UnlimitedAndFractionalGainsReachTheEngine)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    const auto samples = make_samples<int32_t>(3000, 2, 1e8);
    write_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 48000, 2, samples);
    const band_gains gains = {18, 0, 0, 0, 0, 0, 0, 0, -30.5, 1.25};
    const run_result r = eq_tool({"--unlimited", "-g", "18,0,0,0,0,0,0,0,-30.5,1.25", in, out}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info;
    EXPECT_EQ(read_file<int32_t>(out, info),
              engine_output(SND_PCM_FORMAT_S32_LE, 2, 48000, gains, samples));
}

struct bad_case {
    const char *name;
    std::vector<std::string> args; // "IN" stands for a valid input, "OUT" for the output
    int status;
    const char *message;
};

void PrintTo(const bad_case &c, std::ostream *os)
{
    *os << c.name;
}

class ToolRefuses : public testing::TestWithParam<bad_case> {};

TEST_P(ToolRefuses, WithAClearMessageAndNoOutput)
{
    const bad_case &c = GetParam();
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    write_file(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2,
               make_samples<int16_t>(1000, 2, 10000));
    write_file(dir.file("s24.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2,
               make_samples<int32_t>(100, 2, 1e8));
    write_file(dir.file("r22050.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1,
               make_samples<int16_t>(100, 1, 1000));
    write_file(dir.file("u8.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1,
               make_samples<int16_t>(100, 1, 1000));
    {
        std::ofstream text(dir.file("text.wav"));
        text << "not a sound file\n";
    }

    std::vector<std::string> args;
    for (const std::string &a : c.args) {
        if (a == "IN")
            args.push_back(in);
        else if (a == "OUT")
            args.push_back(out);
        else if (a.rfind("DIR/", 0) == 0)
            args.push_back(dir.file(a.substr(4)));
        else
            args.push_back(a);
    }
    expect_refused(eq_tool(args, dir), c.status, c.message, out);
}

const std::string G = kGainsText;

INSTANTIATE_TEST_SUITE_P(
    Table, ToolRefuses,
    testing::Values(
        bad_case{"missing_input", {"-g", G, "DIR/nothing.wav", "OUT"}, 1,
                 "nothing.wav: No such file or directory"},
        bad_case{"not_a_sound_file", {"-g", G, "DIR/text.wav", "OUT"}, 1,
                 "text.wav: cannot read it as a sound file"},
        bad_case{"format_24_bit", {"-g", G, "DIR/s24.wav", "OUT"}, 1,
                 "s24.wav: unsupported sample format Signed 24 bit PCM"},
        bad_case{"format_unsigned_8_bit", {"-g", G, "DIR/u8.wav", "OUT"}, 1,
                 "u8.wav: unsupported sample format"},
        bad_case{"rate_22050", {"-g", G, "DIR/r22050.wav", "OUT"}, 1,
                 "r22050.wav: unsupported sample rate 22050 Hz (accepted: 48000, 44100, 32000, "
                 "16000, 8000)"},
        bad_case{"output_is_input", {"-g", G, "IN", "IN"}, 1, "is the input file"},
        bad_case{"nine_gains", {"-g", "1,2,3,4,5,6,7,8,9", "IN", "OUT"}, 2,
                 "--gains: expected 10 comma-separated values (one per band), got 9"},
        bad_case{"eleven_gains", {"-g", "0,0,0,0,0,0,0,0,0,0,0", "IN", "OUT"}, 2,
                 "got 11"},
        bad_case{"gain_above_12", {"-g", "0,0,0,13,0,0,0,0,0,0", "IN", "OUT"}, 2,
                 "--gains: 13 dB for band 3 (250 Hz) is outside -24..12 dB (--unlimited lifts "
                 "the limit)"},
        bad_case{"gain_below_minus_24", {"-g", "0,0,0,0,0,0,0,0,0,-24.5", "IN", "OUT"}, 2,
                 "-24.5 dB for band 9 (16 kHz) is outside -24..12 dB"},
        bad_case{"gain_not_a_number", {"-g", "0,0,loud,0,0,0,0,0,0,0", "IN", "OUT"}, 2,
                 "--gains: 'loud' for band 2 (125 Hz) is not a number"},
        bad_case{"gain_empty", {"-g", "0,0,0,0,,0,0,0,0,0", "IN", "OUT"}, 2,
                 "'' for band 4 (500 Hz) is not a number"},
        bad_case{"gain_nan", {"--unlimited", "-g", "0,0,0,0,0,nan,0,0,0,0", "IN", "OUT"}, 2,
                 "'nan' for band 5 (1 kHz) is not a number"},
        bad_case{"gain_trailing_text", {"-g", "0,0,0,0,0,0,3dB,0,0,0", "IN", "OUT"}, 2,
                 "'3dB' for band 6 (2 kHz) is not a number"},
        bad_case{"no_gains", {"IN", "OUT"}, 2,
                 "no gains given: use --gains, --preset or --from-card"},
        bad_case{"two_sources", {"-g", G, "--preset", "flat", "IN", "OUT"}, 2,
                 "exclude each other"},
        bad_case{"unknown_preset", {"--preset", "nope", "IN", "OUT"}, 2,
                 "--preset: unknown preset 'nope'"},
        bad_case{"one_file", {"-g", G, "IN"}, 2, "missing file operand"},
        bad_case{"three_files", {"-g", G, "IN", "OUT", "IN"}, 2, "too many file operands"},
        bad_case{"rate_with_files", {"-g", G, "--rate", "44100", "IN", "OUT"}, 2,
                 "--rate applies to --response"},
        bad_case{"response_rate_22050", {"-r", "-g", G, "--rate", "22050"}, 2,
                 "--rate: 22050 is not an accepted rate (48000, 44100, 32000, 16000, 8000)"},
        bad_case{"response_with_files", {"-r", "-g", G, "IN", "OUT"}, 2,
                 "--response takes no files"},
        bad_case{"card_not_a_number", {"--from-card", "zero", "-r"}, 2,
                 "--from-card: 'zero' is not a card number"},
        bad_case{"card_absent", {"--from-card", "29", "-r"}, 1,
                 "cannot open the controls of card 29 (hw:29)"},
        bad_case{"unknown_option", {"--louder", "IN", "OUT"}, 2, "unknown option '--louder'"},
        bad_case{"option_without_value", {"IN", "OUT", "--gains"}, 2,
                 "option '--gains' needs a value"}),
    [](const testing::TestParamInfo<bad_case> &info) { return std::string(info.param.name); });

TEST(ToolRefuses, UsageErrorsPointToHelp)
{
    const scratch_dir dir("corvalune-eq-");
    const run_result r = eq_tool({"-g", "1,2"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Try 'corvalune-eq --help' for more information."), std::string::npos);
}

/* Output files: complete or not at all */

// The names in a folder, but the tool runner's own stdout and stderr files.
std::vector<std::string> folder_entries(const scratch_dir &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.file("").c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "stdout" && name != "stderr")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// corvalune-eq started in its own process group with every signal at its
// default, as a shell starts a foreground job; stdout and stderr go to the
// folder's files.
pid_t start_eq_tool(const std::vector<std::string> &args, const scratch_dir &dir)
{
    const std::string err = dir.file("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        std::vector<char *> argv{const_cast<char *>(CORVALUNE_EQ_PROGRAM)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVALUNE_EQ_PROGRAM, argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

// Waits (up to 20 s) until a file of at least `bytes` bytes exists in the
// folder: the tool is then half-way through its output, wherever it writes
// it.
bool wait_for_output(const scratch_dir &dir, off_t bytes)
{
    for (int i = 0; i < 20000; i++) {
        for (const std::string &name : folder_entries(dir)) {
            struct stat st {};
            if (stat(dir.file(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_size >= bytes)
                return true;
        }
        usleep(1000);
    }
    return false;
}

// The writing end of the pipe at path, once the tool (pid) has opened it for
// reading; -1 when the tool ends first or 20 s pass.
int open_pipe_for_writing(const std::string &path, pid_t pid)
{
    for (int i = 0; i < 20000; i++) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        int status = 0;
        if (errno != ENXIO || waitpid(pid, &status, WNOHANG) == pid)
            return -1;
        usleep(1000);
    }
    return -1;
}

// A stand-in gnuplot in the folder's bin, first on PATH while the object
// lives: it writes 1000 bytes into the file the script tells it to draw,
// then runs `last` ("exit 1", "exec sleep 60").
class fake_gnuplot {
public:
    fake_gnuplot(const scratch_dir &dir, const std::string &last)
    {
        const std::string bin = dir.file("bin");
        EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
        std::ofstream(bin + "/gnuplot")
            << "#!/bin/sh\n"
               "while IFS= read -r line; do\n"
               "  case $line in \"set output '\"*)\n"
               "    path=${line#set output \\'}; head -c 1000 /dev/zero > \"${path%\\'}\";;\n"
               "  esac\n"
               "done\n"
            << last << "\n";
        EXPECT_EQ(chmod((bin + "/gnuplot").c_str(), 0755), 0);
        const char *path = std::getenv("PATH");
        saved_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", (bin + ":" + saved_).c_str(), 1);
    }
    ~fake_gnuplot() { setenv("PATH", saved_.c_str(), 1); }
    fake_gnuplot(const fake_gnuplot &) = delete;
    fake_gnuplot &operator=(const fake_gnuplot &) = delete;

private:
    std::string saved_;
};

struct stop_case {
    const char *name;
    int signal;
    bool existing_output; // OUTPUT exists before the run
    bool plot;            // stopped while drawing --plot, not while writing OUTPUT
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

class ToolStopped : public testing::TestWithParam<stop_case> {};

// The tool is stopped half-way by a real signal: OUTPUT (or the picture) is
// absent when it was absent and keeps its old bytes when it existed, and no
// temporary file stays behind. The input is a long file arriving through a
// pipe, so the signal reaches the tool while it is surely in the middle of
// it; a picture is drawn by a stand-in gnuplot that stops half-way.
TEST_P(ToolStopped, LeavesNoHalfFile)
{
    const stop_case &c = GetParam();
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file(c.plot ? "response.png" : "out.wav");
    const std::string old_bytes = "the bytes of an earlier run\n";
    if (c.existing_output)
        std::ofstream(out) << old_bytes;

    std::vector<std::string> args;
    std::string long_input;
    std::unique_ptr<fake_gnuplot> gnuplot;
    if (c.plot) {
        gnuplot = std::make_unique<fake_gnuplot>(dir, "exec sleep 60");
        args = {"--response", "--gains", kGainsText, "--plot", out};
    } else {
        // Ten seconds of stereo; the pipe carries the first half.
        ASSERT_NO_FATAL_FAILURE(write_file<int16_t>(dir.file("long.wav"),
                                                    SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2,
                                                    make_samples<int16_t>(480000, 2, 20000)));
        long_input = slurp(dir.file("long.wav"));
        ASSERT_EQ(unlink(dir.file("long.wav").c_str()), 0);
        ASSERT_EQ(mkfifo(in.c_str(), 0644), 0);
        args = {"--gains", kGainsText, in, out};
    }

    const pid_t pid = start_eq_tool(args, dir);
    int pipe_fd = -1;
    if (!c.plot) {
        // A tool that died early must not take the test with it: a write
        // to the pipe then fails with EPIPE instead.
        signal(SIGPIPE, SIG_IGN);
        pipe_fd = open_pipe_for_writing(in, pid);
        EXPECT_GE(pipe_fd, 0) << "the tool did not open its input";
        const std::size_t half = long_input.size() / 2;
        std::size_t written = 0;
        while (pipe_fd >= 0 && written < half) {
            const ssize_t n = write(pipe_fd, long_input.data() + written, half - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(written, half);
    }
    const bool half_way = wait_for_output(dir, c.plot ? 1000 : 500000);
    EXPECT_TRUE(half_way) << "no output grew in the folder";
    kill(-pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    if (pipe_fd >= 0)
        close(pipe_fd);
    signal(SIGPIPE, SIG_DFL);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
        << "status " << status << ": " << slurp(dir.file("stderr"));
    std::vector<std::string> expected;
    if (c.plot)
        expected.push_back("bin");
    if (c.existing_output)
        expected.push_back(c.plot ? "response.png" : "out.wav");
    if (!c.plot)
        expected.push_back("in.wav");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(dir), expected);
    if (c.existing_output) {
        EXPECT_EQ(slurp(out), old_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ToolStopped,
    testing::Values(stop_case{"sigterm_new_output", SIGTERM, false, false},
                    stop_case{"sigterm_existing_output", SIGTERM, true, false},
                    stop_case{"sigint_existing_output", SIGINT, true, false},
                    stop_case{"sighup_new_output", SIGHUP, false, false},
                    stop_case{"sigusr1_existing_output", SIGUSR1, true, false},
                    stop_case{"sigpipe_new_output", SIGPIPE, false, false},
                    stop_case{"sigterm_existing_plot", SIGTERM, true, true},
                    stop_case{"sigint_new_plot", SIGINT, false, true}),
    [](const testing::TestParamInfo<stop_case> &info) { return std::string(info.param.name); });

// A run that fails half-way keeps an existing OUTPUT's bytes: here the
// input's FLAC stream breaks off after its first blocks.
TEST(ToolOutput, FailedRunKeepsTheOldOutput)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in.flac"), out = dir.file("out.wav");
    ASSERT_NO_FATAL_FAILURE(write_file<int16_t>(in, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2,
                                                make_samples<int16_t>(96000, 2, 20000)));
    struct stat st {};
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    ASSERT_EQ(truncate(in.c_str(), st.st_size / 2), 0);
    const std::string old_bytes = "the bytes of an earlier run\n";
    std::ofstream(out) << old_bytes;
    const run_result r = eq_tool({"--gains", kGainsText, in, out}, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("in.flac: read error"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(out), old_bytes);
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"in.flac", "out.wav"}));
}

// A picture that gnuplot fails to draw leaves the old one as it was.
TEST(ToolOutput, FailedPlotKeepsTheOldPicture)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string png = dir.file("response.png");
    std::ofstream(png) << "an older picture";
    run_result r;
    {
        const fake_gnuplot gnuplot(dir, "exit 1");
        r = eq_tool({"--response", "--gains", kGainsText, "--plot", png}, dir);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gnuplot could not draw " + png), std::string::npos) << r.err;
    EXPECT_EQ(slurp(png), "an older picture");
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"bin", "response.png"}));
}

// A replaced OUTPUT keeps its permissions, a new one gets those the umask
// leaves, as if the tool had created it in place; a device is written as it
// is, never replaced.
TEST(ToolOutput, PermissionsAndDevices)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in.wav"), old = dir.file("old.wav"),
                      fresh = dir.file("new.wav");
    ASSERT_NO_FATAL_FAILURE(write_file<int16_t>(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2,
                                                make_samples<int16_t>(1000, 2, 20000)));
    std::ofstream(old) << "an earlier run";
    ASSERT_EQ(chmod(old.c_str(), 0640), 0);
    ASSERT_EQ(eq_tool({"--gains", kGainsText, in, old}, dir).status, 0);
    ASSERT_EQ(eq_tool({"--gains", kGainsText, in, fresh}, dir).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(old), slurp(fresh));
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

    const run_result r = eq_tool({"--gains", kGainsText, in, "/dev/null"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A file shorter than its header says is equalized as far as it goes, with
// a warning that names both lengths.
TEST(ToolOutput, TruncatedInputIsWarnedAbout)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    ASSERT_NO_FATAL_FAILURE(write_file<int16_t>(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                                                make_samples<int16_t>(3 * 48000, 1, 20000)));
    ASSERT_EQ(truncate(in.c_str(), 44 + 239 * 2), 0); // the header, then 239 frames
    const run_result r = eq_tool({"--gains", kGainsText, in, out}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "corvalune-eq: warning: " + in +
                         " is truncated: its header promises 144000 frames (3.000 s), 239 "
                         "frames (0.005 s) were read; " +
                         out + " holds those\n");
    SF_INFO info;
    EXPECT_EQ(read_file<int16_t>(out, info).size(), 239u);

    // A complete file says nothing.
    write_file<int16_t>(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                        make_samples<int16_t>(239, 1, 20000));
    EXPECT_EQ(eq_tool({"--gains", kGainsText, in, out}, dir).err, "");
}

struct container_case {
    const char *name;
    int input_format;
    const char *output_name;
    int output_format; // 0: refused
    const char *magic; // the output's first bytes
};

void PrintTo(const container_case &c, std::ostream *os)
{
    *os << c.name;
}

class ToolContainer : public testing::TestWithParam<container_case> {};

// OUTPUT's extension chooses the container; without one libsndfile knows,
// INPUT's is kept; a container that cannot hold the samples is refused
// before anything is written.
TEST_P(ToolContainer, FollowsTheOutputsExtension)
{
    const container_case &c = GetParam();
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in"), out = dir.file(c.output_name);
    const bool is_float = (c.input_format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    const bool is_32 = (c.input_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_32;
    const auto samples = make_samples<int32_t>(3000, 2, is_32 ? 1e9 : 20000);
    if (is_float || is_32)
        ASSERT_NO_FATAL_FAILURE(write_file<int32_t>(in, c.input_format, 48000, 2, samples));
    else
        ASSERT_NO_FATAL_FAILURE(write_file<int16_t>(in, c.input_format, 48000, 2,
                                                    make_samples<int16_t>(3000, 2, 20000)));
    const run_result r = eq_tool({"--gains", kGainsText, in, out}, dir);
    if (c.output_format == 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(out + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" files cannot hold "), std::string::npos) << r.err;
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"in"});
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out).substr(0, std::strlen(c.magic)), c.magic);
    SF_INFO info;
    const auto got = read_file<int16_t>(out, info);
    EXPECT_EQ(info.format, c.output_format);
    // The same samples as in INPUT's own container.
    const std::string same = dir.file("same");
    ASSERT_EQ(eq_tool({"--gains", kGainsText, in, same}, dir).status, 0);
    SF_INFO same_info;
    EXPECT_EQ(got, read_file<int16_t>(same, same_info));
    EXPECT_EQ(same_info.format, c.input_format);
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, ToolContainer,
    testing::Values(
        container_case{"flac_from_wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.flac",
                       SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "fLaC"},
        container_case{"upper_case_aif_from_wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.AIF",
                       SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "FORM"},
        container_case{"wav_from_flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.wav",
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16, "RIFF"},
        container_case{"unknown_extension_keeps_flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                       "out.equalized", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "fLaC"},
        container_case{"no_extension_keeps_aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out",
                       SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "FORM"},
        container_case{"float_into_flac_refused", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.flac", 0,
                       ""},
        container_case{"s32_into_flac_refused", SF_FORMAT_WAV | SF_FORMAT_PCM_32, "out.flac", 0,
                       ""},
        container_case{"s16_into_ogg_refused", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.ogg", 0,
                       ""}),
    [](const testing::TestParamInfo<container_case> &info) {
        return std::string(info.param.name);
    });

TEST(ToolHelp, ExplainsEveryOption)
{
    const scratch_dir dir("corvalune-eq-");
    const run_result r = eq_tool({"--help"}, dir);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: corvalune-eq [OPTION]... INPUT OUTPUT\n", 0), 0u);
    for (const char *option :
         {"-g, --gains=LIST", "-P, --preset=NAME", "-c, --from-card=N", "--unlimited",
          "--list-presets", "-r, --response", "-R, --rate=RATE", "-p, --plot=FILE.png",
          "-v, --verbose", "-h, --help", "-V, --version", "Exit status:"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// The names the demo sets with amixer: every one is a control the plugin
// accepts, the switch first and then each band in band order; last the
// ready PCM's preamp.
TEST(ToolControls, ListsTheNamesThePluginAccepts)
{
    const scratch_dir dir("corvalune-eq-");
    const run_result r = eq_tool({"--list-controls"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    ASSERT_EQ(names.size(), PLUGIN_CONTROL_N_BANDS + 2u) << r.out;
    EXPECT_EQ(names[0], "Corvalune Enabled");
    EXPECT_EQ(names.back(), "Corvalune Preamp Playback Volume");
    for (uint32_t b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b) {
        const std::string &name = names[b + 1];
        EXPECT_EQ(name.rfind("Corvalune Band", 0), 0u) << name;
        uint32_t band = 99;
        EXPECT_EQ(plugin_control_get_band_index(name.c_str(), &band), 1) << name;
        EXPECT_EQ(band, b) << name;
    }
}

// Numbers of the band table that --response prints: "band centre set designed".
std::vector<double> designed_column(const std::string &out)
{
    std::vector<double> values;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line) && line.find("Third-octave") == std::string::npos) {
        int band;
        char unit[8];
        double centre, set, designed;
        if (std::sscanf(line.c_str(), " %d %lf %7s %lf %lf", &band, &centre, unit, &set,
                        &designed) == 5)
            values.push_back(designed);
    }
    return values;
}

TEST(ToolResponse, OneBandReachesItsGainAtItsCentre)
{
    const scratch_dir dir("corvalune-eq-");
    // Every other band at 0 dB is an identity section, so the 1 kHz band
    // alone sets the cascade: +12 dB at 1 kHz whatever the rate.
    for (const char *rate : {"48000", "44100", "8000"}) {
        const run_result r =
            eq_tool({"--response", "--rate", rate, "--gains", "0,0,0,0,0,12,0,0,0,0"}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("Designed response at ") + rate + " Hz"),
                  std::string::npos);
        const auto designed = designed_column(r.out);
        ASSERT_EQ(designed.size(), 10u) << r.out;
        EXPECT_NEAR(designed[5], 12.0, 0.005) << rate;
        // An octave away the peak has fallen to about half its dB.
        EXPECT_NEAR(designed[4], 2.5, 1.0) << rate;
        EXPECT_LT(designed[0], 0.05) << rate;
    }
}

TEST(ToolResponse, FlatGainsAreFlatAndTheGridIsPrinted)
{
    const scratch_dir dir("corvalune-eq-");
    const run_result r = eq_tool({"-r", "--preset", "flat"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (double d : designed_column(r.out))
        EXPECT_EQ(d, 0.0);
    EXPECT_NE(r.out.find("Third-octave grid"), std::string::npos);
    EXPECT_NE(r.out.find("\n      20  +0.00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("     20k  +0.00"), std::string::npos) << r.out;
}

// The rows of the --response table carry the number the band's control
// carries in its name ("Corvalune Band 5 freq 1 kHz" is row 5, 1 kHz).
TEST(ToolResponse, RowsAreNumberedAsTheBandControls)
{
    const scratch_dir dir("corvalune-eq-");
    const run_result controls = eq_tool({"--list-controls"}, dir);
    ASSERT_EQ(controls.status, 0) << controls.err;
    const run_result r = eq_tool({"-r", "--preset", "loudness"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(controls.out);
    std::string name;
    std::getline(in, name); // the switch
    int rows = 0;
    while (std::getline(in, name) && name.starts_with("Corvalune Band")) {
        const std::string label = name.substr(22);
        char row[48];
        std::snprintf(row, sizeof row, "\n %4c  %-8s  ", name[15], label.c_str());
        EXPECT_NE(r.out.find(row), std::string::npos) << name << "\n" << r.out;
        rows++;
    }
    EXPECT_EQ(rows, PLUGIN_CONTROL_N_BANDS);
}

// The highest point of the designed response at 48 and 44.1 kHz, on a grid
// of every hertz up to just below half the rate.
double highest_point_by_hand(const band_gains &gains)
{
    double peak = -1e9;
    for (uint32_t rate : {48000u, 44100u}) {
        const corvalune::tool::designed_response designed(rate, gains);
        for (double f = 0; f < rate / 2.0 * (1 - 1e-4); f += 1)
            peak = std::max(peak, designed.db_at(f));
    }
    return peak;
}

// Each preset's description says the preamp it needs: the highest point
// of its designed response, rounded up to the preamp's 0.5 dB steps.
TEST(ToolPresets, EachSaysThePreampItsResponseNeeds)
{
    const scratch_dir dir("corvalune-eq-");
    const run_result r = eq_tool({"--list-presets"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    int presets = 0, needing = 0;
    for (std::string line; std::getline(in, line); presets++) {
        SCOPED_TRACE(line);
        char name[32], gains_text[64];
        ASSERT_EQ(std::sscanf(line.c_str(), "%31s %63s", name, gains_text), 2);
        band_gains gains{};
        std::istringstream list(gains_text);
        std::string field;
        for (std::size_t b = 0; b < gains.size() && std::getline(list, field, ','); b++)
            gains[b] = std::stod(field);
        const double peak = highest_point_by_hand(gains);
        const std::size_t at = line.find("; preamp ");
        if (at == std::string::npos) {
            EXPECT_NE(line.find("; no preamp needed"), std::string::npos);
            EXPECT_LE(peak, 0.0);
            continue;
        }
        needing++;
        double preamp = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "; preamp %lf dB", &preamp), 1);
        EXPECT_EQ(preamp * 2, std::round(preamp * 2)) << "not on the 0.5 dB steps";
        EXPECT_LE(peak + preamp, 0.0) << "the preamp leaves too little headroom";
        EXPECT_GT(peak + preamp, -0.5) << "the preamp takes a step more than needed";
    }
    EXPECT_EQ(presets, 6);
    EXPECT_GE(needing, 4);
    EXPECT_NE(r.out.find("low shelf and low octaves raised; preamp -8.5 dB"), std::string::npos)
        << r.out;
}

// ---- bash completion ---------------------------------------------------

// What the completion offers for the words typed so far (the last one is
// the word being completed), with bash run on the installed file in dir.
std::vector<std::string> completions(const std::vector<std::string> &typed,
                                      const scratch_dir &dir)
{
    std::vector<std::string> args = {
        "--norc", "--noprofile", "-c",
        "source \"$1\" && cd \"$2\" && shift 2 && COMP_WORDS=(\"$@\") && "
        "COMP_CWORD=$(($# - 1)) && _corvalune_eq && printf '%s\\n' \"${COMPREPLY[@]}\"",
        "bash", CORVALUNE_SOURCE_DIR "/tools/eq/corvalune-eq.bash", dir.file("files"),
        CORVALUNE_EQ_PROGRAM};
    args.insert(args.end(), typed.begin(), typed.end());
    const run_result r = run_program("/bin/bash", args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> offered;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            offered.push_back(line);
    std::sort(offered.begin(), offered.end());
    return offered;
}

TEST(ToolCompletion, OffersOptionsPresetsRatesAndFiles)
{
    const scratch_dir dir("corvalune-eq-");
    ASSERT_EQ(mkdir(dir.file("files").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("files/plots").c_str(), 0755), 0);
    for (const char *name : {"in one.wav", "inner.flac", "curve.png", "other.wav"})
        std::ofstream(dir.file("files/") + name) << "";

    using words = std::vector<std::string>;
    const struct {
        words typed, offered;
    } cases[] = {
        {{"--pre"}, {"--preamp", "--preset"}},
        {{"--list-"}, {"--list-controls", "--list-presets"}},
        // The presets, as --list-presets names them.
        {{"--preset", ""}, {"bass", "flat", "loudness", "treble", "v-shape", "voice"}},
        {{"-P", "v"}, {"v-shape", "voice"}},
        {{"--preset", "=", "lo"}, {"loudness"}},
        {{"--rate", "4"}, {"44100", "48000"}},
        {{"--preamp", "k"}, {"keep"}},
        {{"--gains", ""}, {}},
        // A preset to save takes a new name; the built-in ones cannot be deleted.
        {{"--save"}, {"--save-preset"}},
        {{"--save-preset", ""}, {}},
        {{"--delete-preset", "v"}, {}},
        // Files, names with blanks whole; --plot takes pictures and folders.
        {{"in"}, {"in one.wav", "inner.flac"}},
        {{"--preset", "bass", "o"}, {"other.wav"}},
        {{"--plot", ""}, {"curve.png", "plots"}},
        {{"--fit", "c"}, {"curve.png"}},
    };
    for (const auto &c : cases) {
        std::string typed;
        for (const std::string &w : c.typed)
            typed += "'" + w + "' ";
        SCOPED_TRACE(typed);
        words expected = c.offered;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(completions(c.typed, dir), expected);
    }

    // A lone dash: every option of --help, short and long.
    const words options = completions({"-"}, dir);
    EXPECT_GE(options.size(), 25u);
    for (const char *option : {"-g", "--gains", "-t", "--to-card", "--preamp", "--fit-range",
                               "--off", "-V", "--version"})
        EXPECT_TRUE(std::find(options.begin(), options.end(), option) != options.end())
            << option;
}

// Loading the file registers the function for the command's name, as
// bash-completion's loader expects of the file it finds by that name.
TEST(ToolCompletion, RegistersForCorvaluneEq)
{
    const scratch_dir dir("corvalune-eq-");
    const run_result r = run_program(
        "/bin/bash",
        {"--norc", "--noprofile", "-c", "source \"$1\" && complete -p corvalune-eq", "bash",
         CORVALUNE_SOURCE_DIR "/tools/eq/corvalune-eq.bash"},
        dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "complete -F _corvalune_eq corvalune-eq\n");
    EXPECT_EQ(r.err, "");
}

bool have_gnuplot()
{
    return std::system("command -v gnuplot >/dev/null 2>&1") == 0;
}

TEST(ToolResponse, PlotWritesAPicture)
{
    if (!have_gnuplot())
        GTEST_SKIP() << "gnuplot is not installed";
    const scratch_dir dir("corvalune-eq-");
    const std::string png = dir.file("it's a plot.png");
    const run_result r = eq_tool({"--preset", "loudness", "--plot", png}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = slurp(png);
    ASSERT_GT(data.size(), 1000u);
    EXPECT_EQ(data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// ---- The demo's measurement ----------------------------------------------

using corvalune::tool::capture_delay;
using corvalune::tool::log_grid;
using corvalune::tool::measure_response;

std::vector<double> demo_sweep(uint32_t rate = 48000)
{
    corvalune::tool::sweep_shape shape;
    shape.rate = rate;
    shape.seconds = 2;
    return corvalune::tool::log_sweep(shape);
}

// capture[n + delay] = sum of taps[k] * reference[n - k], silence around it.
std::vector<double> synthetic_capture(const std::vector<double> &reference,
                                      const std::vector<double> &taps, std::size_t delay)
{
    std::vector<double> capture(reference.size() + delay + 4000, 0.0);
    for (std::size_t n = 0; n < reference.size(); n++)
        for (std::size_t k = 0; k < taps.size() && k <= n; k++)
            capture[n + delay] += taps[k] * reference[n - k];
    return capture;
}

TEST(DemoMeasure, HalfLevelDelayedIsMinusSixDecibelsEverywhere)
{
    const auto x = demo_sweep();
    const auto y = synthetic_capture(x, {0.5}, 1234);
    EXPECT_EQ(capture_delay(x, y), 1234);
    const auto grid = log_grid(20, 20000, 12);
    const auto db = measure_response(x, y, 48000, grid, 1.0 / 24);
    for (std::size_t i = 0; i < grid.size(); i++)
        EXPECT_NEAR(db[i], 20 * std::log10(0.5), 0.001) << grid[i] << " Hz";
}

TEST(DemoMeasure, TwoTapFilterFollowsItsCosineResponse)
{
    // y[n] = x[n] + x[n-1]: |H| = 2 cos(pi f / fs), from +6 dB down to a
    // notch at half the rate.
    for (uint32_t rate : {44100u, 48000u}) {
        const auto x = demo_sweep(rate);
        const auto y = synthetic_capture(x, {1.0, 1.0}, 777);
        // Up to 15 kHz, where the demo checks; nearer the notch the 1/24-octave
        // smoothing itself flattens the curve.
        const auto grid = log_grid(20, 15000, 24);
        const auto db = measure_response(x, y, rate, grid, 1.0 / 24);
        for (std::size_t i = 0; i < grid.size(); i++) {
            const double exact = 20 * std::log10(2 * std::cos(M_PI * grid[i] / rate));
            EXPECT_NEAR(db[i], exact, 0.02) << grid[i] << " Hz at " << rate;
        }
    }
}

TEST(DemoMeasure, NoReferenceEnergyGivesNoValue)
{
    const auto x = demo_sweep();
    const auto y = synthetic_capture(x, {1.0}, 10);
    // The sweep ends below 22.1 kHz.
    const auto db = measure_response(x, y, 48000, {23500.0, 23900.0, 1000.0}, 1.0 / 24);
    EXPECT_TRUE(std::isnan(db[0]));
    EXPECT_TRUE(std::isnan(db[1]));
    EXPECT_NEAR(db[2], 0.0, 0.001);
}

TEST(DemoMeasure, FftMatchesTheDefinition)
{
    std::vector<std::complex<double>> data(64);
    uint32_t seed = 5;
    for (auto &d : data)
        d = {noise(seed), noise(seed)};
    const auto input = data;
    corvalune::tool::fft(data);
    for (std::size_t k = 0; k < data.size(); k++) {
        std::complex<double> sum = 0;
        for (std::size_t n = 0; n < input.size(); n++)
            sum += input[n] * std::polar(1.0, -2 * M_PI * static_cast<double>(k * n) / 64);
        EXPECT_NEAR(std::abs(data[k] - sum), 0.0, 1e-12) << k;
    }
}

// A synthetic loopback capture: the reference file processed by the engine
// as the plugin would, behind some silence, written at the stream's format.
template <typename Sample>
void write_engine_capture(const std::string &reference, const std::string &capture,
                          const band_gains &gains, std::size_t delay, std::size_t drop_front,
                          snd_pcm_format_t format, int sf_format)
{
    SF_INFO info;
    auto samples = read_file<Sample>(reference, info);
    ASSERT_FALSE(samples.empty());
    const auto channels = static_cast<uint32_t>(info.channels);
    auto processed = engine_output(format, channels, static_cast<uint32_t>(info.samplerate),
                                   gains, samples);
    std::vector<Sample> out(delay * channels, 0);
    out.insert(out.end(), processed.begin(), processed.end());
    out.erase(out.begin(), out.begin() + static_cast<long>(drop_front * channels));
    write_file(capture, sf_format, static_cast<uint32_t>(info.samplerate), channels, out);
}

TEST(DemoMeasure, AnalysePassesAnExactCaptureAndFailsAWrongOne)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string ref = dir.file("ref.wav"), cap = dir.file("cap.wav"),
                      png = dir.file("response.png");
    run_result r = measure_tool({"signal", "--gains", kGainsText, "--rate", "44100",
                                 "--format", "S16_LE", "--seconds", "2", ref},
                                dir);
    ASSERT_EQ(r.status, 0) << r.err;

    write_engine_capture<int16_t>(ref, cap, kGains, 3000, 0, SND_PCM_FORMAT_S16_LE,
                                  SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<std::string> analyse = {"analyse", "--reference", ref, "--capture", cap,
                                        "--gains", kGainsText};
    if (have_gnuplot()) {
        analyse.push_back("--plot");
        analyse.push_back(png);
    }
    r = measure_tool(analyse, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("capture equals the engine's processing of the test signal, sample "
                         "for sample"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("arrives 68.0 ms after"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("channel 2: largest difference"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    if (have_gnuplot()) {
        EXPECT_TRUE(exists(png));
    }

    // The 500 Hz band 1 dB off: outside the tolerance near 500 Hz only.
    band_gains off = kGains;
    off[4] = -4;
    write_engine_capture<int16_t>(ref, cap, off, 3000, 0, SND_PCM_FORMAT_S16_LE,
                                  SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    analyse.resize(7);
    r = measure_tool(analyse, dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("differs from the engine's processing"), std::string::npos) << r.out;
    double worst = 0, at = 0;
    const auto pos = r.out.find("channel 1: largest difference ");
    ASSERT_NE(pos, std::string::npos);
    ASSERT_EQ(std::sscanf(r.out.c_str() + pos, "channel 1: largest difference %lf dB at %lf", &worst,
                          &at),
              2);
    EXPECT_NEAR(worst, 1.0, 0.2);
    EXPECT_GT(at, 350);
    EXPECT_LT(at, 700);

    // A capture that began after the sweep did cannot be measured.
    write_engine_capture<int16_t>(ref, cap, kGains, 0, 44100 / 2, SND_PCM_FORMAT_S16_LE,
                                  SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    r = measure_tool(analyse, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("after the test signal began: start recording earlier"),
              std::string::npos)
        << r.err;
}

// Through the ready PCM a 16-bit sweep reaches the equalizer as S32_LE and
// the loopback carries 32-bit samples: the comparison runs at 32 bits.
TEST(DemoMeasure, AnalyseCompares16BitSweepWith32BitCapture)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string ref = dir.file("ref.wav"), cap = dir.file("cap.wav");
    run_result r = measure_tool({"signal", "--preset", "voice", "--seconds", "1", ref}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const band_gains voice = {-6, -4, -2, 0, 2, 3, 4, 3, 0, -2};
    // libsndfile reads 16-bit samples as int scaled by 65536, as the plug
    // converts them.
    write_engine_capture<int32_t>(ref, cap, voice, 4800, 0, SND_PCM_FORMAT_S32_LE,
                                  SF_FORMAT_WAV | SF_FORMAT_PCM_32);
    r = measure_tool({"analyse", "--reference", ref, "--capture", cap, "--preset", "voice"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("arrives 100.0 ms after"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("capture equals the engine's processing"), std::string::npos) << r.out;
}

// The demo's wait and capture length: lead, sweep and tail, rounded up to
// whole seconds (0.25 + 1 + 1 s and 0.25 + 3 + 1 s at 44.1 kHz).
TEST(DemoMeasure, DurationIsTheWholeFileRoundedUp)
{
    const scratch_dir dir("corvalune-eq-");
    for (const auto &[seconds, rate, expected] :
         {std::tuple{"1", "48000", "3\n"}, std::tuple{"3", "44100", "5\n"}}) {
        const std::string ref = dir.file("ref.wav");
        ASSERT_EQ(measure_tool({"signal", "--preset", "flat", "--seconds", seconds, "--rate", rate,
                                ref},
                               dir)
                      .status,
                  0);
        const run_result r = measure_tool({"duration", ref}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << seconds << " s at " << rate << " Hz";
    }
}

TEST(DemoMeasure, Signal32BitLeavesRoomForTheGains)
{
    const scratch_dir dir("corvalune-eq-");
    const std::string ref = dir.file("ref.wav");
    const run_result r = measure_tool(
        {"signal", "--preset", "loudness", "--format", "S32_LE", "--seconds", "1", ref}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info;
    const auto samples = read_file<int32_t>(ref, info);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_32);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 48000 / 4 + 48000 + 48000); // lead, sweep, tail
    int64_t peak = 0;
    for (int32_t s : samples)
        peak = std::max<int64_t>(peak, std::abs(static_cast<int64_t>(s)));
    // The loudness curve peaks at about +7.3 dB: the sweep stays 6 dB below
    // full scale after it.
    const double peak_db = 20 * std::log10(peak / 2147483648.0);
    EXPECT_LT(peak_db, -13.0);
    EXPECT_GT(peak_db, -14.0);
}

// The engine's band layout lines are the plugin's diagnostics: the tools,
// which run the same engine, keep them out of the system log.
TEST(ToolLog, EngineDiagnosticsStayOutOfTheSystemLog)
{
    corvalune_test::SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    const scratch_dir dir("corvalune-eq-");
    const std::string in = dir.file("in.wav"), out = dir.file("out.wav"),
                      target = dir.file("target.csv"), ref = dir.file("ref.wav");
    ASSERT_NO_FATAL_FAILURE(write_file<int16_t>(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2,
                                                make_samples<int16_t>(4800, 2, 32767)));
    std::ofstream(target) << "20,3\n1000,0\n20000,-3\n";
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {CORVALUNE_EQ_PROGRAM, {"--response", "--gains", kGainsText}},
        {CORVALUNE_EQ_PROGRAM, {"--fit", target}},
        {CORVALUNE_EQ_PROGRAM, {"--gains", kGainsText, in, out}},
        {CORVALUNE_MEASURE_PROGRAM,
         {"signal", "--gains", kGainsText, "--format", "S16_LE", "--seconds", "1", ref}},
    };
    for (const auto &[program, args] : runs) {
        const run_result r = run_program(program, args, dir);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(log.take(), std::vector<corvalune_test::SyslogMessage>{}) << args[0];
    }
}

} // namespace
