#include "support/pcm_config.h"

#include <gtest/gtest.h>

namespace corvalune_test {

std::string module_type_block()
{
    return std::string("pcm_type.corvalune { lib \"") + CORVALUNE_MODULE_PATH + "\" }\n";
}

opened_pcm open_corvalune(const std::string &body, snd_pcm_stream_t stream,
                          const std::string &extra)
{
    opened_pcm result;
    result.config = load_config(module_type_block() + extra + "pcm.under_test {\n" +
                                "type corvalune\n" + body + "\n}\n");
    snd_pcm_t *pcm = nullptr;
    result.err = snd_pcm_open_lconf(&pcm, "under_test", stream, 0, result.config.get());
    if (result.err == 0)
        result.pcm.reset(pcm);
    else
        EXPECT_EQ(pcm, nullptr) << "a failed open left a handle behind";
    return result;
}

int set_hw_params(snd_pcm_t *pcm, snd_pcm_format_t format, unsigned rate, unsigned channels,
                  snd_pcm_access_t access, snd_pcm_uframes_t period,
                  snd_pcm_uframes_t periods)
{
    snd_pcm_hw_params_t *params;
    snd_pcm_hw_params_alloca(&params);
    int err = snd_pcm_hw_params_any(pcm, params);
    if (err >= 0)
        err = snd_pcm_hw_params_set_access(pcm, params, access);
    if (err >= 0)
        err = snd_pcm_hw_params_set_format(pcm, params, format);
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels(pcm, params, channels);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate(pcm, params, rate, 0);
    if (err >= 0)
        err = snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr);
    snd_pcm_uframes_t buffer = period * periods;
    if (err >= 0)
        err = snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer);
    if (err >= 0)
        err = snd_pcm_hw_params(pcm, params);
    return err;
}

int set_start_threshold(snd_pcm_t *pcm, snd_pcm_uframes_t start)
{
    snd_pcm_sw_params_t *params;
    snd_pcm_sw_params_alloca(&params);
    int err = snd_pcm_sw_params_current(pcm, params);
    if (err >= 0)
        err = snd_pcm_sw_params_set_start_threshold(pcm, params, start);
    if (err >= 0)
        err = snd_pcm_sw_params(pcm, params);
    return err;
}

} // namespace corvalune_test
