// Sound files through libsndfile: equalizing one with the engine as the
// plugin equalizes a stream, and reading and writing the demo's signals.
#ifndef CORVALUNE_TOOLS_SOUND_FILE_H
#define CORVALUNE_TOOLS_SOUND_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/bands.h"

namespace corvalune::tool {

struct file_summary {
    int64_t frames = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::string format; // "S16_LE", "S32_LE" or "FLOAT_LE"
    std::string container; // libsndfile's name of OUTPUT's container
    // What the input's header promised when the file held fewer frames (a
    // truncated file), else -1.
    int64_t promised_frames = -1;
    // NaN or infinite samples of a float input, each taken as 0 before the
    // engine (which they would fill with NaN), and the frame of the first.
    int64_t non_finite = 0;
    int64_t first_non_finite = -1;
};

// The format (libsndfile's container | subtype) OUTPUT is written in for
// frames of channels samples in format: a WAV file whose sizes would pass
// their 32 bits (4 GiB) is written as RF64; other containers with 32-bit
// sizes (AIFF, AU...) are refused then (tool_error, before anything is
// written).
int container_for_length(int format, int64_t frames, int channels, const std::string &output);

// The sample rate of a sound file, or 0 when libsndfile cannot read it.
uint32_t sound_file_rate(const std::string &path);

// Reads input, equalizes every frame with one engine state made for the
// file's format, channel count and rate (gains set once, the file processed
// in blocks), and writes output in the input's sample format, in the
// container that output's extension names (".flac", ".wav", ".aiff"...) or,
// without a known extension, in the input's. The output appears under its
// name only when complete (staged_file). With enabled false the samples are
// copied unchanged, as the plugin does while switched off. Throws tool_error
// for a missing or unreadable file, a sample format other than 16-bit,
// 32-bit or float, a rate the plugin does not accept, or a container that
// cannot hold the input's sample format (refused before anything is
// written).
file_summary equalize_file(const std::string &input, const std::string &output,
                           const band_gains &gains, bool enabled);

// A sound file's samples as doubles, full scale = 1, one vector per channel
// (16-bit, 32-bit or float files). Throws tool_error.
struct sound_data {
    uint32_t rate = 0;
    uint32_t channels = 0;
    int subtype = 0; // libsndfile subtype
    std::vector<std::vector<double>> samples; // per channel
};
sound_data read_sound(const std::string &path);

// Writes channels copies of signal as WAV, 16 or 32 bits, through a
// staged_file; samples are rounded to the nearest integer step.
void write_sound(const std::string &path, const std::vector<double> &signal, uint32_t channels,
                 uint32_t rate, int bits);

} // namespace corvalune::tool

#endif
