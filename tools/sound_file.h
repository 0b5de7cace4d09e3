// Equalizing sound files with the engine, as the plugin equalizes a stream.
#ifndef CORVALUNE_TOOLS_SOUND_FILE_H
#define CORVALUNE_TOOLS_SOUND_FILE_H

#include <cstdint>
#include <string>

#include "bands.h"

namespace corvalune::tool {

struct file_summary {
    int64_t frames = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::string format; // "S16_LE", "S32_LE" or "FLOAT_LE"
};

// The sample rate of a sound file, or 0 when libsndfile cannot read it.
uint32_t sound_file_rate(const std::string &path);

// Reads input, equalizes every frame with one engine state made for the
// file's format, channel count and rate (gains set once, the file processed
// in blocks), and writes output in the input's container and sample format.
// With enabled false the samples are copied unchanged, as the plugin does
// while switched off. Throws tool_error for a missing or unreadable file,
// a sample format other than 16-bit, 32-bit or float, or a rate the plugin
// does not accept.
file_summary equalize_file(const std::string &input, const std::string &output,
                           const band_gains &gains, bool enabled);

} // namespace corvalune::tool

#endif
