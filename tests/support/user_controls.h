// Loads user controls the way the plugin's open entry does: the children of a
// "controls" key of real configuration text, copied into a definition list,
// handed to plugin_control_load_user_controls.
#ifndef CORVALUNE_TESTS_SUPPORT_USER_CONTROLS_H
#define CORVALUNE_TESTS_SUPPORT_USER_CONTROLS_H

#include <memory>
#include <string>

#include <alsa/asoundlib.h>

#include "plugin_control.h"
#include "support/handles.h"

namespace corvalune_test {

// A real PCM opened for playback, non-blocking; NULL (with the code in *err)
// when libasound refuses.
PcmPtr open_pcm(const std::string &name, int *err = nullptr);

class UserControls {
public:
    UserControls();
    ~UserControls();
    UserControls(const UserControls &) = delete;
    UserControls &operator=(const UserControls &) = delete;

    // controls: the body of "controls [ ... ]".  Returns the loader's code.
    int load(const std::string &controls, snd_pcm_t *pcm);

    user_control_list list() const { return list_; }
    size_t size() const;
    user_control *operator[](size_t i) const { return list_[i]; }

    // The values read into gains[] and the flag, starting from what is given.
    int read(unsigned char *enabled, int32_t *gains) const;

private:
    user_control_list list_;
};

} // namespace corvalune_test

#endif
