#include "support/engine_replay.h"

#include <cstring>

#include <gtest/gtest.h>

namespace corvalune_test {

band_gain_array band_gains_of(const std::vector<int> &gains)
{
    band_gain_array g{};
    for (size_t b = 0; b < gains.size() && b < g.size(); b++)
        g[b] = gains[b];
    return g;
}

EngineReplay::EngineReplay(snd_pcm_format_t format, unsigned channels, unsigned rate)
    : eq_(corvalune::new_plugin_eq_state(format, channels, rate)), channels_(channels),
      frame_bytes_(static_cast<size_t>(snd_pcm_format_physical_width(format) / 8) * channels)
{
    EXPECT_NE(eq_, nullptr) << "the engine takes no " << snd_pcm_format_name(format) << " at "
                            << rate << " Hz";
}

void EngineReplay::block(const band_gain_array &gains, bool enabled, const void *in, void *out,
                         size_t frames)
{
    if (!eq_)
        return;
    eq_set_band_gains_int(eq_.get(), gains.data());
    eq_process(eq_.get(), in, out, frames);
    if (!enabled)
        std::memcpy(out, in, frames * frame_bytes_);
}

} // namespace corvalune_test
