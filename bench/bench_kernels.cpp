// The processing routines side by side in one run: ns per sample-channel,
// multiple of real time and ratio to the plain cascade, for each format and
// channel count on 1024-frame blocks at 48 kHz; the silent input after a loud
// tone against the signal case, both the last block before the memory is
// cleared (the dearest of silence, the memory decaying) and a block after
// it; and the copy the transfer callback makes while the equalizer is off
// against memcpy of the same bytes.
//
// Repetitions run in random order across all benchmarks, so that a slow
// moment of the machine does not fall on one routine only; the table at the
// end takes each benchmark's fastest repetition.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "band_table.h"
#include "eq.h"
#include "eq_lanes.h"
#include "noise.h"
#include "pcm_corvalune.h"
#include "plugin_eq_state.h"
#include "plugin_utils.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr snd_pcm_uframes_t kFrames = 1024;
constexpr uint32_t kBands = PLUGIN_CONTROL_N_BANDS;
constexpr int32_t kGains[kBands] = {6, 6, 3, 0, -3, -3, 0, 2, 4, 4};

constexpr uint32_t kChannelCounts[] = {1, 2, 4, 6, 8};

struct routine {
    const char *name;
    eq_kernel kernel;
    int lanes; // 0: the plain loop
};

struct format_case {
    const char *name;
    snd_pcm_format_t format;
    std::vector<routine> routines; // the plain cascade first
};

std::vector<format_case> format_cases()
{
    std::vector<format_case> cases = {
        {"S16_LE", SND_PCM_FORMAT_S16_LE, {{"plain", eq_process_s16, 0}}},
        {"S32_LE", SND_PCM_FORMAT_S32_LE, {{"plain", eq_process_s32, 0}}},
        {"FLOAT_LE", SND_PCM_FORMAT_FLOAT_LE, {{"plain", eq_process_float, 0}}},
    };
    for (const eq_lane_routines *r : eq_lanes_available()) {
        cases[0].routines.push_back({r->name, r->s16, r->lanes});
        cases[1].routines.push_back({r->name, r->s32, r->lanes});
        cases[2].routines.push_back({r->name, r->f32, r->lanes});
    }
    return cases;
}

template <typename Sample> Sample tone_sample(size_t n, uint32_t channel)
{
    const double v = 0.9 * std::sin(2 * M_PI * 50 * (channel + 1) * n / kRate);
    if constexpr (std::is_same_v<Sample, float>)
        return static_cast<float>(v);
    else if constexpr (std::is_same_v<Sample, int16_t>)
        return static_cast<int16_t>(v * 32767);
    else
        return static_cast<int32_t>(v * 2147483647.0);
}

bool memory_has_subnormal(const eq_state *eq)
{
    const size_t n = static_cast<size_t>(eq->channels) * eq->n_bands * 4;
    for (size_t i = 0; i < n; i++) {
        const int c = eq->filter_state_size == 32
                          ? std::fpclassify(static_cast<const double *>(eq->filter_state)[i])
                          : std::fpclassify(static_cast<const float *>(eq->filter_state)[i]);
        if (c == FP_SUBNORMAL)
            return true;
    }
    return false;
}

// Source and destination blocks half a page apart modulo the page: with the
// same offset in their pages, loads from one and stores to the other can
// wait for each other on some processors, which would measure the placement
// rather than the routine.
template <typename Sample> struct block_buffers {
    explicit block_buffers(size_t samples)
        : bytes((samples * sizeof(Sample) + 4095) / 4096 * 4096),
          arena(static_cast<unsigned char *>(std::aligned_alloc(4096, 2 * bytes + 4096)))
    {
        in = reinterpret_cast<Sample *>(arena);
        out = reinterpret_cast<Sample *>(arena + bytes + 2048);
        std::memset(in, 0, samples * sizeof(Sample));
        std::memset(out, 0, samples * sizeof(Sample));
    }
    ~block_buffers() { std::free(arena); }
    block_buffers(const block_buffers &) = delete;
    block_buffers &operator=(const block_buffers &) = delete;

    size_t bytes;
    unsigned char *arena;
    Sample *in;
    Sample *out;
};

enum class input { signal, decay, silent };

const char *input_name(input kind)
{
    return kind == input::signal ? "signal" : kind == input::decay ? "decay" : "silent";
}

