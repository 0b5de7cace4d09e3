#include "sound/sound_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sndfile.h>
#include <string_view>
#include <type_traits>
#include <sys/stat.h>
#include <vector>

#include "core/response.h"
#include "core/staged_file.h"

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

// Starts the sound file that info describes in the staged file; throws
// tool_error.
sndfile_ptr open_for_writing(const staged_file &file, SF_INFO &info)
{
    sndfile_ptr sound(sf_open_fd(file.fd(), SFM_WRITE, &info, SF_FALSE));
    if (!sound)
        throw tool_error(file.target() + ": cannot write it: " + sf_strerror(nullptr));
    return sound;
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

std::string lower_case(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The container (libsndfile's major format) that the extension of path
// names, or 0 when libsndfile knows no such extension. Where one extension
// stands for several containers (".wav": Microsoft WAV, WAVEX, NIST), the
// input's own container is kept if it is one of them, else the first that
// libsndfile lists.
int container_of_extension(const std::string &path, int input_container)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 == path.size())
        return 0;
    std::string extension = lower_case(std::string_view(path).substr(dot + 1));
    // Common spellings that libsndfile lists under another one.
    if (extension == "aif" || extension == "aifc")
        extension = "aiff";
    else if (extension == "ogg")
        extension = "oga";

    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    int found = 0;
    for (int i = 0; i < count; i++) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 ||
            info.extension == nullptr || extension != info.extension)
            continue;
        if (info.format == input_container)
            return info.format;
        if (found == 0)
            found = info.format;
    }
    return found;
}

std::string container_name(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
    return "container 0x" + std::to_string(format & SF_FORMAT_TYPEMASK);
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

constexpr sf_count_t kBlockFrames = 4096;

std::string subtype_name(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
    return "subtype 0x" + std::to_string(format & SF_FORMAT_SUBMASK);
}

// One record per sample type a file may hold: the engine's format for it,
// its name, and libsndfile's block functions.
template <typename Sample>
struct sample_traits {
    snd_pcm_format_t format;
    const char *name;
    sf_count_t (*read)(SNDFILE *, Sample *, sf_count_t);
    sf_count_t (*write)(SNDFILE *, const Sample *, sf_count_t);
};

constexpr sample_traits<int16_t> kS16{SND_PCM_FORMAT_S16_LE, "S16_LE", sf_readf_short,
                                      sf_writef_short};
constexpr sample_traits<int32_t> kS32{SND_PCM_FORMAT_S32_LE, "S32_LE", sf_readf_int,
                                      sf_writef_int};
constexpr sample_traits<float> kFloat{SND_PCM_FORMAT_FLOAT_LE, "FLOAT_LE", sf_readf_float,
                                      sf_writef_float};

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
                      const std::string &output)
{
    if (info.samplerate <= 0 || !rate_accepted(static_cast<uint32_t>(info.samplerate)))
        throw tool_error(input + ": unsupported sample rate " + std::to_string(info.samplerate) +
                         " Hz (accepted: " + accepted_rates() + ")");
    if (info.channels <= 0)
        throw tool_error(input + ": has no channels");

    // OUTPUT's extension chooses the container, INPUT's when it names none;
    // the samples keep INPUT's format, which the container must hold.
    const int input_container = info.format & SF_FORMAT_TYPEMASK;
    const int container = container_of_extension(output, input_container);
    SF_INFO out_info{};
    out_info.samplerate = info.samplerate;
    out_info.channels = info.channels;
    out_info.format = container == 0 || container == input_container
                          ? info.format
                          : container | (info.format & SF_FORMAT_SUBMASK);
    if (!sf_format_check(&out_info))
        throw tool_error(output + ": " + container_name(out_info.format) +
                         " files cannot hold " + subtype_name(info.format) +
                         " samples, the sample format of " + input +
                         "; give OUTPUT another extension");
    out_info.format = container_for_length(out_info.format, info.frames, info.channels, output);

    file_summary summary;
    summary.channels = static_cast<uint32_t>(info.channels);
    summary.rate = static_cast<uint32_t>(info.samplerate);
    summary.format = traits.name;
    summary.container = container_name(out_info.format);
    eq_state_ptr eq = new_plugin_eq_state(traits.format, summary.channels, summary.rate);
    if (!eq)
        throw tool_error("the equalizer engine refused " + input);
    eq_set_band_gains(eq.get(), gains.data());

    // Until it is complete the output is a temporary file, which any
    // failure (or a signal) removes: OUTPUT is never left half written.
    staged_file file(output);
    sndfile_ptr out = open_for_writing(file, out_info);
    std::vector<Sample> buffer(static_cast<std::size_t>(kBlockFrames) * summary.channels);
    while (true) {
        const sf_count_t got = traits.read(in, buffer.data(), kBlockFrames);
        if (got < 0 || (got == 0 && sf_error(in) != SF_ERR_NO_ERROR))
            throw tool_error(input + ": read error: " + sf_strerror(in));
        if (got == 0)
            break;
        if (enabled) {
            silence_non_finite(buffer.data(), static_cast<std::size_t>(got), summary,
                               summary.frames);
            eq_process(eq.get(), buffer.data(), buffer.data(),
                       static_cast<snd_pcm_uframes_t>(got));
        }
        check_length(out_info.format, summary.frames + got, info.channels, output);
        if (traits.write(out.get(), buffer.data(), got) != got)
            throw tool_error(output + ": write error: " + sf_strerror(out.get()));
        summary.frames += got;
    }
    finish_writing(std::move(out), file);
    const int64_t promised = promised_frames(in, info, sizeof(Sample));
    if (promised > summary.frames)
        summary.promised_frames = promised;
    return summary;
}

} // namespace

uint32_t sound_file_rate(const std::string &path)
{
    SF_INFO info{};
    const sndfile_ptr file(sf_open(path.c_str(), SFM_READ, &info));
    return file && info.samplerate > 0 ? static_cast<uint32_t>(info.samplerate) : 0;
}

file_summary equalize_file(const std::string &input, const std::string &output,
                           const band_gains &gains, bool enabled)
{
    struct stat in_stat {};
    if (stat(input.c_str(), &in_stat) != 0)
        throw tool_error(input + ": " + std::strerror(errno));
    if (S_ISDIR(in_stat.st_mode))
        throw tool_error(input + ": is a directory");
    struct stat out_stat {};
    if (stat(output.c_str(), &out_stat) == 0 && out_stat.st_dev == in_stat.st_dev &&
        out_stat.st_ino == in_stat.st_ino)
        throw tool_error(output + ": is the input file; write to another file");

    SF_INFO info{};
    sndfile_ptr in = open_for_reading(input, info);

    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        return equalize(kS16, in.get(), info, gains, enabled, input, output);
    case SF_FORMAT_PCM_32:
        return equalize(kS32, in.get(), info, gains, enabled, input, output);
    case SF_FORMAT_FLOAT:
        return equalize(kFloat, in.get(), info, gains, enabled, input, output);
    default:
        throw tool_error(input + ": unsupported sample format " + subtype_name(info.format) +
                         " (accepted: Signed 16 bit PCM, Signed 32 bit PCM, 32 bit float)");
    }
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
