#include "support/alsa_config.h"

#include <gtest/gtest.h>

namespace corvalune_test {

ConfigPtr load_config(const std::string &text)
{
    snd_input_t *input = nullptr;
    int err = snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size()));
    if (err < 0) {
        ADD_FAILURE() << "snd_input_buffer_open: " << snd_strerror(err);
        return nullptr;
    }
    snd_config_t *top = nullptr;
    err = snd_config_top(&top);
    if (err >= 0)
        err = snd_config_load(top, input);
    snd_input_close(input);
    if (err < 0) {
        if (top != nullptr)
            snd_config_delete(top);
        ADD_FAILURE() << "libasound refuses the configuration (" << snd_strerror(err)
                      << "):\n" << text;
        return nullptr;
    }
    return ConfigPtr(top);
}

snd_config_t *config_node(snd_config_t *root, const char *key)
{
    snd_config_t *node = nullptr;
    if (root == nullptr || snd_config_search(root, key, &node) < 0)
        return nullptr;
    return node;
}

snd_config_t *config_child(snd_config_t *node, int index)
{
    if (node == nullptr || snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND)
        return nullptr;
    int n = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        if (n++ == index)
            return snd_config_iterator_entry(i);
    }
    return nullptr;
}

} // namespace corvalune_test