void set_counters(benchmark::State &state, uint32_t channels)
{
    const double samples = static_cast<double>(state.iterations()) * kFrames * channels;
    state.counters["ns_per_sample_channel"] = benchmark::Counter(
        samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

template <typename Sample>
void bm_routine(benchmark::State &state, snd_pcm_format_t format, eq_kernel kernel,
                uint32_t channels, input kind)
{
    eq_state *eq = corvalune::new_plugin_eq_state(format, channels, kRate).release();
    eq->kernel = kernel;
    eq_set_band_gains_int(eq, kGains);
    block_buffers<Sample> buffers(kFrames * channels);
    Sample *in = buffers.in, *out = buffers.out;
    const size_t samples = kFrames * channels;
    std::vector<unsigned char> decaying;
    const size_t memory_bytes = eq_memory_bytes(eq);

    if (kind == input::signal) {
        uint32_t seed = 1;
        for (size_t i = 0; i < samples; i++)
            in[i] = noise_sample<Sample>(seed);
    } else {
        // A loud tone, then silence: up to the last block before the memory
        // is cleared, which every decay iteration runs again from the same
        // memory (and count), or past the clear.
        for (size_t n = 0; n < kFrames; n++)
            for (uint32_t j = 0; j < channels; j++)
                in[n * channels + j] = tone_sample<Sample>(n, j);
        eq_process(eq, in, out, kFrames);
        std::fill(in, in + samples, Sample{});
        const uint64_t before = kind == input::decay ? eq->silence_frames - kFrames
                                                     : eq->silence_frames;
        for (uint64_t done = 0; done < before;) {
            const uint64_t n = std::min<uint64_t>(kFrames, before - done);
            eq_process(eq, in, out, n);
            done += n;
        }
        state.counters["subnormal"] = memory_has_subnormal(eq) ? 1 : 0;
        decaying.assign(static_cast<unsigned char *>(eq->filter_state),
                        static_cast<unsigned char *>(eq->filter_state) + memory_bytes);
    }

    for (auto _ : state) {
        if (kind == input::decay)
            std::memcpy(eq->filter_state, decaying.data(), memory_bytes);
        eq_process(eq, in, out, kFrames);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    eq_free_eq_state(eq);
    set_counters(state, channels);
}

// The transfer callback with no controls configured, so that the equalizer
// stays off: the block is copied from the source to the destination area,
// and the engine runs over it so that its memory follows the stream.
void bm_transfer_off(benchmark::State &state, uint32_t channels)
{
    private_data *data = pcm_corvalune_new_private_data();
    data->pcm_settings = plugin_utils_new_pcm_settings(kRate, 16, static_cast<uint16_t>(channels));
    double freqs[PLUGIN_CONTROL_N_BANDS];
    plugin_control_get_center_frequencies(freqs);
    data->eq = eq_new_eq_state(SND_PCM_FORMAT_S16_LE, channels, kRate, freqs,
                               PLUGIN_CONTROL_N_BANDS);
    data->stream =
        pcm_corvalune_new_stream_life(SND_PCM_FORMAT_S16_LE, channels, kFrames, data->eq);
    snd_pcm_extplug_t ext = {};
    ext.private_data = data;
    ext.channels = channels;
    ext.format = SND_PCM_FORMAT_S16_LE;
    block_buffers<int16_t> buffers(kFrames * channels);
    for (size_t i = 0; i < kFrames * channels; i++)
        buffers.in[i] = static_cast<int16_t>(i * 7);
    std::vector<snd_pcm_channel_area_t> src(channels), dst(channels);
    for (uint32_t c = 0; c < channels; c++) {
        src[c] = {buffers.in, c * 16, channels * 16};
        dst[c] = {buffers.out, c * 16, channels * 16};
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pcm_corvalune_transfer(&ext, dst.data(), 0, src.data(), 0, kFrames));
        benchmark::ClobberMemory();
    }
    pcm_corvalune_free_private_data(data);
    set_counters(state, channels);
}

void bm_memcpy(benchmark::State &state, uint32_t channels)
{
    block_buffers<int16_t> buffers(kFrames * channels);
    for (size_t i = 0; i < kFrames * channels; i++)
        buffers.in[i] = static_cast<int16_t>(i * 7);
    for (auto _ : state) {
        std::memcpy(buffers.out, buffers.in, kFrames * channels * sizeof(int16_t));
        benchmark::DoNotOptimize(buffers.out);
        benchmark::ClobberMemory();
    }
    set_counters(state, channels);
}

// Collects the fastest repetition of every benchmark while the console shows
// them all.
class table_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const auto it = run.counters.find("ns_per_sample_channel");
            if (it == run.counters.end())
                continue;
            const std::string name = run.run_name.function_name;
            auto found = best.find(name);
            if (found == best.end() || it->second.value < found->second)
                best[name] = it->second.value;
            const auto subnormal = run.counters.find("subnormal");
            if (subnormal != run.counters.end())
                subnormals[name] = subnormal->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double get(const std::string &name) const
    {
        const auto it = best.find(name);
        return it == best.end() ? NAN : it->second;
    }

    // Whether the benchmark's memory held subnormal numbers (1) or not (0),
    // as it said in every repetition.
    double subnormal(const std::string &name) const
    {
        const auto it = subnormals.find(name);
        return it == subnormals.end() ? NAN : it->second;
    }

private:
    std::map<std::string, double> best;
    std::map<std::string, double> subnormals;
};

std::string bench_name(const char *format, const char *routine, uint32_t channels,
                       const char *kind)
{
    return std::string(format) + "/" + routine + "/" + std::to_string(channels) + "ch/" + kind;
}


// The machine's own bounds, measured here with one section's operations in
// the order and with the rounding of the kernels:
// - latency: one frame of one section's feedback chain in scalar doubles,
//   each step waiting for the last. No channel runs a section faster; the
//   channels in the lanes of one group share it.
// - throughput: independent chains in the widest vectors the processor
//   has (vector types both GCC and clang take), so that only the vector
//   units limit them; per section and lane.
// The vector chain's own latency is shown too: the lane kernels' rounding
// to single precision is a vector conversion pair.
namespace section_bounds {

template <int W> struct vec {
    typedef double d __attribute__((vector_size(8 * W)));
    typedef float f __attribute__((vector_size(4 * W)));
};
template <> struct vec<1> {
    typedef double d;
    typedef float f;
};

constexpr int kChains = 8;
// Read at run time, so that the compiler cannot work the chains out ahead.
volatile double opaque_one = 1.0;

// The conversion pair as the kernels have it: on x86-64 the packed
// conversion instructions themselves (GCC's generic conversion of these
// vector sizes goes through memory).
#if defined(__x86_64__)
[[gnu::always_inline]] inline vec<2>::d round_to_float(vec<2>::d v)
{
    return _mm_cvtps_pd(_mm_cvtpd_ps(v));
}
[[gnu::always_inline, gnu::target("avx2")]] inline vec<4>::d round_to_float(vec<4>::d v)
{
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(v));
}
// (The masked forms with every lane on are the same instructions; GCC 12
// warns that the unmasked ones read an uninitialised vector.)
[[gnu::always_inline, gnu::target("avx512f")]] inline vec<8>::d round_to_float(vec<8>::d v)
{
    return _mm512_mask_cvtps_pd(_mm512_setzero_pd(), 0xff,
                                _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), 0xff, v));
}
#else
[[gnu::always_inline]] inline vec<2>::d round_to_float(vec<2>::d v)
{
    return __builtin_convertvector(__builtin_convertvector(v, vec<2>::f), vec<2>::d);
}
#endif
constexpr long kSteps = 1 << 18;

