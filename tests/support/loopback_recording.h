// Recordings on the rig's loopback card: what a player wrote into device 0
// comes out of device 1, where arecord takes it down, and the samples are
// compared with what the engine makes of the same input.
#ifndef CORVALUNE_TESTS_SUPPORT_LOOPBACK_RECORDING_H
#define CORVALUNE_TESTS_SUPPORT_LOOPBACK_RECORDING_H

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

namespace corvalune_test {

std::vector<unsigned char> read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes);

// Interleaved S16_LE or S32_LE noise, with a different level and sequence
// in every channel.
std::vector<unsigned char> channel_noise(snd_pcm_format_t format, unsigned channels,
                                         size_t frames);

// A RIFF WAVE file of integer samples.
std::vector<unsigned char> wav_file(snd_pcm_format_t format, unsigned rate, unsigned channels,
                                    const std::vector<unsigned char> &samples);

// What the engine makes of the samples with these band gains, in one state.
std::vector<unsigned char> engine_output(snd_pcm_format_t format, unsigned channels,
                                         unsigned rate, const std::vector<int> &gains,
                                         const std::vector<unsigned char> &input);

// Where `expected` begins in `recorded`: the first place, a whole number of
// `step` samples in, where its leading `lead` samples stand; -1 when they
// stand nowhere (or either side is shorter than `lead`).
template <typename Sample>
long find_start(const std::vector<Sample> &recorded, const std::vector<Sample> &expected,
                size_t lead, size_t step = 1)
{
    if (expected.size() < lead || recorded.size() < lead)
        return -1;
    for (size_t at = 0; at + lead <= recorded.size(); at += step)
        if (std::equal(expected.begin(), expected.begin() + lead, recorded.begin() + at))
            return static_cast<long>(at);
    return -1;
}

// How much of `expected` the recording from `start` on holds, over all but
// its last `margin` samples (the loopback may lose a little at the very
// end): the samples compared, the ones that differ or that the recording
// ends before, and the largest difference among those compared. Samples
// for which `leave_out(i)` holds (i counted in `expected`) are passed
// over and only counted.
struct sample_differences {
    size_t compared = 0;
    size_t wrong = 0;
    size_t left_out = 0;
    long largest = 0;
};
template <typename Sample>
sample_differences count_differences(const std::vector<Sample> &recorded, long start,
                                     const std::vector<Sample> &expected, size_t margin,
                                     const std::function<bool(size_t)> &leave_out = {})
{
    sample_differences d;
    for (size_t i = 0; i + margin < expected.size(); ++i) {
        const size_t at = static_cast<size_t>(start) + i;
        if (leave_out && leave_out(i)) {
            ++d.left_out;
        } else if (at >= recorded.size()) {
            ++d.wrong;
        } else {
            ++d.compared;
            const long difference =
                std::labs(static_cast<long>(recorded[at]) - static_cast<long>(expected[i]));
            d.wrong += difference != 0;
            d.largest = std::max(d.largest, difference);
        }
    }
    return d;
}

// Whether expected stands in the recording, found by its first 64 frames.
testing::AssertionResult recording_holds(const std::vector<unsigned char> &recording,
                                         const std::vector<unsigned char> &expected,
                                         size_t frame_bytes);

// Whether the loopback stream whose status file this is
// ("/proc/asound/Loopback/pcm1c/sub0/status") shows RUNNING within 30 s.
testing::AssertionResult stream_runs(const std::string &status_path);

// Runs recorder (a command line that takes the file name last) while play
// runs, stops it half a second after, and returns the recording. The
// recorder runs before play starts, so nothing is missed.
std::vector<unsigned char> record_while(const std::string &recorder, const std::string &file,
                                        const std::function<void()> &play);

} // namespace corvalune_test

#endif
