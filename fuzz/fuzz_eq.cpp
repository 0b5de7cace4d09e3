// The equalizer engine through its exported functions, with any format the
// engine accepts (and others, which it must refuse), any channel count, rate
// and band layout, any gains (NaN, infinities and huge values included) and
// any block, split into any pieces.
//
// Two states get the same calls. One processes every block in one call from
// the source into its own buffer; the other processes the same block in the
// input's pieces, some in place. The engine promises that both give the same
// samples and the same filter memory, bit for bit. Both run the routine the
// engine chose for this processor; more states run every other routine the
// processor has and the plain loop over the same blocks in one call, and
// must agree with them too. Each destination is bracketed by guard bytes
// that must come out untouched, and the source is an allocation of exactly
// its size, so a read past it is AddressSanitizer's.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <syslog.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "eq.h"
#include "eq_handle.h"
#include "eq_lanes.h"
#include "fuzz_support.h"
#include "plugin_control.h"

namespace {

using corvalune_fuzz::fail;

constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xa5;
constexpr uint32_t kMaxChannels = 12;
constexpr uint32_t kMaxBands = 16;
constexpr size_t kMaxFrames = 300;
constexpr int kMaxOperations = 32;

using state_ptr = corvalune::eq_state_ptr;

// A destination with guard bytes on both sides.
class guarded_buffer {
public:
    explicit guarded_buffer(size_t bytes) : bytes_(bytes), storage_(kGuard + bytes + kGuard, 0)
    {
        std::memset(storage_.data(), kGuardByte, kGuard);
        std::memset(storage_.data() + kGuard + bytes, kGuardByte, kGuard);
    }
    unsigned char *data() { return storage_.data() + kGuard; }
    void check_guards() const
    {
        for (size_t i = 0; i < kGuard; ++i) {
            if (storage_[i] != kGuardByte)
                fail("a write landed before the destination");
            if (storage_[kGuard + bytes_ + i] != kGuardByte)
                fail("a write landed after the destination");
        }
    }

private:
    size_t bytes_;
    std::vector<unsigned char> storage_;
};

// Gains that are hard to reach from random bits alone.
double special_gain(FuzzedDataProvider &data)
{
    static const double gains[] = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::epsilon(),
        -0.0, 0.0, PLUGIN_CONTROL_GAIN_MAX, PLUGIN_CONTROL_GAIN_MIN, 400.0, -400.0, 1e6, -1e6,
        12345.678,
    };
    return gains[data.ConsumeIntegralInRange<size_t>(0, std::size(gains) - 1)];
}