// In the latency chains each product and each rounded value passes through
// an empty asm that holds it in a register of its own: the compiler can
// neither pack the scalar chain's products into vectors (clang does, which
// puts shuffles and a longer sum into the chain) nor otherwise reshape it,
// so that every compiler measures the same instruction sequence.
// (A macro rather than a function: a function taking 256-bit vectors would
// change its calling convention with the instruction set.)
#if defined(__x86_64__)
#define HELD(e)                                                                                  \
    ({                                                                                           \
        auto held_value = (e);                                                                   \
        asm("" : "+x"(held_value));                                                              \
        held_value;                                                                              \
    })
#elif defined(__aarch64__)
#define HELD(e)                                                                                  \
    ({                                                                                           \
        auto held_value = (e);                                                                   \
        asm("" : "+w"(held_value));                                                              \
        held_value;                                                                              \
    })
#else
#define HELD(e) (e)
#endif
// Only the single chains that measure the latency: the independent chains
// of the throughput measurement stay as the compiler schedules them.
#define CHAIN(e) (one_chain ? HELD(e) : (e))

// kSteps steps of Chains independent sections that share their input.
#define SECTION_STEPS(W, CHAINS, FLOAT_MEMORY)                                                   \
    using D = typename vec<W>::d;                                                                \
    constexpr bool one_chain = CHAINS == 1;                                                      \
    D y1[CHAINS], y2[CHAINS];                                                                    \
    const double k = opaque_one;                                                                 \
    const D b0 = D{} + 0.98 * k, b1 = D{} - 1.9 * k, b2 = D{} + 0.93 * k, a1 = D{} + 1.9 * k,     \
            a2 = D{} - 0.91 * k;                                                                 \
    for (int c = 0; c < CHAINS; c++)                                                             \
        y1[c] = y2[c] = D{} + 0.25 * c;                                                          \
    D x = D{} + 0.5, x1 = D{}, x2 = D{};                                                         \
    for (long i = 0; i < kSteps; i++) {                                                          \
        for (int c = 0; c < CHAINS; c++) {                                                       \
            D acc = CHAIN(x * b0);                                                               \
            acc = acc + CHAIN(x1 * b1);                                                          \
            acc = acc + CHAIN(x2 * b2);                                                          \
            acc = acc + CHAIN(y1[c] * a1);                                                       \
            acc = acc + CHAIN(y2[c] * a2);                                                       \
            y2[c] = y1[c];                                                                       \
            if constexpr (FLOAT_MEMORY && W == 1)                                                \
                acc = static_cast<double>(static_cast<float>(acc));                              \
            else if constexpr (FLOAT_MEMORY)                                                     \
                acc = round_to_float(acc);                                                       \
            y1[c] = CHAIN(acc);                                                                  \
        }                                                                                        \
        x2 = x1;                                                                                 \
        x1 = x;                                                                                  \
        x = -x;                                                                                  \
    }                                                                                            \
    D sink = D{};                                                                                \
    for (int c = 0; c < CHAINS; c++)                                                             \
        sink = sink + y1[c];                                                                     \
    double out;                                                                                  \
    std::memcpy(&out, &sink, sizeof out);                                                        \
    return out;

