#include "support/loopback_recording.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/engine_replay.h"
#include "support/process.h"

namespace corvalune_test {

std::vector<unsigned char> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> channel_noise(snd_pcm_format_t format, unsigned channels,
                                         size_t frames)
{
    const size_t width = format == SND_PCM_FORMAT_S16_LE ? 2 : 4;
    std::vector<unsigned char> bytes(frames * channels * width);
    for (unsigned c = 0; c < channels; c++) {
        uint32_t seed = 4321 + 1231 * c;
        const double level = 0.3 / (1 + c);
        for (size_t n = 0; n < frames; n++) {
            seed = seed * 1664525u + 1013904223u;
            const double unit = (static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * 2 * level;
            unsigned char *at = &bytes[(n * channels + c) * width];
            if (width == 2) {
                const int16_t s = static_cast<int16_t>(unit * 32767);
                std::memcpy(at, &s, 2);
            } else {
                const int32_t s = static_cast<int32_t>(unit * 2147483647.0);
                std::memcpy(at, &s, 4);
            }
        }
    }
    return bytes;
}

std::vector<unsigned char> wav_file(snd_pcm_format_t format, unsigned rate, unsigned channels,
                                    const std::vector<unsigned char> &samples)
{
    const uint16_t bits = format == SND_PCM_FORMAT_S16_LE ? 16 : 32;
    const uint16_t block = static_cast<uint16_t>(channels * bits / 8);
    std::vector<unsigned char> file;
    file.reserve(44 + samples.size());
    const auto text = [&](const char *four) {
        for (int i = 0; i < 4; i++)
            file.push_back(static_cast<unsigned char>(four[i]));
    };
    const auto number = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++)
            file.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    text("RIFF");
    number(static_cast<uint32_t>(36 + samples.size()), 4);
    text("WAVE");
    text("fmt ");
    number(16, 4);
    number(1, 2); // integer PCM
    number(channels, 2);
    number(rate, 4);
    number(rate * block, 4);
    number(block, 2);
    number(bits, 2);
    text("data");
    number(static_cast<uint32_t>(samples.size()), 4);
    file.insert(file.end(), samples.begin(), samples.end());
    return file;
}

std::vector<unsigned char> engine_output(snd_pcm_format_t format, unsigned channels,
                                         unsigned rate, const std::vector<int> &gains,
                                         const std::vector<unsigned char> &input)
{
    std::vector<unsigned char> output(input.size());
    const size_t frame_bytes = channels * (format == SND_PCM_FORMAT_S16_LE ? 2 : 4);
    EngineReplay(format, channels, rate)
        .block(band_gains_of(gains), true, input.data(), output.data(), input.size() / frame_bytes);
    return output;
}

testing::AssertionResult recording_holds(const std::vector<unsigned char> &recording,
                                         const std::vector<unsigned char> &expected,
                                         size_t frame_bytes)
{
    const size_t probe = 64 * frame_bytes;
    if (recording.size() < probe || expected.size() < probe)
        return testing::AssertionFailure() << "the recording holds " << recording.size()
                                           << " bytes, too few to search";
    const long start = find_start(recording, expected, probe, frame_bytes);
    if (start < 0)
        return testing::AssertionFailure() << "the expected block is not in the recording";
    const size_t at = static_cast<size_t>(start);
    if (recording.size() < at + expected.size())
        return testing::AssertionFailure() << "the recording ends inside the expected block";
    for (size_t i = 0; i < expected.size(); i++)
        if (recording[at + i] != expected[i])
            return testing::AssertionFailure()
                   << "the recording departs from the expected samples at frame "
                   << i / frame_bytes;
    return testing::AssertionSuccess();
}

testing::AssertionResult stream_runs(const std::string &status_path)
{
    for (int i = 0; i < 600; i++) {
        std::ifstream status(status_path);
        const std::string text{std::istreambuf_iterator<char>(status),
                               std::istreambuf_iterator<char>()};
        if (text.find("RUNNING") != std::string::npos)
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return testing::AssertionFailure() << status_path << " never showed a running stream";
}

std::vector<unsigned char> record_while(const std::string &recorder, const std::string &file,
                                        const std::function<void()> &play)
{
    background_command recording("exec " + recorder + " " + shell_quote(file));
    // The loopback's capture side shows RUNNING once arecord has started it.
    EXPECT_TRUE(stream_runs("/proc/asound/Loopback/pcm1c/sub0/status"))
        << "the loopback's capture side never ran: " << recorder;
    play();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    recording.interrupt();
    recording.wait();
    return read_bytes(file);
}

} // namespace corvalune_test
