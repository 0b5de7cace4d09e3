// The per-period cost of reading the eleven mixer controls on a real card,
// against processing one 1024-frame stereo period at 48 kHz.
//
// The controls live on the loopback card ("Loopback"): run it inside the ALSA
// rig, scripts/alsa-vm -- BUILD/bench/bench_controls.  The processing
// benchmarks run anywhere.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <alsa/asoundlib.h>

#include "eq.h"
#include "noise.h"
#include "plugin_control.h"
#include "plugin_eq_state.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr snd_pcm_uframes_t kFrames = 1024;
constexpr int32_t kGains[PLUGIN_CONTROL_N_BANDS] = {6, 6, 3, 1, -3, -3, -1, 2, 4, 4};
constexpr const char *kLoopback = "Loopback";

constexpr size_t kControls = PLUGIN_CONTROL_N_BANDS + 1;

// The plugin's eleven controls, as a user would define them on the card.
std::string controls_text()
{
    std::string text = "controls [\n    { name \"" PLUGIN_CONTROL_ENABLED_NAME "\" card Loopback }\n";
    for (unsigned b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b) {
        char name[64];
        plugin_control_band_name(name, sizeof name, b);
        text += std::string("    { name \"") + name + "\" card Loopback }\n";
    }
    return text + "]\n";
}

struct config_deleter {
    void operator()(snd_config_t *config) const { snd_config_delete(config); }
};
struct input_deleter {
    void operator()(snd_input_t *input) const { snd_input_close(input); }
};
struct config_list_deleter {
    void operator()(snd_config_t **configs) const { plugin_control_free_config_list(configs); }
};
struct control_list_deleter {
    void operator()(user_control **controls) const
    {
        plugin_control_free_user_control_list(controls);
    }
};
using config_ptr = std::unique_ptr<snd_config_t, config_deleter>;
using config_list_ptr = std::unique_ptr<snd_config_t *, config_list_deleter>;
using control_list_ptr = std::unique_ptr<user_control *, control_list_deleter>;

// One stereo period of noise through the equalizer with every band but none
// at 0 dB, so that no section is a pass-through.
template <typename Sample> class period {
public:
    explicit period(snd_pcm_format_t format)
        : eq_(corvalune::new_plugin_eq_state(format, kChannels, kRate).release()),
          in_(kFrames * kChannels), out_(in_.size())
    {
        eq_set_band_gains_int(eq_, kGains);
        uint32_t seed = 1;
        for (auto &s : in_)
            s = noise_sample<Sample>(seed);
    }
    ~period() { eq_free_eq_state(eq_); }
    period(const period &) = delete;
    period &operator=(const period &) = delete;

    void process()
    {
        eq_process(eq_, in_.data(), out_.data(), kFrames);
        benchmark::DoNotOptimize(out_.data());
        benchmark::ClobberMemory();
    }

    // Seconds per period: the best of a few rounds of many periods, so that
    // the read benchmark carries its own yardstick measured on the same
    // machine at the same moment.
    double seconds_per_period()
    {
        using clock = std::chrono::steady_clock;
        constexpr int rounds = 5, periods = 200;
        for (int i = 0; i < periods; ++i)
            process(); // coefficients computed, caches warm
        double best = 1e9;
        for (int r = 0; r < rounds; ++r) {
            const auto start = clock::now();
            for (int i = 0; i < periods; ++i)
                process();
            const std::chrono::duration<double> elapsed = clock::now() - start;
            best = std::min(best, elapsed.count() / periods);
        }
        return best;
    }

private:
    eq_state *eq_;
    std::vector<Sample> in_, out_;
};

// Wall microseconds per iteration of a loop that started at start.
double microseconds_each(std::chrono::steady_clock::time_point start, benchmark::IterationCount n)
{
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    return n > 0 ? elapsed.count() / static_cast<double>(n) : 0.0;
}

template <typename Sample> void bm_process(benchmark::State &state, snd_pcm_format_t format)
{
    period<Sample> p(format);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        p.process();
    state.counters["us_per_period"] = microseconds_each(start, state.iterations());
}

