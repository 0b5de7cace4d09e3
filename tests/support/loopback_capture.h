// The capture end of the rig's loopback card, taken down in a thread of its
// own: what a player writes into device 0, subdevice N, comes out of device
// 1, subdevice N, as S16_LE samples.
#ifndef CORVALUNE_TESTS_SUPPORT_LOOPBACK_CAPTURE_H
#define CORVALUNE_TESTS_SUPPORT_LOOPBACK_CAPTURE_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/pcm_config.h"

namespace corvalune_test {

// Records from construction until finish() (or destruction), in periods of
// 1024 frames in a 32-period ring, started at once. An overrun is counted
// and the capture goes on.
class LoopbackCapture {
public:
    LoopbackCapture(unsigned subdevice, unsigned rate, unsigned channels);
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture &) = delete;
    LoopbackCapture &operator=(const LoopbackCapture &) = delete;

    // 0, or the code of the first call that failed.
    int error() const { return err_; }
    long overruns() const { return overruns_; }

    // Stops the thread; the samples recorded.
    const std::vector<int16_t> &finish();

private:
    void read();

    unsigned channels_;
    PcmPtr pcm_;
    std::atomic<int> err_{0};
    std::atomic<bool> done_{false};
    std::atomic<long> overruns_{0};
    std::vector<int16_t> samples_;
    std::thread reader_;
};

} // namespace corvalune_test

#endif