template <int W, int Chains, bool FloatMemory> __attribute__((noinline)) double steps_baseline()
{
    SECTION_STEPS(W, Chains, FloatMemory)
}

#if defined(__x86_64__)
template <int W, int Chains, bool FloatMemory>
__attribute__((target("avx2"), noinline)) double steps_avx2()
{
    SECTION_STEPS(W, Chains, FloatMemory)
}

template <int W, int Chains, bool FloatMemory>
__attribute__((target("avx512f"), noinline)) double steps_avx512()
{
    SECTION_STEPS(W, Chains, FloatMemory)
}
#endif

// The fastest of five runs, in ns per step.
template <typename Run> double ns_per_step(Run run)
{
    double best = INFINITY;
    for (int rep = 0; rep < 5; rep++) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run());
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / kSteps);
    }
    return best;
}

// One vector width's bounds.
struct width {
    int lanes;
    double vector_latency; // ns per frame of one section chain in these vectors
    double throughput;     // ns per section and lane
};

struct bounds {
    double latency;            // ns per frame of one section chain, scalar
    std::vector<width> widths; // narrowest first, up to the widest this processor has

    // The bounds of a routine of this many lanes; the widest for the plain
    // loop (0), which could have used them.
    const width &of(int lanes) const
    {
        for (const width &w : widths)
            if (w.lanes == lanes)
                return w;
        return widths.back();
    }
};

template <bool FloatMemory> bounds measure()
{
    bounds b{ns_per_step(steps_baseline<1, 1, FloatMemory>),
             {{2, ns_per_step(steps_baseline<2, 1, FloatMemory>),
               ns_per_step(steps_baseline<2, kChains, FloatMemory>) / (kChains * 2)}}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        b.widths.push_back({4, ns_per_step(steps_avx2<4, 1, FloatMemory>),
                            ns_per_step(steps_avx2<4, kChains, FloatMemory>) / (kChains * 4)});
    if (__builtin_cpu_supports("avx512f"))
        b.widths.push_back({8, ns_per_step(steps_avx512<8, 1, FloatMemory>),
                            ns_per_step(steps_avx512<8, kChains, FloatMemory>) / (kChains * 8)});
#endif
    return b;
}

} // namespace section_bounds