// The eleven definitions, parsed by libasound as the plugin's own
// configuration would be, then copied into a definition list.
config_list_ptr load_definitions(std::string &why)
{
    snd_input_t *raw_input = nullptr;
    const std::string text = controls_text();
    int err = snd_input_buffer_open(&raw_input, text.c_str(), -1);
    if (err < 0) {
        why = std::string("snd_input_buffer_open: ") + snd_strerror(err);
        return nullptr;
    }
    std::unique_ptr<snd_input_t, input_deleter> input(raw_input);
    snd_config_t *raw_top = nullptr;
    if ((err = snd_config_top(&raw_top)) < 0) {
        why = std::string("snd_config_top: ") + snd_strerror(err);
        return nullptr;
    }
    config_ptr top(raw_top);
    if ((err = snd_config_load(top.get(), input.get())) < 0) {
        why = std::string("snd_config_load: ") + snd_strerror(err);
        return nullptr;
    }
    snd_config_t *controls = nullptr;
    if ((err = snd_config_search(top.get(), "controls", &controls)) < 0) {
        why = std::string("no controls node: ") + snd_strerror(err);
        return nullptr;
    }
    config_list_ptr configs(plugin_control_new_config_list());
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, controls)
    {
        // The list may move at every append: keep only the returned one.
        snd_config_t **grown = plugin_control_add_config(configs.release(), snd_config_iterator_entry(i));
        configs.reset(grown);
    }
    return configs;
}

template <typename Sample> void bm_read_controls(benchmark::State &state, snd_pcm_format_t format)
{
    if (snd_card_get_index(kLoopback) < 0) {
        state.SkipWithError("no loopback card: run it inside the ALSA rig, scripts/alsa-vm");
        return;
    }
    std::string why;
    config_list_ptr configs = load_definitions(why);
    if (!configs) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The card is named in every definition, so no PCM is asked for one.
    user_control **raw_controls = plugin_control_new_user_control_list();
    int err = plugin_control_load_user_controls(configs.get(), nullptr, &raw_controls);
    control_list_ptr controls(raw_controls);
    if (err < 0) {
        why = std::string("plugin_control_load_user_controls: ") + snd_strerror(err);
        state.SkipWithError(why.c_str());
        return;
    }
    size_t loaded = 0;
    while (controls.get()[loaded] != nullptr)
        ++loaded;
    if (loaded != kControls) {
        state.SkipWithError("not every control was loaded");
        return;
    }

    unsigned char enabled = 2; // neither value, so a read that sets it shows
    int32_t gains[PLUGIN_CONTROL_N_BANDS];
    std::fill(std::begin(gains), std::end(gains), 99);
    if ((err = plugin_control_read_user_control_values(&enabled, gains, controls.get())) < 0 ||
        enabled > 1) {
        state.SkipWithError("the first read of the controls failed");
        return;
    }

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        err = plugin_control_read_user_control_values(&enabled, gains, controls.get());
        if (err < 0) {
            state.SkipWithError("a read of the controls failed");
            break;
        }
        benchmark::DoNotOptimize(enabled);
        benchmark::DoNotOptimize(gains);
    }
    const double read_us = microseconds_each(start, state.iterations());

    period<Sample> p(format);
    const double period_us = p.seconds_per_period() * 1e6;
    state.counters["us_per_read_of_11"] = read_us;
    state.counters["us_per_period"] = period_us;
    // How many periods' processing one read of every control costs.
    state.counters["read_per_period"] = read_us / period_us;
}

void bm_process_s16(benchmark::State &state)
{
    bm_process<int16_t>(state, SND_PCM_FORMAT_S16_LE);
}
void bm_process_s32(benchmark::State &state)
{
    bm_process<int32_t>(state, SND_PCM_FORMAT_S32_LE);
}
void bm_read_controls_vs_s16(benchmark::State &state)
{
    bm_read_controls<int16_t>(state, SND_PCM_FORMAT_S16_LE);
}
void bm_read_controls_vs_s32(benchmark::State &state)
{
    bm_read_controls<int32_t>(state, SND_PCM_FORMAT_S32_LE);
}

BENCHMARK(bm_process_s16);
BENCHMARK(bm_process_s32);
// Wall time: a read is a system call, and the time the kernel spends on it
// is part of the period's cost.
BENCHMARK(bm_read_controls_vs_s16)->UseRealTime();
BENCHMARK(bm_read_controls_vs_s32)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
