// The engine's fast routines: the cascade of eq_process_s16, eq_process_s32
// and eq_process_float with independent sections interleaved in the lanes
// of a vector, one build per instruction set. Private to the engine; C++.
#ifndef CORVALUNE_EQ_LANES_H
#define CORVALUNE_EQ_LANES_H

#include <cstdint>
#include <vector>

#include "eq.h"

// The routines of one instruction set, one per sample format.
struct eq_lane_routines {
    const char *name;
    // Double lanes per vector.
    int lanes;
    eq_kernel s16;
    eq_kernel s32;
    eq_kernel f32;
};

// The instruction sets this build has and this processor runs, best first.
std::vector<const eq_lane_routines *> eq_lanes_available();

// The routine a new state of this format and band count runs: the best one
// of eq_lanes_available(), or nullptr where only the plain loop applies.
eq_kernel eq_lanes_pick(snd_pcm_format_t format, uint32_t n_bands);

// The largest band count the fast routines take: with one channel per lane
// a vector holds one band of each, and the group keeps that many vectors
// on the stack.
constexpr uint32_t kEqLanesMaxBands = 64;

#if defined(__x86_64__)
extern const eq_lane_routines eq_lanes_sse2;
extern const eq_lane_routines eq_lanes_avx2;
extern const eq_lane_routines eq_lanes_avx512;
#endif
#if defined(__aarch64__)
extern const eq_lane_routines eq_lanes_neon;
#endif

#endif