// The larger of the two bounds per sample-channel over this many channels
// and bands, for a routine of this many lanes (the widest for the plain
// loop): the channels run in groups of at most that many, each step of a
// group waiting for one section latency; every section of every sample is
// one lane's work in vectors of that width.
double bound_ns(const section_bounds::bounds &b, int lanes, uint32_t channels, uint32_t n_bands)
{
    const section_bounds::width &w = b.of(lanes);
    const uint32_t groups = (channels + w.lanes - 1) / w.lanes;
    return std::max(b.latency * groups / channels, w.throughput * n_bands);
}

// The bounds of float and of double memory, measured in this run.
struct measured_bounds {
    section_bounds::bounds of_float, of_double;
    const section_bounds::bounds &of(const format_case &f) const
    {
        return f.format != SND_PCM_FORMAT_S32_LE ? of_float : of_double;
    }
};

void print_bounds_table(const measured_bounds &m)
{
    std::printf("\nThe machine's bounds, measured in this run (ns): one section's feedback "
                "chain per frame, scalar and in vectors of each width (latency), and one "
                "section per lane over independent chains (throughput)\n\n| memory | latency "
                "| lanes | vector latency | throughput |\n|---|---|---|---|---|\n");
    for (const auto *b : {&m.of_float, &m.of_double})
        for (const section_bounds::width &w : b->widths)
            std::printf("| %s | %.2f | %d | %.2f | %.3f |\n",
                        b == &m.of_float ? "float" : "double", b->latency, w.lanes,
                        w.vector_latency, w.throughput);
}

void print_processing_table(const table_reporter &r, const std::vector<format_case> &formats,
                            const measured_bounds &m)
{
    std::printf("\nProcessing, 1024-frame blocks at 48 kHz (fastest repetition); bound: the "
                "larger of the latency and throughput bounds per sample-channel\n\n");
    std::printf("| format | channels | routine | ns per sample-channel | x real time | "
                "vs plain | bound | %% of bound |\n|---|---|---|---|---|---|---|---|\n");
    for (const format_case &f : formats) {
        for (uint32_t channels : kChannelCounts) {
            const double plain = r.get(bench_name(f.name, "plain", channels, "signal"));
            for (const routine &rt : f.routines) {
                const double ns = r.get(bench_name(f.name, rt.name, channels, "signal"));
                if (std::isnan(ns))
                    continue;
                const double bound = bound_ns(m.of(f), rt.lanes, channels, kBands);
                std::printf("| %s | %u | %s | %.2f | %.0f | %.1f | %.2f | %.0f |\n", f.name,
                            channels, rt.name, ns, 1e9 / (ns * channels * kRate), plain / ns,
                            bound, 100 * bound / ns);
            }
        }
    }
}

// The widest routine against the plain loop and the next narrower one,
// with its bound for its own lane count.
void print_widest_table(const table_reporter &r, const std::vector<format_case> &formats,
                        const measured_bounds &m)
{
    const std::vector<routine> &rows = formats[0].routines;
    if (rows.size() < 3)
        return;
    const char *best = rows[1].name, *next = rows[2].name;
    std::printf("\n%s against the plain loop and %s, ns per sample-channel\n\n| format | "
                "channels | plain | %s | %s | vs plain | vs %s | %% of bound |\n"
                "|---|---|---|---|---|---|---|---|\n",
                best, next, next, best, next);
    for (const format_case &f : formats) {
        for (uint32_t channels : kChannelCounts) {
            const double plain = r.get(bench_name(f.name, "plain", channels, "signal"));
            const double fast = r.get(bench_name(f.name, best, channels, "signal"));
            const double slower = r.get(bench_name(f.name, next, channels, "signal"));
            if (std::isnan(plain) || std::isnan(fast) || std::isnan(slower))
                continue;
            const double bound = bound_ns(m.of(f), f.routines[1].lanes, channels, kBands);
            std::printf("| %s | %u | %.2f | %.2f | %.2f | %.1f | %.2f | %.0f |\n", f.name,
                        channels, plain, slower, fast, plain / fast, slower / fast,
                        100 * bound / fast);
        }
    }
}

