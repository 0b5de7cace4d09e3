// The stream bookkeeping's memory against the ring's own bytes, for a sound
// server's 96000-frame S32 stereo ring and 192000 frames of eight channels,
// and the cost of one 1024-frame transfer through it (placing the transfer,
// keeping its source frames, running the engine).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "eq.h"
#include "noise.h"
#include "plugin_eq_state.h"
#include "stream_life.h"

namespace {

// Each run builds an equalizer state and its bookkeeping, reports their memory once outside the
// timed loop, then times transfers that are first placed at a ring offset and then run through the
// engine. Input, gains and block size stay the same, so only the offset changes between
// iterations.
constexpr uint32_t kRate = 48000;
constexpr uint64_t kFrames = 1024;
constexpr int32_t kGains[PLUGIN_CONTROL_N_BANDS] = {6, 6, 3, 0, -3, -3, 0, 2, 4, 4};

struct life_deleter {
    void operator()(stream_life *life) const { corvalune::free_stream_life(life); }
};

void bm_transfer(benchmark::State &state)
{
    const auto ring = static_cast<uint64_t>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    const size_t frame_bytes = channels * sizeof(int32_t);
    auto eq = corvalune::new_plugin_eq_state(SND_PCM_FORMAT_S32_LE, channels, kRate);
    // Built from the raw eq pointer and declared after eq, so it is destroyed first.
    std::unique_ptr<stream_life, life_deleter> life(
        corvalune::new_stream_life(ring, frame_bytes, eq.get()));
    std::vector<int32_t> in(kFrames * channels), out(in.size());
    uint32_t seed = 1;
    for (auto &s : in)
        s = noise_sample<int32_t>(seed);

    // 96000 frames of 2 channels at 4 bytes give 768000 bytes.
    const double ring_bytes = static_cast<double>(ring * frame_bytes);
    const double held = static_cast<double>(corvalune::stream_life_bytes(life.get()));
    // The library may call this function several times while it settles the iteration count, so
    // the line can repeat.
    std::printf("ring of %llu frames, %u channels S32: ring %.0f bytes, bookkeeping %.0f "
                "bytes, %.3f times the ring\n",
                static_cast<unsigned long long>(ring), channels, ring_bytes, held,
                held / ring_bytes);

    uint64_t offset = 0;
    for (auto _ : state) {
        corvalune::stream_pointers pointers;
        pointers.offset = offset;
        corvalune::stream_life_place(life.get(), eq.get(), pointers);
        corvalune::stream_life_run(life.get(), eq.get(), kGains, in.data(), out.data(), kFrames);
        // The ring is not a multiple of 1024: at 96000 frames the 94th transfer starts at 95232,
        // crosses the end, and the next starts at 256.
        offset = (offset + kFrames) % ring;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bookkeeping_bytes"] = held;
    state.counters["times_the_ring"] = held / ring_bytes;
    // Inverting the rate gives time over frames: 1000 iterations in 2.048 ms read as 2.
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(bm_transfer)->ArgNames({"ring", "channels"})->Args({96000, 2})->Args({192000, 8});

} // namespace

BENCHMARK_MAIN();
