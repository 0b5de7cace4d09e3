// Which sound file a name asks for: the container that an extension (or
// --type) names, the sample format the output keeps or --format gives, and
// the engine's routine that a file's samples go through.
#ifndef CORVALUNE_TOOLS_SOUND_FORMAT_H
#define CORVALUNE_TOOLS_SOUND_FORMAT_H

#include <cstdint>
#include <string>

namespace corvalune::tool {

// The rates a file may have: the engine designs its bands at any of them.
constexpr uint32_t kFileRateMin = 8000, kFileRateMax = 192000;
bool file_rate_accepted(uint32_t rate);

// --format's value as a libsndfile subtype: "8", "16", "24", "32", "float"
// or "double"; 8 stands for whichever 8-bit kind the container holds.
// Throws usage_error.
int parse_sample_format(const char *text);

// --type's value: an extension this library can write ("flac", "ogg"...).
// Throws usage_error naming the ones it can.
std::string parse_file_type(const char *text);

// The extensions this library writes here, ".wav, .aiff, ...".
std::string writable_extensions();

// The libsndfile format (container and subtype) of OUTPUT: the container of
// type when given, else of OUTPUT's extension, else INPUT's; the sample
// format given (`subtype`, 0 for INPUT's own) or, for a codec's own
// container (.ogg Vorbis, .opus, .mp3), the codec. Throws tool_error before
// anything is written when the extension is one it cannot write or the
// container cannot hold the samples.
int output_format(const std::string &output, const std::string &type, int input_format,
                  int subtype, const std::string &input);

// How a file's samples reach the engine: as 16-bit, as 32-bit (24-bit
// samples in the upper three bytes) or as floats (everything else, decoded).
enum class sample_path { s16, s32, floating };
sample_path path_of_subtype(int subtype);

// Whether the subtype holds samples as they are (integers or floats) rather
// than a codec's decoding of them.
bool plain_subtype(int subtype);

// libsndfile's names of a container and a sample format.
std::string container_name(int format);
std::string subtype_name(int format);

} // namespace corvalune::tool

#endif
