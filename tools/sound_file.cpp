#include "sound_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sndfile.h>
#include <sys/stat.h>
#include <vector>

#include "response.h"

namespace corvalune::tool {

namespace {

struct sndfile_closer {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer>;

constexpr sf_count_t kBlockFrames = 4096;

std::string subtype_name(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
    return "subtype 0x" + std::to_string(format & SF_FORMAT_SUBMASK);
}

template <typename Sample>
sf_count_t read_block(SNDFILE *f, Sample *buffer, sf_count_t frames)
{
    if constexpr (std::is_same_v<Sample, int16_t>)
        return sf_readf_short(f, buffer, frames);
    else if constexpr (std::is_same_v<Sample, int32_t>)
        return sf_readf_int(f, buffer, frames);
    else
        return sf_readf_float(f, buffer, frames);
}

template <typename Sample>
sf_count_t write_block(SNDFILE *f, const Sample *buffer, sf_count_t frames)
{
    if constexpr (std::is_same_v<Sample, int16_t>)
        return sf_writef_short(f, buffer, frames);
    else if constexpr (std::is_same_v<Sample, int32_t>)
        return sf_writef_int(f, buffer, frames);
    else
        return sf_writef_float(f, buffer, frames);
}

template <typename Sample>
int64_t run(SNDFILE *in, SNDFILE *out, const SF_INFO &info, snd_pcm_format_t format,
            const band_gains &gains, bool enabled, const std::string &input,
            const std::string &output)
{
    const auto channels = static_cast<uint32_t>(info.channels);
    eq_state_ptr eq = new_plugin_eq_state(format, channels, static_cast<uint32_t>(info.samplerate));
    if (!eq)
        throw tool_error("the equalizer engine refused " + input);
    eq_set_band_gains(eq.get(), gains.data());

    std::vector<Sample> buffer(static_cast<std::size_t>(kBlockFrames) * channels);
    int64_t total = 0;
    while (true) {
        const sf_count_t got = read_block(in, buffer.data(), kBlockFrames);
        if (got < 0 || (got == 0 && sf_error(in) != SF_ERR_NO_ERROR))
            throw tool_error(input + ": read error: " + sf_strerror(in));
        if (got == 0)
            break;
        if (enabled)
            eq_process(eq.get(), buffer.data(), buffer.data(),
                       static_cast<snd_pcm_uframes_t>(got));
        if (write_block(out, buffer.data(), got) != got)
            throw tool_error(output + ": write error: " + sf_strerror(out));
        total += got;
    }
    return total;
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
    sndfile_ptr in(sf_open(input.c_str(), SFM_READ, &info));
    if (!in)
        throw tool_error(input + ": cannot read it as a sound file: " + sf_strerror(nullptr));

    file_summary summary;
    summary.channels = static_cast<uint32_t>(info.channels);
    summary.rate = static_cast<uint32_t>(info.samplerate);

    const int subtype = info.format & SF_FORMAT_SUBMASK;
    snd_pcm_format_t format;
    switch (subtype) {
    case SF_FORMAT_PCM_16:
        format = SND_PCM_FORMAT_S16_LE;
        summary.format = "S16_LE";
        break;
    case SF_FORMAT_PCM_32:
        format = SND_PCM_FORMAT_S32_LE;
        summary.format = "S32_LE";
        break;
    case SF_FORMAT_FLOAT:
        format = SND_PCM_FORMAT_FLOAT_LE;
        summary.format = "FLOAT_LE";
        break;
    default:
        throw tool_error(input + ": unsupported sample format " + subtype_name(info.format) +
                         " (accepted: Signed 16 bit PCM, Signed 32 bit PCM, 32 bit float)");
    }
    if (info.samplerate <= 0 || !rate_accepted(static_cast<uint32_t>(info.samplerate)))
        throw tool_error(input + ": unsupported sample rate " + std::to_string(info.samplerate) +
                         " Hz (accepted: " + accepted_rates() + ")");
    if (info.channels <= 0)
        throw tool_error(input + ": has no channels");

    SF_INFO out_info{};
    out_info.samplerate = info.samplerate;
    out_info.channels = info.channels;
    out_info.format = info.format;
    sndfile_ptr out(sf_open(output.c_str(), SFM_WRITE, &out_info));
    if (!out)
        throw tool_error(output + ": cannot write it: " + sf_strerror(nullptr));

    try {
        switch (format) {
        case SND_PCM_FORMAT_S16_LE:
            summary.frames =
                run<int16_t>(in.get(), out.get(), info, format, gains, enabled, input, output);
            break;
        case SND_PCM_FORMAT_S32_LE:
            summary.frames =
                run<int32_t>(in.get(), out.get(), info, format, gains, enabled, input, output);
            break;
        default:
            summary.frames =
                run<float>(in.get(), out.get(), info, format, gains, enabled, input, output);
        }
    } catch (...) {
        // No half-written file is left behind.
        out.reset();
        std::remove(output.c_str());
        throw;
    }
    out.reset();
    return summary;
}

} // namespace corvalune::tool
