#include "presets/preset_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "core/cli.h"
#include "core/staged_file.h"
#include "presets/presets.h"

namespace corvalune::tool {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = ".preset";
constexpr std::size_t kLongestName = 64;

bool name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '+';
}

// Why name cannot name a file of the store, or nothing.
std::string name_fault(std::string_view name)
{
    if (name.empty())
        return "a preset needs a name";
    if (name.size() > kLongestName)
        return "a preset's name takes at most " + std::to_string(kLongestName) + " characters";
    if (!std::all_of(name.begin(), name.end(), name_character))
        return "a preset's name takes only letters, digits and '-', '_', '.', '+'";
    if (name.front() == '.' || name.front() == '-')
        return "a preset's name cannot start with '" + std::string(1, name.front()) + "'";
    return {};
}

fs::path preset_path(std::string_view name)
{
    return user_preset_dir() / (std::string(name) + std::string(kExtension));
}

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// One file of the store: its "gains = ..." line and "description = ..."
// lines. A fault is a tool_error "FILE:LINE: ...".
listed_preset read_preset_file(const fs::path &path, std::string name)
{
    std::ifstream in(path);
    if (!in)
        throw tool_error(path.string() + ": cannot read it: " + std::strerror(errno));
    listed_preset preset{std::move(name), {}, {}, false};
    bool has_gains = false;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        const std::string where = path.string() + ":" + std::to_string(number) + ": ";
        const std::string_view text = trimmed(line);
        if (text.empty() || text.front() == '#')
            continue;
        const std::size_t equals = text.find('=');
        const std::string_view key = trimmed(text.substr(0, equals));
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : trimmed(text.substr(equals + 1));
        if (equals == std::string_view::npos || (key != "gains" && key != "description"))
            throw tool_error(where + "expected 'gains = LIST' or 'description = TEXT'");
        if (key == "description") {
            if (!preset.description.empty())
                preset.description += ' ';
            preset.description.append(value);
            continue;
        }
        if (has_gains)
            throw tool_error(where + "a second 'gains' line");
        try {
            preset.gains = parse_gains(value, false);
        } catch (const usage_error &e) {
            // "--gains: ..." is the command line's wording; here it is the file's.
            std::string why = e.what();
            if (why.starts_with("--gains: "))
                why.erase(0, 9);
            throw tool_error(where + why);
        }
        has_gains = true;
    }
    if (!has_gains)
        throw tool_error(path.string() + ": no 'gains = LIST' line");
    return preset;
}

std::string file_text(const band_gains &gains, std::string_view description)
{
    std::string text = "# A corvalune-eq preset: ten band gains in dB, 31.5 Hz first.\n";
    if (!description.empty())
        text += "description = " + std::string(description) + "\n";
    return text + "gains = " + format_gains(gains) + "\n";
}

} // namespace

fs::path user_preset_dir()
{
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory
    // rules say.
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return fs::path(config) / "corvalune" / "presets";
    if (const char *home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config" / "corvalune" / "presets";
    throw tool_error("cannot find the user's presets: neither HOME nor XDG_CONFIG_HOME is set");
}

void check_user_preset_name(std::string_view name)
{
    if (const std::string fault = name_fault(name); !fault.empty())
        throw usage_error("'" + std::string(name) + "': " + fault);
    if (find_preset(name))
        throw usage_error("'" + std::string(name) +
                          "' is a built-in preset: give yours another name");
}

void save_user_preset(std::string_view name, const band_gains &gains, std::string_view description)
{
    check_user_preset_name(name);
    if (description.find('\n') != std::string_view::npos)
        throw usage_error("a preset's description is one line");
    for (std::size_t b = 0; b < kBands; b++)
        if (gains[b] < kGainMin || gains[b] > kGainMax)
            throw usage_error("a preset's gains lie within " + g_text(kGainMin) + ".." +
                              g_text(kGainMax) + " dB, not " + g_text(gains[b]) + " (band " +
                              std::to_string(b) + ", " + std::string(band_label(b)) + ")");
    const fs::path path = preset_path(name);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw tool_error(path.parent_path().string() + ": cannot make it: " + ec.message());
    staged_file file(path.string());
    const std::string text = file_text(gains, description);
    if (::write(file.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw tool_error(path.string() + ": cannot write it: " + std::strerror(errno));
    file.commit();
}

void delete_user_preset(std::string_view name)
{
    if (find_preset(name))
        throw usage_error("'" + std::string(name) + "' is a built-in preset: it cannot be deleted");
    check_user_preset_name(name);
    const fs::path path = preset_path(name);
    std::error_code ec;
    if (!fs::remove(path, ec)) {
        if (ec)
            throw tool_error(path.string() + ": cannot remove it: " + ec.message());
        throw usage_error("no preset of yours is named '" + std::string(name) + "'");
    }
}

std::vector<listed_preset> all_presets()
{
    std::vector<listed_preset> listed;
    for (const preset &p : presets())
        listed.push_back({std::string(p.name), preset_gains(p), std::string(p.description), true});

    std::vector<std::string> names;
    std::error_code ec;
    const fs::path dir = user_preset_dir();
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(kExtension))
            continue;
        // A file that no name reaches is not one of the presets.
        const std::string name = file.substr(0, file.size() - kExtension.size());
        if (name_fault(name).empty())
            names.push_back(name);
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw tool_error(dir.string() + ": cannot list it: " + ec.message());
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (find_preset(name))
            throw tool_error((dir / (name + std::string(kExtension))).string() +
                             ": '" + name + "' is a built-in preset's name: rename the file");
        listed.push_back(read_preset_file(dir / (name + std::string(kExtension)), name));
    }
    return listed;
}

std::string listed_description(const listed_preset &p)
{
    if (p.builtin)
        if (const preset *builtin = find_preset(p.name))
            return preset_description(*builtin);
    return (p.description.empty() ? "yours" : "yours: " + p.description) + preamp_note(p.gains);
}

band_gains named_preset_gains(std::string_view name)
{
    if (const preset *p = find_preset(name))
        return preset_gains(*p);
    const usage_error unknown("--preset: unknown preset '" + std::string(name) +
                              "' (see corvalune-eq --list-presets)");
    if (!name_fault(name).empty())
        throw unknown;
    const fs::path path = preset_path(name);
    std::error_code ec;
    if (!fs::exists(path, ec))
        throw unknown;
    return read_preset_file(path, std::string(name)).gains;
}

} // namespace corvalune::tool
