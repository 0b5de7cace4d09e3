#include "support/loopback_capture.h"

#include <cerrno>
#include <string>

namespace corvalune_test {

namespace {

constexpr snd_pcm_uframes_t kPeriod = 1024;
constexpr unsigned kPeriods = 32;

} // namespace

LoopbackCapture::LoopbackCapture(unsigned subdevice, unsigned rate, unsigned channels)
    : channels_(channels)
{
    const std::string name = "hw:Loopback,1," + std::to_string(subdevice);
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        err_ = err;
        return;
    }
    pcm_.reset(pcm);
    err = set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, rate, channels, SND_PCM_ACCESS_RW_INTERLEAVED,
                        kPeriod, kPeriods);
    if (err >= 0)
        err = snd_pcm_start(pcm);
    if (err < 0) {
        err_ = err;
        return;
    }
    reader_ = std::thread([this] { read(); });
}

LoopbackCapture::~LoopbackCapture() { finish(); }

const std::vector<int16_t> &LoopbackCapture::finish()
{
    done_ = true;
    if (reader_.joinable())
        reader_.join();
    return samples_;
}

void LoopbackCapture::read()
{
    std::vector<int16_t> block(kPeriod * channels_);
    while (!done_) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), block.data(), kPeriod);
        if (n == -EPIPE) {
            ++overruns_;
            snd_pcm_prepare(pcm_.get());
            snd_pcm_start(pcm_.get());
            continue;
        }
        if (n < 0) {
            err_ = static_cast<int>(n);
            return;
        }
        samples_.insert(samples_.end(), block.begin(), block.begin() + n * channels_);
    }
}

} // namespace corvalune_test
