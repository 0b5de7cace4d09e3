#include "sound/sound_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sndfile.h>
#include <limits>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "core/response.h"
#include "core/staged_file.h"
#include "sound/sound_format.h"

namespace corvalune::tool {

namespace {

struct sndfile_closer {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer>;

// Opens path for reading, filling info; throws tool_error.
sndfile_ptr open_for_reading(const std::string &path, SF_INFO &info)
{
    sndfile_ptr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file)
        throw tool_error(path + ": cannot read it as a sound file: " + sf_strerror(nullptr));
    return file;
}

// Starts the sound file that info describes on fd, for output; a lossy
// codec gets its quality, and floats written as integers are clipped
// rather than wrapped. Throws tool_error.
sndfile_ptr open_output(int fd, const std::string &output, SF_INFO &info)
{
    sndfile_ptr sound(sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE));
    if (!sound)
        throw tool_error(output + ": cannot write it: " + sf_strerror(nullptr));
    sf_command(sound.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS ||
        subtype == SF_FORMAT_MPEG_LAYER_III) {
        // Variable bit rate at libsndfile's level 0.4 of 0 (best) to 1
        // (smallest): Vorbis quality 6, about 190 kbit/s for stereo.
        int mode = SF_BITRATE_MODE_VARIABLE;
        sf_command(sound.get(), SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        double level = kLossyCompressionLevel;
        sf_command(sound.get(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    return sound;
}

// Standard input, where libsndfile can seek in it; from a pipe, its bytes
// first go to an unnamed temporary file (libsndfile's FLAC and Ogg readers
// seek, and lose sync on a pipe), whose descriptor is returned.
int seekable_stdin()
{
    if (lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0)
        return STDIN_FILENO;
    FILE *spool = std::tmpfile();
    if (spool == nullptr)
        throw tool_error(std::string("standard input: ") + std::strerror(errno));
    std::vector<char> chunk(1 << 20);
    ssize_t got;
    int error = 0;
    while ((got = read(STDIN_FILENO, chunk.data(), chunk.size())) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || std::fwrite(chunk.data(), 1, static_cast<std::size_t>(got), spool) !=
                           static_cast<std::size_t>(got)) {
            error = errno;
            break;
        }
    }
    const int fd = error == 0 && std::fflush(spool) == 0 ? dup(fileno(spool)) : -1;
    if (fd < 0 && error == 0)
        error = errno;
    std::fclose(spool);
    if (fd < 0)
        throw tool_error(std::string("standard input: ") + std::strerror(error));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Opens INPUT ("-": standard input) for reading, after checking that it is
// no directory and not OUTPUT itself. Throws tool_error.
sndfile_ptr open_input(const std::string &input, const std::string &output, SF_INFO &info)
{
    if (input == "-") {
        const int fd = seekable_stdin();
        sndfile_ptr file(sf_open_fd(fd, SFM_READ, &info, fd == STDIN_FILENO ? SF_FALSE : SF_TRUE));
        if (!file && fd != STDIN_FILENO)
            close(fd);
        if (!file)
            throw tool_error("standard input: cannot read it as a sound file: " +
                             std::string(sf_strerror(nullptr)));
        return file;
    }
    struct stat in_stat {};
    if (stat(input.c_str(), &in_stat) != 0)
        throw tool_error(input + ": " + std::strerror(errno));
    if (S_ISDIR(in_stat.st_mode))
        throw tool_error(input + ": is a directory");
    struct stat out_stat {};
    if (output != "-" && stat(output.c_str(), &out_stat) == 0 &&
        out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino)
        throw tool_error(output + ": is the input file; write to another file");
    return open_for_reading(input, info);
}

// Starts the sound file that info describes in the staged file; throws
// tool_error.
sndfile_ptr open_for_writing(const staged_file &file, SF_INFO &info)
{
    return open_output(file.fd(), file.target(), info);
}

// Closes the sound file, which writes its final header, and puts the file
// in place; throws tool_error.
void finish_writing(sndfile_ptr sound, staged_file &file)
{
    const int err = sf_close(sound.release());
    if (err != SF_ERR_NO_ERROR)
        throw tool_error(file.target() + ": write error: " + sf_error_number(err));
    file.commit();
}

// A length that a writer puts in a WAV header when it cannot know it (a
// stream to a pipe, as arecord writes one) promises nothing.
bool is_placeholder_length(long long bytes)
{
    return bytes == 0 || bytes == 0x7fffffff || bytes == 0xffffffff;
}

// The frames the input's header promises, when it says more than the file
// holds: libsndfile reads what is there, reports that count as the file's
// length, and tells the header's own figure only in its log ("data : 288000
// (should be 478)" for a WAV file, "Frame count read from 'COMM' chunk
// (144000) not equal" for an AIFF file). -1 when the header says nothing
// more than what libsndfile counts.
int64_t promised_frames(SNDFILE *in, const SF_INFO &info, std::size_t sample_bytes)
{
    char log[8192] = {};
    sf_command(in, SFC_GET_LOG_INFO, log, sizeof log);
    const std::string_view text(log);
    if (const std::size_t at = text.find("Frame count read from 'COMM' chunk (");
        at != std::string_view::npos) {
        return std::strtoll(log + at + std::strlen("Frame count read from 'COMM' chunk ("),
                            nullptr, 10);
    }
    std::size_t at = 0;
    while ((at = text.find("data : ", at)) != std::string_view::npos) {
        char *end = nullptr;
        const long long bytes = std::strtoll(log + at + 7, &end, 10);
        at += 7;
        if (end == nullptr || std::string_view(end).rfind(" (should be", 0) != 0 ||
            is_placeholder_length(bytes))
            continue;
        const auto frame_bytes = static_cast<long long>(sample_bytes) * info.channels;
        return frame_bytes > 0 ? bytes / frame_bytes : -1;
    }
    // Read from a pipe, libsndfile cannot compare the header with the file's
    // length and reports the header's figure as the length.
    const auto frame_bytes = static_cast<long long>(sample_bytes) * info.channels;
    if (info.frames == SF_COUNT_MAX ||
        (frame_bytes > 0 && (info.frames == 0x7fffffff / frame_bytes ||
                             info.frames == 0xffffffff / frame_bytes)))
        return -1;
    return info.frames;
}

// Samples per block and channel set: big blocks keep libsndfile's and the
// engine's per-call costs small, and the two buffers within the caches.
constexpr std::size_t kBlockSamples = 32768;

// One record per sample type a file may hold: the engine's format for it,
// its name, libsndfile's block functions, and the kernel's full scale.
template <typename Sample>
struct sample_traits {
    snd_pcm_format_t format;
    const char *name;
    sf_count_t (*read)(SNDFILE *, Sample *, sf_count_t);
    sf_count_t (*write)(SNDFILE *, const Sample *, sf_count_t);
    double full_scale;
};

constexpr sample_traits<int16_t> kS16{SND_PCM_FORMAT_S16_LE, "S16_LE", sf_readf_short,
                                      sf_writef_short, 32768.0};
constexpr sample_traits<int32_t> kS32{SND_PCM_FORMAT_S32_LE, "S32_LE", sf_readf_int,
                                      sf_writef_int, 2147483648.0};
constexpr sample_traits<float> kFloat{SND_PCM_FORMAT_FLOAT_LE, "FLOAT_LE", sf_readf_float,
                                      sf_writef_float, 1.0};

// Where the output goes: a staged file that takes OUTPUT's name when
// complete, or, for "-", an unnamed temporary file whose bytes go to
// standard output once complete (libsndfile writes a WAV header only where
// it can seek back to it, which a pipe cannot).
class sound_target {
public:
    explicit sound_target(const std::string &output)
    {
        if (output != "-") {
            staged_.emplace(output);
            return;
        }
        temporary_.reset(std::tmpfile());
        if (!temporary_)
            throw tool_error(std::string("standard output: cannot write it: ") +
                             std::strerror(errno));
    }
    int fd() const { return staged_ ? staged_->fd() : fileno(temporary_.get()); }
    void commit()
    {
        if (staged_) {
            staged_->commit();
            return;
        }
        copy_to_stdout(fileno(temporary_.get()));
    }

private:
    struct file_closer {
        void operator()(FILE *file) const { std::fclose(file); }
    };
    static void copy_to_stdout(int fd)
    {
        std::vector<char> chunk(1 << 20);
        if (lseek(fd, 0, SEEK_SET) != 0)
            throw tool_error(std::string("standard output: ") + std::strerror(errno));
        ssize_t got;
        while ((got = read(fd, chunk.data(), chunk.size())) > 0)
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = write(STDOUT_FILENO, chunk.data() + done,
                                          static_cast<std::size_t>(got - done));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    throw tool_error(std::string("standard output: write error: ") +
                                     std::strerror(errno));
                done += put;
            }
        if (got < 0)
            throw tool_error(std::string("standard output: ") + std::strerror(errno));
    }
    std::optional<staged_file> staged_;
    std::unique_ptr<FILE, file_closer> temporary_;
};

// The source block and the engine's result in one allocation aligned to a
// cache line, the result starting half a page past a page boundary from
// the source: loads from one and stores to the other at the same offset in
// their pages would wait for each other (4K aliasing), and vector loads
// across cache lines cost more.
template <typename Sample> class block_pair {
public:
    explicit block_pair(std::size_t samples)
    {
        const std::size_t bytes = (samples * sizeof(Sample) + 4095) / 4096 * 4096;
        arena_.reset(static_cast<unsigned char *>(std::aligned_alloc(4096, 2 * bytes + 4096)));
        if (!arena_)
            throw std::bad_alloc();
        source = reinterpret_cast<Sample *>(arena_.get());
        result = reinterpret_cast<Sample *>(arena_.get() + bytes + 2048);
    }
    Sample *source = nullptr;
    Sample *result = nullptr;

private:
    struct freer {
        void operator()(unsigned char *p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, freer> arena_;
};

// The level in front of the engine, as a softvol in front of the plugin
// applies it: each sample scaled and rounded to its own type, an integer to
// the nearest one, halves away from zero (std::round, written out so that
// it stays inline: a call per sample would cost a third of the engine).
// The factor is at most 1, so nothing overflows.
template <typename Sample>
void apply_preamp(Sample *samples, std::size_t count, double factor)
{
    for (std::size_t i = 0; i < count; i++) {
        const double v = samples[i] * factor;
        if constexpr (std::is_floating_point_v<Sample>)
            samples[i] = static_cast<Sample>(v);
        else
            samples[i] = static_cast<Sample>(v + (v < 0 ? -0.5 : 0.5));
    }
}

// The output's peak and the samples the engine clipped: an integer sample
// at the kernel's limit that was not there before it, a float beyond full
// scale where the output cannot hold it.
template <typename Sample>
void count_block(const Sample *in, const Sample *out, std::size_t count, bool float_clips,
                 file_summary &summary, double full_scale)
{
    int64_t clipped = 0;
    if constexpr (std::is_floating_point_v<Sample>) {
        Sample peak = 0;
        for (std::size_t i = 0; i < count; i++) {
            const Sample y = std::fabs(out[i]);
            peak = y > peak ? y : peak;
            clipped += float_clips && y > Sample(1) ? 1 : 0;
        }
        summary.peak = std::max(summary.peak, static_cast<double>(peak));
    } else {
        // In integers, branch-free, so that the compiler runs it in vectors.
        constexpr Sample top = std::numeric_limits<Sample>::max();
        constexpr Sample bottom = std::numeric_limits<Sample>::min();
        Sample high = 0, low = 0;
        uint32_t block_clipped = 0; // a block holds fewer than 2^32 samples
        for (std::size_t i = 0; i < count; i++) {
            const Sample y = out[i], x = in[i];
            high = y > high ? y : high;
            low = y < low ? y : low;
            block_clipped += static_cast<uint32_t>((y == top) & (x != top)) +
                             static_cast<uint32_t>((y == bottom) & (x != bottom));
        }
        clipped = block_clipped;
        const double peak = std::max(static_cast<double>(high), -static_cast<double>(low));
        summary.peak = std::max(summary.peak, peak / full_scale);
    }
    summary.clipped += clipped;
}

// A decoder's error past the first frames (a FLAC "lost sync", cut short)
// ends a truncated file as a short WAV ends: what was read is kept.
bool truncated_decoding(const SF_INFO &info, int64_t frames)
{
    const bool decoded = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ||
                         !plain_subtype(info.format);
    return decoded && info.frames != SF_COUNT_MAX && info.frames > frames;
}

// The designed response's highest point at the file's rate (0 dB with the
// equalizer off), only where a warning or --preamp auto needs it: it costs
// as much as equalizing a few thousand frames.
double design_peak_db(bool enabled, uint32_t rate, const band_gains &gains)
{
    return enabled ? highest_point(designed_response(rate, gains)).db : 0.0;
}

// What the summary says before the first block.
file_summary start_summary(const char *routine, const SF_INFO &info, const SF_INFO &out_info)
{
    file_summary summary;
    summary.channels = static_cast<uint32_t>(info.channels);
    summary.rate = static_cast<uint32_t>(info.samplerate);
    summary.format = routine;
    summary.container = container_name(out_info.format);
    summary.output_format = out_info.format;
    return summary;
}

// ---- Long files ------------------------------------------------------------

// The bytes of one sample of a libsndfile subtype; 8 for one it does not
// know, so that a size check errs on the safe side.
int64_t sample_bytes_of(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    default:
        return 8;
    }
}

// Whether frames of a file in format need more than the 32-bit sizes of a
// WAV or AIFF header hold (the samples and room for the header's chunks).
bool beyond_32_bit_sizes(int format, int64_t frames, int channels)
{
    constexpr int64_t kHeaderRoom = int64_t{1} << 20;
    const int64_t limit = (int64_t{0xffffffff} - kHeaderRoom) / sample_bytes_of(format) /
                          std::max(channels, 1);
    return frames > limit;
}

// Bytes, kept as a figure for messages.
std::string gib_text(int64_t frames, int format, int channels)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GiB",
                  static_cast<double>(frames) * static_cast<double>(sample_bytes_of(format)) *
                      channels / (1 << 30));
    return text;
}

} // namespace

int container_for_length(int format, int64_t frames, int channels, const std::string &output)
{
    if (!beyond_32_bit_sizes(format, frames, channels))
        return format;
    const int container = format & SF_FORMAT_TYPEMASK;
    // RF64 is WAV with 64-bit sizes: players that read WAV read it.
    if (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX)
        return SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
    if (container == SF_FORMAT_AIFF || container == SF_FORMAT_AU || container == SF_FORMAT_IRCAM ||
        container == SF_FORMAT_NIST || container == SF_FORMAT_VOC || container == SF_FORMAT_SVX ||
        container == SF_FORMAT_PAF)
        throw tool_error(output + ": " + gib_text(frames, format, channels) +
                         " of samples are more than " + container_name(format) +
                         " files hold (their sizes are 32-bit); name OUTPUT .wav (written as "
                         "RF64), .w64, .caf or .flac");
    return format;
}

namespace {

// ---- Samples that are not numbers ------------------------------------------

// Sets each NaN or infinite sample of a block of frames to 0, counting them
// in the summary with the frame of the first (block_start is the block's
// first frame): fed to the engine, one would turn everything after it on
// its channel into NaN. Integer samples are always numbers.
template <typename Sample>
void silence_non_finite(Sample *samples, std::size_t frames, file_summary &summary,
                        int64_t block_start)
{
    if constexpr (std::is_floating_point_v<Sample>) {
        const std::size_t count = frames * summary.channels;
        for (std::size_t i = 0; i < count; i++)
            if (!std::isfinite(samples[i])) {
                samples[i] = 0;
                if (summary.non_finite++ == 0)
                    summary.first_non_finite =
                        block_start + static_cast<int64_t>(i / summary.channels);
            }
    }
}

// Refuses to write past what format's sizes hold, when the input held more
// frames than it said.
void check_length(int format, int64_t frames, int channels, const std::string &output)
{
    if (container_for_length(format, frames, channels, output) != format)
        throw tool_error(output + ": passes " + gib_text(frames, format, channels) +
                         ", more than a WAV file's sizes hold; nothing was written");
}

// Checks the rest of the input, then equalizes it block by block into a new
// output file, which is removed again when anything fails.
template <typename Sample>
file_summary equalize(const sample_traits<Sample> &traits, SNDFILE *in, const SF_INFO &info,
                      const band_gains &gains, bool enabled, const std::string &input,
                      const std::string &output, const file_options &options)
{
    SF_INFO out_info{};
    out_info.samplerate = info.samplerate;
    out_info.channels = info.channels;
    out_info.format = output_format(output, options.type, info.format, options.subtype, input);
    out_info.format = container_for_length(out_info.format, info.frames, info.channels, output);

    file_summary summary = start_summary(traits.name, info, out_info);
    eq_state_ptr eq = new_plugin_eq_state(traits.format, summary.channels, summary.rate);
    if (!eq)
        throw tool_error("the equalizer engine refused " + input);
    eq_set_band_gains(eq.get(), gains.data());
    if (options.preamp_auto) {
        summary.design_peak_db = design_peak_db(enabled, summary.rate, gains);
        summary.preamp_db = std::min(0.0, -summary.design_peak_db);
    } else if (options.preamp_db)
        summary.preamp_db = *options.preamp_db;
    const double factor = summary.preamp_db != 0 ? std::pow(10.0, summary.preamp_db / 20) : 1.0;
    const int out_subtype = out_info.format & SF_FORMAT_SUBMASK;
    const bool float_clips = out_subtype != SF_FORMAT_FLOAT && out_subtype != SF_FORMAT_DOUBLE;

    // Until it is complete the output is a temporary file, which any
    // failure (or a signal) removes: OUTPUT is never left half written.
    sound_target target(output);
    sndfile_ptr out = open_output(target.fd(), output, out_info);
    const sf_count_t block = static_cast<sf_count_t>(
        std::max<std::size_t>(256, kBlockSamples / summary.channels));
    block_pair<Sample> blocks(static_cast<std::size_t>(block) * summary.channels);
    Sample *const source = blocks.source;
    Sample *const result = blocks.result;
    while (true) {
        const sf_count_t got = traits.read(in, source, block);
        if (got < 0 || (got == 0 && sf_error(in) != SF_ERR_NO_ERROR)) {
            if (truncated_decoding(info, summary.frames))
                break;
            throw tool_error(input + ": read error: " + sf_strerror(in));
        }
        if (got == 0)
            break;
        const std::size_t count = static_cast<std::size_t>(got) * summary.channels;
        if (enabled)
            silence_non_finite(source, static_cast<std::size_t>(got), summary, summary.frames);
        if (factor != 1.0)
            apply_preamp(source, count, factor);
        if (enabled)
            eq_process(eq.get(), source, result, static_cast<snd_pcm_uframes_t>(got));
        else
            std::copy_n(source, count, result);
        count_block(source, result, count, float_clips, summary, traits.full_scale);
        check_length(out_info.format, summary.frames + got, info.channels, output);
        if (traits.write(out.get(), result, got) != got)
            throw tool_error(output + ": write error: " + sf_strerror(out.get()));
        summary.frames += got;
        summary.samples += static_cast<int64_t>(count);
    }
    if (summary.clipped > 0 && !options.preamp_auto)
        summary.design_peak_db = design_peak_db(enabled, summary.rate, gains);
    const int err = sf_close(out.release());
    if (err != SF_ERR_NO_ERROR)
        throw tool_error(output + ": write error: " + sf_error_number(err));
    target.commit();
    const int64_t promised = truncated_decoding(info, summary.frames)
                                 ? info.frames
                                 : promised_frames(in, info, sizeof(Sample));
    if (promised > summary.frames)
        summary.promised_frames = promised;
    return summary;
}

} // namespace

uint32_t sound_file_rate(const std::string &path)
{
    if (path == "-")
        return 0; // standard input is read once, by the equalizing
    SF_INFO info{};
    const sndfile_ptr file(sf_open(path.c_str(), SFM_READ, &info));
    return file && info.samplerate > 0 ? static_cast<uint32_t>(info.samplerate) : 0;
}

file_summary equalize_file(const std::string &input, const std::string &output,
                           const band_gains &gains, bool enabled, const file_options &options)
{
    SF_INFO info{};
    sndfile_ptr in = open_input(input, output, info);
    if (info.samplerate <= 0 || !file_rate_accepted(static_cast<uint32_t>(info.samplerate)))
        throw tool_error(input + ": unsupported sample rate " + std::to_string(info.samplerate) +
                         " Hz (accepted: " + std::to_string(kFileRateMin) + " to " +
                         std::to_string(kFileRateMax) + ")");
    if (info.channels <= 0)
        throw tool_error(input + ": has no channels");
    switch (path_of_subtype(info.format)) {
    case sample_path::s16:
        return equalize(kS16, in.get(), info, gains, enabled, input, output, options);
    case sample_path::s32:
        return equalize(kS32, in.get(), info, gains, enabled, input, output, options);
    case sample_path::floating:
        break;
    }
    return equalize(kFloat, in.get(), info, gains, enabled, input, output, options);
}

sound_data read_sound(const std::string &path)
{
    SF_INFO info{};
    sndfile_ptr file = open_for_reading(path, info);
    sound_data data;
    data.rate = static_cast<uint32_t>(info.samplerate);
    data.channels = static_cast<uint32_t>(info.channels);
    data.subtype = info.format & SF_FORMAT_SUBMASK;
    std::vector<double> interleaved(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_double(file.get(), interleaved.data(), info.frames);
    if (got < 0)
        throw tool_error(path + ": read error: " + sf_strerror(file.get()));
    data.samples.assign(data.channels, std::vector<double>(static_cast<std::size_t>(got)));
    for (sf_count_t n = 0; n < got; n++)
        for (uint32_t c = 0; c < data.channels; c++)
            data.samples[c][n] = interleaved[n * data.channels + c];
    return data;
}

void write_sound(const std::string &path, const std::vector<double> &signal, uint32_t channels,
                 uint32_t rate, int bits)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | (bits == 32 ? SF_FORMAT_PCM_32 : SF_FORMAT_PCM_16);
    staged_file staged(path);
    sndfile_ptr file = open_for_writing(staged, info);
    const double scale = bits == 32 ? 2147483648.0 : 32768.0;
    const double top = scale - 1;
    std::vector<int32_t> frame(channels);
    for (double v : signal) {
        const double s = std::clamp(std::nearbyint(v * scale), -scale, top);
        // libsndfile takes int frames at 32-bit scale for any integer file.
        const int32_t sample = bits == 32 ? static_cast<int32_t>(s)
                                          : static_cast<int32_t>(s) * 65536;
        std::fill(frame.begin(), frame.end(), sample);
        if (sf_writef_int(file.get(), frame.data(), 1) != 1)
            throw tool_error(path + ": write error: " + sf_strerror(file.get()));
    }
    finish_writing(std::move(file), staged);
}

} // namespace corvalune::tool
