// Recordings on the rig's loopback card: what a player wrote into device 0
// comes out of device 1, where arecord takes it down, and the samples are
// compared with what the engine makes of the same input.
#ifndef CORVALUNE_TESTS_SUPPORT_LOOPBACK_RECORDING_H
#define CORVALUNE_TESTS_SUPPORT_LOOPBACK_RECORDING_H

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