void print_silence_table(const table_reporter &r, const std::vector<format_case> &formats)
{
    std::printf("\nSilent input after a loud tone against the signal case: decay is the "
                "last block before the memory is cleared, silent a block after it\n\n"
                "| format | channels | routine | ns signal | ns decay | decay / signal | "
                "ns silent | silent / signal | subnormal in memory |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    for (const format_case &f : formats) {
        for (uint32_t channels : kChannelCounts) {
            for (const routine &rt : f.routines) {
                const double signal = r.get(bench_name(f.name, rt.name, channels, "signal"));
                const double decay = r.get(bench_name(f.name, rt.name, channels, "decay"));
                const double silent = r.get(bench_name(f.name, rt.name, channels, "silent"));
                if (std::isnan(decay) || std::isnan(silent))
                    continue;
                const double subnormal =
                    r.subnormal(bench_name(f.name, rt.name, channels, "decay"));
                std::printf("| %s | %u | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s |\n", f.name,
                            channels, rt.name, signal, decay, decay / signal, silent,
                            silent / signal, subnormal > 0 ? "yes" : "no");
            }
        }
    }
}

void print_off_table(const table_reporter &r)
{
    std::printf("\nEqualizer off: the transfer callback (the engine runs, its output unheard)\n"
                "against memcpy, S16_LE\n\n"
                "| channels | ns per sample-channel transfer | memcpy | transfer / memcpy "
                "|\n|---|---|---|---|\n");
    for (uint32_t channels : kChannelCounts) {
        const double transfer = r.get("transfer_off/" + std::to_string(channels) + "ch");
        const double copy = r.get("memcpy/" + std::to_string(channels) + "ch");
        if (std::isnan(transfer) || std::isnan(copy))
            continue;
        std::printf("| %u | %.3f | %.3f | %.2f |\n", channels, transfer, copy, transfer / copy);
    }
}

void print_tables(const table_reporter &r, const std::vector<format_case> &formats)
{
    const measured_bounds m{section_bounds::measure<true>(), section_bounds::measure<false>()};
    print_bounds_table(m);
    print_processing_table(r, formats, m);
    print_widest_table(r, formats, m);
    print_silence_table(r, formats);
    print_off_table(r);
}

} // namespace

int main(int argc, char **argv)
{
    // Random interleaving and five repetitions unless the command line says
    // otherwise.
    std::vector<char *> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=5";
    std::string min_time = "--benchmark_min_time=0.1";
    args.insert(args.begin() + 1, {interleave.data(), repetitions.data(), min_time.data()});
    int args_count = static_cast<int>(args.size());
    benchmark::Initialize(&args_count, args.data());

    const auto formats = format_cases();
    for (const format_case &f : formats) {
        for (uint32_t channels : kChannelCounts) {
            for (const routine &rt : f.routines) {
                for (input kind : {input::signal, input::decay, input::silent}) {
                    const std::string name = bench_name(f.name, rt.name, channels, input_name(kind));
                    auto run = [format = f.format, kernel = rt.kernel, channels,
                                kind](benchmark::State &state) {
                        if (format == SND_PCM_FORMAT_S16_LE)
                            bm_routine<int16_t>(state, format, kernel, channels, kind);
                        else if (format == SND_PCM_FORMAT_S32_LE)
                            bm_routine<int32_t>(state, format, kernel, channels, kind);
                        else
                            bm_routine<float>(state, format, kernel, channels, kind);
                    };
                    benchmark::RegisterBenchmark(name.c_str(), run);
                }
            }
        }
    }
    for (uint32_t channels : kChannelCounts) {
        benchmark::RegisterBenchmark(("transfer_off/" + std::to_string(channels) + "ch").c_str(),
                                     [channels](benchmark::State &state) {
                                         bm_transfer_off(state, channels);
                                     });
        benchmark::RegisterBenchmark(("memcpy/" + std::to_string(channels) + "ch").c_str(),
                                     [channels](benchmark::State &state) {
                                         bm_memcpy(state, channels);
                                     });
    }

    table_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_tables(reporter, formats);
    benchmark::Shutdown();
    return 0;
}
