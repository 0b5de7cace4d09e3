// Which fast routines the engine runs: one row per instruction set, best
// first, each with the test of whether this processor runs it.
#undef NDEBUG
#include "eq_lanes.h"

namespace {

struct eq_lane_row {
    const eq_lane_routines *routines;
    bool (*runs)();
};

#if defined(__x86_64__)
// The processor's features, read once when the module is loaded; the
// engine only reads them afterwards.
[[gnu::constructor]] void eq_lanes_read_cpu() { __builtin_cpu_init(); }

// Both tests include the operating system's support: the processor's
// feature alone does not say that the vector registers are saved.
bool eq_lanes_runs_avx512() { return __builtin_cpu_supports("avx512f"); }
bool eq_lanes_runs_avx2() { return __builtin_cpu_supports("avx2"); }
bool eq_lanes_runs_sse2() { return true; }

const eq_lane_row kRows[] = {
    {&eq_lanes_avx512, eq_lanes_runs_avx512},
    {&eq_lanes_avx2, eq_lanes_runs_avx2},
    {&eq_lanes_sse2, eq_lanes_runs_sse2},
};
#elif defined(__aarch64__)
bool eq_lanes_runs_neon() { return true; }

const eq_lane_row kRows[] = {
    {&eq_lanes_neon, eq_lanes_runs_neon},
};
#else
const eq_lane_row *const kRows = nullptr;
#endif

} // namespace

std::vector<const eq_lane_routines *> eq_lanes_available()
{
    std::vector<const eq_lane_routines *> routines;
#if defined(__x86_64__) || defined(__aarch64__)
    for (const eq_lane_row &row : kRows)
        if (row.runs())
            routines.push_back(row.routines);
#endif
    return routines;
}

eq_kernel eq_lanes_pick(snd_pcm_format_t format, uint32_t n_bands)
{
    if (n_bands < 2 || n_bands > kEqLanesMaxBands)
        return nullptr;
#if defined(__x86_64__) || defined(__aarch64__)
    for (const eq_lane_row &row : kRows) {
        if (!row.runs())
            continue;
        switch (format) {
        case SND_PCM_FORMAT_S16_LE: return row.routines->s16;
        case SND_PCM_FORMAT_S32_LE: return row.routines->s32;
        case SND_PCM_FORMAT_FLOAT_LE: return row.routines->f32;
        default: return nullptr;
        }
    }
#else
    (void)format;
#endif
    return nullptr;
}
