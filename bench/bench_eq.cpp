// eq_process throughput: ns per sample-channel and multiples of real time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "eq.h"
#include "noise.h"
#include "plugin_eq_state.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr snd_pcm_uframes_t kFrames = 1024;
constexpr int32_t kGains[PLUGIN_CONTROL_N_BANDS] = {6, 6, 3, 0, -3, -3, 0, 2, 4, 4};

template <typename Sample>
void bm_process(benchmark::State &state, snd_pcm_format_t format)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    eq_state *eq = corvalune::new_plugin_eq_state(format, channels, kRate).release();
    eq_set_band_gains_int(eq, kGains);
    std::vector<Sample> in(kFrames * channels), out(in.size());
    uint32_t seed = 1;
    for (auto &s : in)
        s = noise_sample<Sample>(seed);

    for (auto _ : state) {
        eq_process(eq, in.data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    eq_free_eq_state(eq);

    const double samples = static_cast<double>(state.iterations()) * kFrames * channels;
    state.counters["ns_per_sample_channel"] = benchmark::Counter(
        samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Seconds of audio at 48 kHz with this channel count processed per second.
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

void bm_s16(benchmark::State &state) { bm_process<int16_t>(state, SND_PCM_FORMAT_S16_LE); }
void bm_s32(benchmark::State &state) { bm_process<int32_t>(state, SND_PCM_FORMAT_S32_LE); }
void bm_float(benchmark::State &state) { bm_process<float>(state, SND_PCM_FORMAT_FLOAT_LE); }

BENCHMARK(bm_s16)->ArgName("channels")->Arg(1)->Arg(2)->Arg(8);
BENCHMARK(bm_s32)->ArgName("channels")->Arg(1)->Arg(2)->Arg(8);
BENCHMARK(bm_float)->ArgName("channels")->Arg(1)->Arg(2)->Arg(8);

} // namespace

BENCHMARK_MAIN();
