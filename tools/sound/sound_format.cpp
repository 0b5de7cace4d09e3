#include "sound/sound_format.h"

#include <array>
#include <cctype>
#include <sndfile.h>
#include <string_view>
#include <vector>

#include "core/cli.h"

namespace corvalune::tool {

namespace {

std::string lower_case(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The extension of path without its dot, lower case; empty when the last
// part of the name has none.
std::string extension_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 == path.size())
        return "";
    return lower_case(std::string_view(path).substr(dot + 1));
}

// Extensions of a codec's own container, which fix the codec too, and
// common spellings that libsndfile lists under another one.
struct extension_alias {
    std::string_view extension;
    std::string_view listed; // the extension libsndfile lists
    int subtype;             // the codec, or 0
};
constexpr std::array<extension_alias, 6> kAliases{{
    {"aif", "aiff", 0},
    {"aifc", "aiff", 0},
    {"ogg", "oga", SF_FORMAT_VORBIS},
    {"oga", "oga", SF_FORMAT_VORBIS},
    {"opus", "oga", SF_FORMAT_OPUS},
    {"mp3", "m1a", SF_FORMAT_MPEG_LAYER_III},
}};

struct named_format {
    int container = 0; // 0: libsndfile knows no such extension
    int codec = 0;     // the subtype the extension fixes, or 0
};

// The container that extension names. Where one extension stands for
// several containers (".wav": Microsoft WAV, WAVEX, NIST), the input's own
// container is kept if it is one of them, else the first that libsndfile
// lists.
named_format format_of_extension(std::string extension, int input_container)
{
    named_format named;
    for (const extension_alias &alias : kAliases)
        if (extension == alias.extension) {
            extension = alias.listed;
            named.codec = alias.subtype;
        }
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; i++) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 ||
            info.extension == nullptr || extension != info.extension)
            continue;
        if (info.format == input_container) {
            named.container = info.format;
            return named;
        }
        if (named.container == 0)
            named.container = info.format;
    }
    return named;
}

// The sample formats tried when the output's container is not the input's
// and cannot hold its samples: a codec's decoding becomes 16-bit PCM, and
// 8-bit samples take the container's own 8-bit kind.
std::vector<int> subtype_candidates(int subtype)
{
    if (subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8)
        return {subtype, subtype == SF_FORMAT_PCM_S8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8};
    if (!plain_subtype(subtype))
        return {SF_FORMAT_PCM_16};
    return {subtype};
}

bool format_writable(int format)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = format;
    return sf_format_check(&info) != 0;
}

// Whether libsndfile writes some sample format into the container.
bool container_writable(const named_format &named)
{
    if (named.codec)
        return format_writable(named.container | named.codec);
    for (int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_S8, SF_FORMAT_FLOAT,
                        SF_FORMAT_ULAW, SF_FORMAT_GSM610, SF_FORMAT_DWVW_16, SF_FORMAT_ALAC_16})
        if (format_writable(named.container | subtype))
            return true;
    return false;
}

std::vector<std::string> writable_extension_list()
{
    std::vector<std::string> list;
    const auto add = [&list](const std::string &extension) {
        for (const std::string &known : list)
            if (known == extension)
                return;
        if (container_writable(format_of_extension(extension, 0)))
            list.push_back(extension);
    };
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; i++) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 &&
            info.extension != nullptr && std::string_view(info.extension) != "oga" &&
            std::string_view(info.extension) != "m1a")
            add(info.extension);
    }
    for (const extension_alias &alias : kAliases)
        if (alias.subtype)
            add(std::string(alias.extension));
    return list;
}

} // namespace

bool file_rate_accepted(uint32_t rate)
{
    return rate >= kFileRateMin && rate <= kFileRateMax;
}

int parse_sample_format(const char *text)
{
    struct name_row {
        std::string_view name;
        int subtype;
    };
    static constexpr name_row kNames[] = {
        {"8", SF_FORMAT_PCM_S8},   {"16", SF_FORMAT_PCM_16},   {"24", SF_FORMAT_PCM_24},
        {"32", SF_FORMAT_PCM_32},  {"float", SF_FORMAT_FLOAT}, {"double", SF_FORMAT_DOUBLE},
    };
    for (const name_row &row : kNames)
        if (lower_case(text) == row.name)
            return row.subtype;
    throw usage_error(std::string("--format: '") + text +
                      "' is not a sample format (8, 16, 24, 32, float or double)");
}

std::string parse_file_type(const char *text)
{
    std::string type = lower_case(text);
    if (!type.empty() && type[0] == '.')
        type.erase(0, 1);
    for (const std::string &extension : writable_extension_list())
        if (extension == type)
            return type;
    throw usage_error(std::string("--type: '") + text + "' is not a type it can write (" +
                      writable_extensions() + ")");
}

std::string writable_extensions()
{
    std::string text;
    for (const std::string &extension : writable_extension_list())
        text += (text.empty() ? "." : ", .") + extension;
    return text;
}

int output_format(const std::string &output, const std::string &type, int input_format,
                  int subtype, const std::string &input)
{
    const int input_container = input_format & SF_FORMAT_TYPEMASK;
    const int input_subtype = input_format & SF_FORMAT_SUBMASK;
    const std::string extension = type.empty() ? extension_of(output) : type;
    named_format named{input_container, 0};
    if (!extension.empty()) {
        named = format_of_extension(extension, input_container);
        if (named.container == 0 || !container_writable(named))
            throw tool_error(output + ": cannot write a '." + extension + "' file; the types it " +
                             "can write are " + writable_extensions());
    }
    const bool same_container = named.container == input_container;
    std::vector<int> candidates;
    if (subtype != 0)
        candidates = subtype_candidates(subtype);
    else if (named.codec && !(same_container && named.codec == input_subtype))
        candidates = {named.codec};
    else if (same_container)
        candidates = {input_subtype};
    else
        candidates = subtype_candidates(input_subtype);
    for (int candidate : candidates)
        if (format_writable(named.container | candidate))
            return named.container | candidate;
    const int wanted = candidates.front();
    throw tool_error(output + ": " + container_name(named.container) + " files cannot hold " +
                     subtype_name(wanted) + " samples" +
                     (subtype ? std::string(", the sample format of --format")
                              : ", the sample format of " + input) +
                     "; give OUTPUT another extension");
}

sample_path path_of_subtype(int subtype)
{
    switch (subtype & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ALAC_16:
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_DPCM_8:
    case SF_FORMAT_DPCM_16:
        return sample_path::s16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32:
    case SF_FORMAT_DWVW_24:
        return sample_path::s32;
    default:
        return sample_path::floating;
    }
}

bool plain_subtype(int subtype)
{
    switch (subtype & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
        return true;
    default:
        return false;
    }
}

std::string container_name(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
    return "container 0x" + std::to_string(format & SF_FORMAT_TYPEMASK);
}

std::string subtype_name(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
        return info.name;
    return "subtype 0x" + std::to_string(format & SF_FORMAT_SUBMASK);
}

} // namespace corvalune::tool