double raw_double(FuzzedDataProvider &data)
{
    const uint64_t bits = data.ConsumeIntegral<uint64_t>();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

size_t sample_size(snd_pcm_format_t format)
{
    return format == SND_PCM_FORMAT_S16_LE ? 2 : 4;
}

// Equal bit for bit, except that a NaN equals any NaN: which NaN comes out
// of an operation on two NaNs is the processor's choice, and it may choose
// differently in two copies of the same loop.
template <typename T>
bool same_value(T x, T y)
{
    if (std::isnan(x) && std::isnan(y))
        return true;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

template <typename T>
std::optional<size_t> first_difference(const void *a, const void *b, size_t bytes)
{
    for (size_t i = 0; i < bytes / sizeof(T); ++i) {
        T x, y;
        std::memcpy(&x, static_cast<const unsigned char *>(a) + i * sizeof(T), sizeof x);
        std::memcpy(&y, static_cast<const unsigned char *>(b) + i * sizeof(T), sizeof y);
        if (!same_value(x, y))
            return i;
    }
    return std::nullopt;
}

void compare_samples(snd_pcm_format_t format, const void *a, const void *b, size_t bytes,
                     const char *what = "a block in pieces differs from the block in one call")
{
    std::optional<size_t> at;
    if (format == SND_PCM_FORMAT_FLOAT_LE)
        at = first_difference<float>(a, b, bytes);
    else if (std::memcmp(a, b, bytes) != 0)
        at = 0;
    if (at)
        fail(what, "from sample " + std::to_string(*at));
}

// The plain loop and every fast routine of this processor but the chosen
// one, for this format.
std::vector<eq_kernel> other_routines(snd_pcm_format_t format, eq_kernel chosen)
{
    std::vector<eq_kernel> all;
    if (format == SND_PCM_FORMAT_S16_LE)
        all.push_back(eq_process_s16);
    else if (format == SND_PCM_FORMAT_S32_LE)
        all.push_back(eq_process_s32);
    else
        all.push_back(eq_process_float);
    for (const eq_lane_routines *r : eq_lanes_available())
        all.push_back(format == SND_PCM_FORMAT_S16_LE   ? r->s16
                      : format == SND_PCM_FORMAT_S32_LE ? r->s32
                                                        : r->f32);
    std::erase(all, chosen);
    return all;
}

void compare_states(const eq_state *a, const eq_state *b)
{
    for (uint32_t i = 0; i < a->n_bands; ++i) {
        const eq_band &x = *a->bands[i];
        const eq_band &y = *b->bands[i];
        if (!same_value(x.gain, y.gain) || !same_value(x.applied_gain, y.applied_gain) ||
            !same_value(x.a1, y.a1) || !same_value(x.a2, y.a2) || !same_value(x.b0, y.b0) ||
            !same_value(x.b1, y.b1) || !same_value(x.b2, y.b2))
            fail("the two states' bands differ", "band " + std::to_string(i));
    }
    if (a->dirty != b->dirty)
        fail("the two states' dirty flags differ");
    // Four floats per channel and band for the 16-byte blocks, four doubles
    // for the 32-byte ones.
    const size_t memory = static_cast<size_t>(a->filter_state_size) * a->channels * a->n_bands;
    const std::optional<size_t> at =
        a->filter_state_size == 4 * sizeof(float)
            ? first_difference<float>(a->filter_state, b->filter_state, memory)
            : first_difference<double>(a->filter_state, b->filter_state, memory);
    if (at)
        fail("the filter memory after pieces differs from one call's",
             "at value " + std::to_string(*at));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Each new state logs its band layout: lines of fixed form with numbers
    // only. Masked here, they cost nothing, which doubles the executions.
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

namespace {

// Mostly the three formats the engine runs; now and then any other format
// code, which it must refuse with NULL and nothing allocated.
snd_pcm_format_t consume_format(FuzzedDataProvider &data)
{
    switch (data.ConsumeIntegralInRange(0, 3)) {
    case 0: return SND_PCM_FORMAT_S16_LE;
    case 1: return SND_PCM_FORMAT_S32_LE;
    case 2: return SND_PCM_FORMAT_FLOAT_LE;
    default:
        return static_cast<snd_pcm_format_t>(
            data.ConsumeIntegralInRange<int>(SND_PCM_FORMAT_UNKNOWN, SND_PCM_FORMAT_LAST));
    }
}

// The plugin's ten centre frequencies, or any layout of any doubles.
std::vector<double> consume_centres(FuzzedDataProvider &data)
{
    std::vector<double> freqs(PLUGIN_CONTROL_N_BANDS);
    if (data.ConsumeBool()) {
        plugin_control_get_center_frequencies(freqs.data());
    } else {
        freqs.resize(data.ConsumeIntegralInRange<uint32_t>(2, kMaxBands));
        for (double &f : freqs)
            f = data.ConsumeBool() ? raw_double(data)
                                   : data.ConsumeFloatingPointInRange(-1000.0, 100000.0);
    }
    return freqs;
}

// One change of gains, given alike to every state.
void change_gains(FuzzedDataProvider &data, int kind, uint32_t n_bands,
                  const std::vector<eq_state *> &states)
{
    switch (kind) {
    case 0: {
        const uint32_t band = data.ConsumeIntegralInRange<uint32_t>(0, n_bands - 1);
        const double gain = raw_double(data);
        for (eq_state *s : states)
            eq_set_band_gain(s, band, gain);
        break;
    }
    case 1: {
        const uint32_t band = data.ConsumeIntegralInRange<uint32_t>(0, n_bands - 1);
        const double gain = special_gain(data);
        for (eq_state *s : states)
            eq_set_band_gain(s, band, gain);
        break;
    }
    case 2: {
        const uint32_t band = data.ConsumeIntegralInRange<uint32_t>(0, n_bands - 1);
        const int32_t gain = data.ConsumeIntegral<int32_t>();
        for (eq_state *s : states)
            eq_set_band_gain_int(s, band, gain);
        break;
    }
    case 3: {
        std::vector<double> gains(n_bands);
        for (double &g : gains)
            g = data.ConsumeBool() ? special_gain(data)
                                   : data.ConsumeFloatingPointInRange(-48.0, 24.0);
        for (eq_state *s : states)
            eq_set_band_gains(s, gains.data());
        break;
    }
    default: {
        std::vector<int32_t> gains(n_bands);
        for (int32_t &g : gains)
            g = data.ConsumeBool() ? data.ConsumeIntegralInRange(PLUGIN_CONTROL_GAIN_MIN,
                                                                 PLUGIN_CONTROL_GAIN_MAX)
                                   : data.ConsumeIntegral<int32_t>();
        for (eq_state *s : states)
            eq_set_band_gains_int(s, gains.data());
        break;
    }
    }
}

// The states one input drives: the whole block in one call, the same block
// in pieces, and every other routine of the format.
struct fuzzed_states {
    snd_pcm_format_t format;
    state_ptr whole, pieces;
    std::vector<state_ptr> others;
};

// One block: processed in one call, in pieces, and by every other routine;
// all must give the same samples and leave the same state.
void process_block(FuzzedDataProvider &data, const fuzzed_states &st, size_t frame_bytes)
{
    const size_t frames = data.ConsumeIntegralInRange<size_t>(0, kMaxFrames);
    const size_t bytes = frames * frame_bytes;
    // The source is an allocation of exactly its size; its samples come from
    // the input as far as it goes, then from a ramp.
    std::unique_ptr<unsigned char[]> src(new unsigned char[bytes]);
    const std::vector<uint8_t> given = data.ConsumeBytes<uint8_t>(bytes);
    if (!given.empty())
        std::memcpy(src.get(), given.data(), given.size());
    for (size_t i = given.size(); i < bytes; ++i)
        src[i] = static_cast<unsigned char>(i * 37 + 11);

    guarded_buffer one_call(bytes);
    eq_process(st.whole.get(), src.get(), one_call.data(), frames);
    one_call.check_guards();

    // The same block in pieces; each piece either from the source or in
    // place over a copy of it.
    guarded_buffer split(bytes);
    if (bytes != 0)
        std::memcpy(split.data(), src.get(), bytes);
    size_t done = 0;
    while (done < frames) {
        size_t piece = data.ConsumeIntegralInRange<size_t>(0, frames - done);
        if (data.remaining_bytes() == 0)
            piece = frames - done;
        const size_t offset = done * frame_bytes;
        const void *from = data.ConsumeBool() ? split.data() + offset : src.get() + offset;
        eq_process(st.pieces.get(), from, split.data() + offset, piece);
        done += piece;
    }
    if (frames == 0)
        eq_process(st.pieces.get(), src.get(), split.data(), 0);
    split.check_guards();

    compare_samples(st.format, one_call.data(), split.data(), bytes);
    if (st.whole->dirty)
        fail("processing left the state dirty");
    compare_states(st.whole.get(), st.pieces.get());

    for (const state_ptr &other : st.others) {
        guarded_buffer out(bytes);
        eq_process(other.get(), src.get(), out.data(), frames);
        out.check_guards();
        compare_samples(st.format, one_call.data(), out.data(), bytes,
                        "another routine differs from the chosen one");
        compare_states(st.whole.get(), other.get());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    FuzzedDataProvider data(bytes, size);
    fuzzed_states st;
    st.format = consume_format(data);
    const snd_pcm_format_t format = st.format;
    const uint32_t channels = data.ConsumeIntegralInRange<uint32_t>(1, kMaxChannels);
    const uint32_t rate =
        data.ConsumeBool()
            ? plugin_rates[data.ConsumeIntegralInRange<size_t>(0, PLUGIN_N_RATES - 1)]
            : data.ConsumeIntegral<uint32_t>();
    const std::vector<double> freqs = consume_centres(data);
    const uint32_t n_bands = static_cast<uint32_t>(freqs.size());

    st.whole.reset(eq_new_eq_state(format, channels, rate, freqs.data(), n_bands));
    st.pieces.reset(eq_new_eq_state(format, channels, rate, freqs.data(), n_bands));
    const bool accepted = format == SND_PCM_FORMAT_S16_LE || format == SND_PCM_FORMAT_S32_LE ||
                          format == SND_PCM_FORMAT_FLOAT_LE;
    if (!accepted) {
        if (st.whole || st.pieces)
            fail("a format the engine does not run gave a state");
        return 0;
    }
    if (!st.whole || !st.pieces)
        fail("an accepted format gave no state");
    if (st.whole->dirty)
        fail("a new state is dirty");
    std::vector<eq_state *> states = {st.whole.get(), st.pieces.get()};
    for (const eq_kernel kernel : other_routines(format, st.whole->kernel)) {
        st.others.emplace_back(eq_new_eq_state(format, channels, rate, freqs.data(), n_bands));
        st.others.back()->kernel = kernel;
        states.push_back(st.others.back().get());
    }

    const size_t frame_bytes = channels * sample_size(format);
    for (int op = 0; op < kMaxOperations && data.remaining_bytes() > 0; ++op) {
        const int kind = data.ConsumeIntegralInRange(0, 5);
        if (kind < 5)
            change_gains(data, kind, n_bands, states);
        else
            process_block(data, st, frame_bytes);
    }
    return 0;
}
