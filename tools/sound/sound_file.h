// Sound files through libsndfile: equalizing one with the engine as the
// plugin equalizes a stream, and reading and writing the demo's signals.
#ifndef CORVALUNE_TOOLS_SOUND_FILE_H
#define CORVALUNE_TOOLS_SOUND_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bands.h"

namespace corvalune::tool {

struct file_summary {
    int64_t frames = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::string format; // the engine's routine: "S16_LE", "S32_LE" or "FLOAT_LE"
    std::string container; // libsndfile's name of OUTPUT's container
    int output_format = 0; // OUTPUT's libsndfile format
    int64_t samples = 0;   // frames times channels
    // Samples the engine clipped at full scale, and the output's highest
    // absolute sample (1 = full scale).
    int64_t clipped = 0;
    double peak = 0;
    // The designed response's highest point at the file's rate, in dB, and
    // the preamp applied (0 when none).
    double design_peak_db = 0;
    double preamp_db = 0;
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

// How equalize_file writes OUTPUT, beyond what it takes from INPUT.
struct file_options {
    // A level in dB (0 or below) in front of the equalizer; none: the
    // samples reach the engine unchanged.
    std::optional<double> preamp_db;
    // The level that leaves the designed response's highest point at 0 dB
    // (at the file's rate; 0 dB for gains that raise nothing): preamp_db's
    // value when set.
    bool preamp_auto = false;
    std::string type; // the container's extension, in place of OUTPUT's
    int subtype = 0;  // libsndfile's sample format; 0: INPUT's
};

// libsndfile's compression level (0 best, 1 smallest) for Vorbis, Opus and
// MP3 output.
constexpr double kLossyCompressionLevel = 0.4;

// The sample rate of a sound file, or 0 when libsndfile cannot read it.
uint32_t sound_file_rate(const std::string &path);

// Reads input ("-": standard input), equalizes every frame with one engine
// state made for the file's format, channel count and rate (gains set once,
// the file processed in blocks), and writes output ("-": standard output)
// in the input's sample format or options.subtype, in the container that
// options.type or output's extension names (".flac", ".wav", ".ogg",
// ".mp3"...) or, without an extension, in the input's. 8- and 16-bit
// samples go through the engine's 16-bit routine, 24- and 32-bit ones
// through its 32-bit routine (a 24-bit sample is the 32-bit one with its
// low byte zero, and returns to 24 bits by dropping that byte, which is the
// floor the routine takes anyway), everything else as floats. The output
// appears under its name only when complete (staged_file). With enabled
// false the samples are copied unchanged, as the plugin does while switched
// off. Throws tool_error for a missing or unreadable file, a rate outside
// 8000..192000 Hz, or an output that cannot be written as asked (refused
// before anything is written).
file_summary equalize_file(const std::string &input, const std::string &output,
                           const band_gains &gains, bool enabled,
                           const file_options &options = {});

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
