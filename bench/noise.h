// The benchmarks' input: pseudo-random samples at a level that the gains
// cannot clip, the same sequence for every run.
#ifndef CORVALUNE_BENCH_NOISE_H
#define CORVALUNE_BENCH_NOISE_H

#include <cstdint>
#include <type_traits>

template <typename Sample> Sample noise_sample(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    const double unit = static_cast<double>(seed >> 8) / (1u << 24) - 0.5;
    if constexpr (std::is_same_v<Sample, float>)
        return static_cast<float>(unit);
    else if constexpr (std::is_same_v<Sample, int16_t>)
        return static_cast<int16_t>(unit * 20000);
    else
        return static_cast<int32_t>(unit * 1.2e9);
}

#endif
