// libasound objects as C++ handles for the suites: std::unique_ptr with the
// function that frees each kind as its deleter.
#ifndef CORVALUNE_TESTS_SUPPORT_HANDLES_H
#define CORVALUNE_TESTS_SUPPORT_HANDLES_H

#include <memory>

#include <alsa/asoundlib.h>

namespace corvalune_test {

// Calls Free, the libasound function that frees or closes the object.
template <auto Free>
struct AlsaFreer {
    template <typename T>
    void operator()(T *p) const
    {
        Free(p);
    }
};

using PcmPtr = std::unique_ptr<snd_pcm_t, AlsaFreer<snd_pcm_close>>;
using ConfigPtr = std::unique_ptr<snd_config_t, AlsaFreer<snd_config_delete>>;
using CtlPtr = std::unique_ptr<snd_ctl_t, AlsaFreer<snd_ctl_close>>;
using ElemIdPtr = std::unique_ptr<snd_ctl_elem_id_t, AlsaFreer<snd_ctl_elem_id_free>>;
using ElemInfoPtr = std::unique_ptr<snd_ctl_elem_info_t, AlsaFreer<snd_ctl_elem_info_free>>;
using ElemValuePtr = std::unique_ptr<snd_ctl_elem_value_t, AlsaFreer<snd_ctl_elem_value_free>>;

} // namespace corvalune_test

#endif
