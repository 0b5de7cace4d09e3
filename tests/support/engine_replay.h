// The plugin's equalizer replayed over known samples, block by block as the
// transfer callback runs it, so that the suites can say exactly what a card
// must have received or recorded.
#ifndef CORVALUNE_TESTS_SUPPORT_ENGINE_REPLAY_H
#define CORVALUNE_TESTS_SUPPORT_ENGINE_REPLAY_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include <alsa/asoundlib.h>

#include "plugin_eq_state.h"
#include "support/band_names.h"

namespace corvalune_test {

// Whole-decibel gains as the controls give them, lowest band first; bands
// past the end of the list stay at 0 dB.
band_gain_array band_gains_of(const std::vector<int> &gains);

class EngineReplay {
public:
    // One engine state for the stream, laid out as the plugin lays it out
    // for this format, channel count and rate.
    EngineReplay(snd_pcm_format_t format, unsigned channels, unsigned rate);

    // One block of interleaved frames from in to out: the gains handed to
    // the engine and the block equalized; with the switch off the block is
    // copied, while the engine's memory goes on through it.
    void block(const band_gain_array &gains, bool enabled, const void *in, void *out,
               size_t frames);

    // Every block of `period` frames in turn, with the switch and gains of
    // that period (one entry each); a last, shorter block included.
    template <typename Sample>
    std::vector<Sample> periods(const std::vector<Sample> &input, size_t period,
                                const std::vector<bool> &enabled,
                                const std::vector<band_gain_array> &gains)
    {
        std::vector<Sample> output(input.size());
        const size_t step = period * channels_;
        for (size_t k = 0; k * step < input.size(); ++k) {
            const size_t frames = std::min(step, input.size() - k * step) / channels_;
            block(gains.at(k), enabled.at(k), &input[k * step], &output[k * step], frames);
        }
        return output;
    }

    eq_state *state() const { return eq_.get(); }

private:
    corvalune::eq_state_ptr eq_;
    unsigned channels_;
    size_t frame_bytes_;
};

} // namespace corvalune_test

#endif
