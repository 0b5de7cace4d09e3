// The configuration snippet that the build writes and installs, read by
// libasound, against the band table: its control list must name exactly the
// switch and every band the plugin knows, in band order, as the plugin's own
// configurations spell them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/alsa_config.h"
#include "support/band_names.h"

using namespace corvalune_test;

namespace {

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string string_of(snd_config_t *node, const char *key)
{
    snd_config_t *child = config_node(node, key);
    const char *text = nullptr;
    if (child == nullptr || snd_config_get_string(child, &text) < 0)
        return "<no string " + std::string(key) + ">";
    return text;
}

long integer_of(snd_config_t *node, const char *key)
{
    snd_config_t *child = config_node(node, key);
    long value = -1;
    if (child == nullptr || snd_config_get_integer(child, &value) < 0)
        return -1;
    return value;
}

// The generated snippet in the build tree (the module's path, then the
// source's text) and the source's own.
class Snippet : public testing::TestWithParam<const char *> {};

TEST_P(Snippet, ListsTheSwitchAndEveryBandOfTheTable)
{
    const std::string path = GetParam();
    const std::string text = file_text(path);
    ASSERT_FALSE(text.empty()) << path;
    ConfigPtr config = load_config(text);
    ASSERT_TRUE(config) << path;
    snd_config_t *controls = config_node(config.get(), "pcm.corvalune.slave.pcm.slave.pcm.controls");
    ASSERT_NE(controls, nullptr) << path;

    std::vector<std::string> expected = {kEnabledName};
    for (const std::string &name : band_control_names())
        expected.push_back(name);
    std::vector<std::string> names;
    for (int i = 0; snd_config_t *control = config_child(controls, i); i++) {
        names.push_back(string_of(control, "name"));
        // One member each, on the card that CARD names.
        EXPECT_EQ(integer_of(control, "count"), 1) << names.back();
        EXPECT_EQ(string_of(control, "card"), "$CARD") << names.back();
    }
    EXPECT_EQ(names, expected) << path;
}

INSTANTIATE_TEST_SUITE_P(Files, Snippet,
                         testing::Values(CORVALUNE_BINARY_DIR "/60-corvalune.conf",
                                         CORVALUNE_SOURCE_DIR "/conf/60-corvalune.conf"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return info.index == 0 ? std::string("Generated")
                                                    : std::string("Source");
                         });

} // namespace
