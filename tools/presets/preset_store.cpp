#include "presets/preset_store.h"

#include "core/cli.h"

namespace corvalune::tool {

std::filesystem::path user_preset_dir()
{
    throw tool_error("user presets: not built yet");
}

void check_user_preset_name(std::string_view) {}

void save_user_preset(std::string_view, const band_gains &, std::string_view)
{
    throw tool_error("user presets: not built yet");
}

void delete_user_preset(std::string_view)
{
    throw tool_error("user presets: not built yet");
}

std::vector<listed_preset> all_presets()
{
    return {};
}

band_gains named_preset_gains(std::string_view name)
{
    throw usage_error("--preset: unknown preset '" + std::string(name) + "'");
}

} // namespace corvalune::tool
