#include "plugin_utils.h"

#include <cmath>
#include <cstdlib>

extern "C" {

CORVALUNE_EXPORT pcm_settings *plugin_utils_new_pcm_settings(uint32_t rate, uint16_t bit_rate,
                                                             uint16_t channels)
{
    auto *pcm_settings = static_cast<struct pcm_settings *>(calloc(1, sizeof(struct pcm_settings)));
    if (pcm_settings == nullptr)
        return nullptr;
    pcm_settings->rate = rate;
    pcm_settings->bit_rate = bit_rate;
    // Half of 2^bits, less one: the largest positive value of a signed sample,
    // exact in double for every width up to 32 bits. Wider samples do not occur;
    // their value would not fit, so it saturates instead of overflowing.
    const double max_value = std::pow(2.0, static_cast<double>(bit_rate)) * 0.5 - 1.0;
    pcm_settings->max_sample_value =
        max_value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(max_value);
    pcm_settings->channels = channels;
    return pcm_settings;
}

CORVALUNE_EXPORT void plugin_utils_free_pcm_settings(pcm_settings *settings)
{
    free(settings);
}

}
