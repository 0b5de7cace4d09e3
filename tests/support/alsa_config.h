// ALSA configuration text parsed by libasound itself, for tests.
#ifndef CORVALUNE_TESTS_SUPPORT_ALSA_CONFIG_H
#define CORVALUNE_TESTS_SUPPORT_ALSA_CONFIG_H

#include <string>

#include <alsa/asoundlib.h>

#include "support/handles.h"

namespace corvalune_test {

// The tree of the text, read through an input buffer with snd_config_load;
// NULL (with a test failure) when libasound refuses the text.
ConfigPtr load_config(const std::string &text);

// The node at a dotted key ("pcm.eq.controls"), or NULL.
snd_config_t *config_node(snd_config_t *root, const char *key);

// Child number index of a compound or array node, in order, or NULL.
snd_config_t *config_child(snd_config_t *node, int index);

} // namespace corvalune_test

#endif
