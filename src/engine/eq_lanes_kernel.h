// The lane kernel, written once against a small vector type L of W double
// lanes. Each instruction set's unit defines L and includes this file once;
// everything here has internal linkage, so that the builds for different
// instruction sets never mix.
//
// L provides, for its vector type L::V of W = L::W doubles:
//   zero(), splat(d), set(lanes) (from W doubles in registers),
//   load(const double *), store(double *, V)
//   add, sub, mul, round_float (to single precision and back)
//   ge, lt (lane masks of type L::M: V itself where the instruction set
//   has no mask registers), both (and of masks), select(mask, a, b)
//   load_samples(const Sample *): W samples widened exactly to double
//   store_samples(Sample *, V): W output samples (floor, clamp, NaN to 0
//   for the integer formats; to single precision for floats)
// and may provide load_first<N>(const Sample *): N < W samples widened into
//   lanes 0 to N - 1, the other lanes anything (groups of N channels)
//
// The arrangement: the cascade of eq_process_* operation for operation, so
// arranged that many independent recurrences are in flight at once.
//
// The plain loop is bound by latency: a sample passes n_bands dependent
// sections, each a multiplication and four additions long, and the next
// sample of the channel waits for the first section's output. The lane
// kernel keeps every section's arithmetic as it is (the same operations in
// the same order, the same roundings) and only interleaves sections that do
// not depend on each other:
//
// - A group is one vector of W lanes. Each lane holds one channel and a
//   segment of its bands: with W channels each lane has all the bands; with
//   fewer, the bands of a channel are cut into W / Cg segments (ten bands of
//   one channel in four lanes: bands 0-2, 3-5, 6-8 and 9).
// - Vector k of the group holds position k of every segment and runs one
//   frame behind vector k-1. A step therefore computes each section from
//   values of the previous step only, and the processor sees the sections
//   of a step as independent work.
// - The first band of a later segment takes the output of the segment
//   before it kWrapDelay steps late, through a small ring. With a delay of
//   one step the lane shift would chain each step of the group to the one
//   before.
// - A vector needs its last three outputs (two for its own feedback, all
//   three as the next vector's inputs). With the equalizer's band count, groups
//   of up to five vectors keep them in registers and deeper groups keep the
//   newest and read the others back from a four-step ring in memory; the
//   groups of other band counts keep them all in the ring. Vectors are
//   computed from the last to the first, so that each takes its new state
//   at once; steps run four at a time.
//
// A call fills the skewed pipeline at its start and drains it at its end,
// with the lanes that have no frame of the call masked off, so the filter
// memory is exactly the plain loop's between calls.
#include <cstdint>
#include <cstring>
#include <utility>

#include "eq.h"
#include "eq_bands.h"
#include "eq_lanes.h"

namespace {

#define EQ_LANES_INLINE [[gnu::always_inline]] inline
#define EQ_LANES_LAMBDA __attribute__((always_inline))

// Whether the sections read their coefficients through a pointer the
// optimizer cannot see through, and a chunk of steps of a fixed layout
// runs on a copy of the group that nothing indexes at run time. Measured
// on x86-64: clang otherwise keeps the coefficients in registers and
// stores the outputs to the group at every step (S32_LE with one channel
// at 1.4 times GCC's time); GCC already takes the coefficients as memory
// operands and the outputs in registers, and runs slower with either.
#if defined(__clang__)
constexpr bool kLaneCoefficientsHidden = true;
#else
constexpr bool kLaneCoefficientsHidden = false;
#endif

// The band count the layouts are fixed for at compile time: the
// equalizer's own.
constexpr uint32_t kFixedBands = EQ_N_BANDS;
static_assert(kFixedBands >= 2 && kFixedBands <= kEqLanesMaxBands);

constexpr int kWrapDelay = 6;
constexpr int64_t kRingRows = 16;
constexpr int64_t kChunkSteps = 96;
constexpr int kMaxDepth = static_cast<int>(kEqLanesMaxBands);
static_assert(kWrapDelay < kRingRows);
static_assert(kChunkSteps % 4 == 0);

template <typename Sample> struct lane_format;
template <> struct lane_format<int16_t> {
    using memory = float;
    static constexpr eq_kernel plain = eq_process_s16;
};
template <> struct lane_format<int32_t> {
    using memory = double;
    static constexpr eq_kernel plain = eq_process_s32;
};
template <> struct lane_format<float> {
    using memory = float;
    static constexpr eq_kernel plain = eq_process_float;
};

template <typename T> constexpr T lane_min(T a, T b) { return b < a ? b : a; }
template <typename T> constexpr T lane_max(T a, T b) { return a < b ? b : a; }

// How Cg channels of a group sit in W lanes, for n_bands bands.
struct lane_layout {
    int segments;
    int depth;
    int segment_skew;
    int last_depth;
    // The lane of the last band of the group's first channel.
    int out_lane;
    // Steps from reading a frame to finishing it.
    int64_t latency;
};

constexpr lane_layout make_lane_layout(int W, int Cg, uint32_t n_bands)
{
    lane_layout l{};
    l.segments = W / Cg;
    l.depth = static_cast<int>((n_bands + l.segments - 1) / l.segments);
    l.segment_skew = l.depth - 1 + kWrapDelay;
    const int last_segment = static_cast<int>((n_bands - 1) / l.depth);
    l.last_depth = static_cast<int>((n_bands - 1) % l.depth);
    l.out_lane = last_segment * Cg;
    l.latency = static_cast<int64_t>(last_segment) * l.segment_skew + l.last_depth;
    return l;
}

// The state of one group while it runs. Depth is the number of vectors when
// it is fixed at compile time, 0 when it is taken from the layout; Bands is
// the band count when the whole layout is fixed at compile time, else 0.
template <typename L, int Cg, int Depth, int Bands> struct lane_group {
    using V = typename L::V;
    static constexpr int W = L::W;
    static constexpr int held = Depth == 0 ? 0 : Depth <= 5 ? 3 : 1;
    static constexpr int cap = Depth ? Depth : kMaxDepth;

    lane_layout layout;
    // The layout of a band count fixed at compile time.
    static constexpr lane_layout fixed = make_lane_layout(W, Cg, Bands ? Bands : 1);
    EQ_LANES_INLINE constexpr lane_layout lay() const
    {
        if constexpr (Bands > 0)
            return fixed;
        else
            return layout;
    }
    int depth() const { return Depth ? Depth : layout.depth; }

    // The newest outputs of each vector and the last two inputs of vector 0,
    // whose input comes from outside the group.
    V y[Depth ? Depth : 1][held ? held : 1];
    V x1, x2;
    // Every vector's outputs of the last four steps, slot t % 4 for step t.
    V *ring;
    V coef[cap][5];
    // The coefficients the sections read where kLaneCoefficientsHidden.
    const V *coefs;
    EQ_LANES_INLINE V c(int k, int i) const
    {
        if constexpr (kLaneCoefficientsHidden)
            return coefs[5 * k + i];
        else
            return coef[k][i];
    }
    // The step at which each slot takes frame 0.
    V skew[cap];
    // Lanes whose input is the stream itself rather than a segment before.
    typename L::M from_input;

    // Output of vector k, back steps before step t (back = 1, 2 or 3).
    template <int T> EQ_LANES_INLINE V out(int k, int back) const
    {
        if (back <= held)
            return y[k][back - 1];
        return ring[((T - back) & 3) * depth() + k];
    }
};

// f(k) for every vector, from the last to the first; unrolled when the
// depth is fixed.
template <int Depth, typename F, int... K>
EQ_LANES_INLINE void lane_each_fixed(F &&f, std::integer_sequence<int, K...>)
{
    (f(Depth - 1 - K), ...);
}

template <int Depth, typename F> EQ_LANES_INLINE void lane_each(int depth, F &&f)
{
    if constexpr (Depth > 0) {
        lane_each_fixed<Depth>(f, std::make_integer_sequence<int, Depth>{});
    } else {
        for (int k = depth - 1; k >= 0; k--)
            f(k);
    }
}

// A masked step's update of vector k: a lane that is off keeps its outputs,
// each moved one step on.
template <int T, typename L, int Cg, int Depth, int Bands>
EQ_LANES_INLINE void lane_keep(lane_group<L, Cg, Depth, Bands> &g, int k, typename L::M on,
                               typename L::V acc, typename L::V x)
{
    using V = typename L::V;
    constexpr int held = lane_group<L, Cg, Depth, Bands>::held;
    const int depth = g.depth();
    const V y1 = g.template out<T>(k, 1), y2 = g.template out<T>(k, 2),
            y3 = g.template out<T>(k, 3);
    const V n1 = L::select(on, acc, y1), n2 = L::select(on, y1, y2),
            n3 = L::select(on, y2, y3);
    if constexpr (held > 0)
        g.y[k][0] = n1;
    if constexpr (held > 1)
        g.y[k][1] = n2;
    if constexpr (held > 2)
        g.y[k][2] = n3;
    if constexpr (held < 3) {
        g.ring[(T & 3) * depth + k] = n1;
        g.ring[((T - 1) & 3) * depth + k] = n2;
        g.ring[((T - 2) & 3) * depth + k] = n3;
    }
    if (k == 0) {
        const V x1 = g.x1, x2 = g.x2;
        g.x1 = L::select(on, x, x1);
        g.x2 = L::select(on, x1, x2);
    }
}

// Step t of a group, T = t % 4: every vector computes one section per lane
// from the previous steps' values. Masked steps leave the lanes that have
// no frame of this call as they were.
template <typename Memory, int T, bool Masked, typename L, int Cg, int Depth, int Bands>
EQ_LANES_INLINE void lane_step(lane_group<L, Cg, Depth, Bands> &g, int64_t t, typename L::V frames,
                               typename L::V x, typename L::V &tail, typename L::V &last)
{
    using V = typename L::V;
    constexpr int held = lane_group<L, Cg, Depth, Bands>::held;
    const int depth = g.depth();
    const V now = L::splat(static_cast<double>(t));
    lane_each<Depth>(depth, [&](int k) EQ_LANES_LAMBDA {
        const V x0 = k == 0 ? x : g.template out<T>(k - 1, 1);
        const V x1 = k == 0 ? g.x1 : g.template out<T>(k - 1, 2);
        const V x2 = k == 0 ? g.x2 : g.template out<T>(k - 1, 3);
        V acc = L::mul(x0, g.c(k, 0));
        acc = L::add(acc, L::mul(x1, g.c(k, 1)));
        acc = L::add(acc, L::mul(x2, g.c(k, 2)));
        acc = L::add(acc, L::mul(g.template out<T>(k, 1), g.c(k, 3)));
        acc = L::add(acc, L::mul(g.template out<T>(k, 2), g.c(k, 4)));
        if constexpr (sizeof(Memory) == sizeof(float))
            acc = L::round_float(acc);
        // With one segment the group's last band is its last vector.
        if (Cg < L::W && k == depth - 1)
            tail = acc;
        if (Cg == L::W ? k == depth - 1 : k == g.lay().last_depth)
            last = acc;
        if constexpr (Masked) {
            const V since = L::sub(now, g.skew[k]);
            const typename L::M on = L::both(L::ge(since, L::zero()), L::lt(since, frames));
            lane_keep<T>(g, k, on, acc, x);
        } else {
            for (int j = held - 1; j > 0; j--)
                g.y[k][j] = g.y[k][j - 1];
            if constexpr (held > 0)
                g.y[k][0] = acc;
            if constexpr (held < 3)
                g.ring[(T & 3) * depth + k] = acc;
            if (k == 0) {
                g.x2 = g.x1;
                g.x1 = x;
            }
        }
    });
}

// Memory x1 and x2 of every band after the first equal y1 and y2 of the
// band before it: a band's input is the previous band's output. The lane
// kernel relies on it (a band reads its input history from the previous
// band's output history); it holds after any two frames of processing.
template <typename Memory> bool lane_memory_is_chained(const eq_state *eq)
{
    const Memory *m = static_cast<const Memory *>(eq->filter_state);
    for (uint32_t j = 0; j < eq->channels; j++, m += 4 * eq->n_bands)
        for (uint32_t b = 1; b < eq->n_bands; b++)
            if (std::memcmp(m + 4 * b, m + 4 * (b - 1) + 2, 2 * sizeof(Memory)) != 0)
                return false;
    return true;
}

// Channels first .. first + count - 1 (count <= Cg) of a call, and where
// their memory blocks are.
template <typename Sample> struct lane_call {
    using Memory = typename lane_format<Sample>::memory;
    eq_state *eq;
    const Sample *in;
    Sample *out;
    int64_t frames;
    uint32_t first;
    uint32_t count;

    Memory *block(int Cg, int depth, int l, int k) const
    {
        const uint32_t b = static_cast<uint32_t>((l / Cg) * depth + k);
        return static_cast<Memory *>(eq->filter_state) +
               (static_cast<size_t>(first + l % Cg) * eq->n_bands + b) * 4;
    }
    bool used(int Cg, int depth, int l, int k) const
    {
        return static_cast<uint32_t>((l / Cg) * depth + k) < eq->n_bands &&
               static_cast<uint32_t>(l % Cg) < count;
    }
};

// Coefficients lane by lane, zero in idle slots; the step at which each
// slot takes frame 0; the memory as outputs and inputs of the steps before
// step 0.
template <typename L, int Cg, int Depth, int Bands, typename Sample>
EQ_LANES_INLINE void lane_setup(lane_group<L, Cg, Depth, Bands> &g, const lane_call<Sample> &c)
{
    constexpr int W = L::W;
    constexpr int held = lane_group<L, Cg, Depth, Bands>::held;
    const int depth = g.depth();
    g.x1 = g.x2 = L::zero();
    for (int k = 0; k < depth; k++) {
        double coef[5][W] = {}, skew[W], x1[W] = {}, x2[W] = {}, y1[W] = {}, y2[W] = {};
        for (int l = 0; l < W; l++) {
            const uint32_t b = static_cast<uint32_t>((l / Cg) * depth + k);
            if (b < c.eq->n_bands) {
                const eq_band *band = c.eq->bands[b];
                coef[0][l] = band->b0;
                coef[1][l] = band->b1;
                coef[2][l] = band->b2;
                coef[3][l] = band->a1;
                coef[4][l] = band->a2;
            }
            skew[l] = (l / Cg) * g.lay().segment_skew + k;
            if (c.used(Cg, depth, l, k)) {
                const auto *m = c.block(Cg, depth, l, k);
                x1[l] = m[0];
                x2[l] = m[1];
                y1[l] = m[2];
                y2[l] = m[3];
            }
        }
        for (int i = 0; i < 5; i++)
            g.coef[k][i] = L::load(coef[i]);
        g.skew[k] = L::load(skew);
        g.ring[3 * depth + k] = L::load(y1);
        g.ring[2 * depth + k] = L::load(y2);
        g.ring[1 * depth + k] = L::load(y2);
        g.ring[k] = L::zero();
        for (int j = 0; j < held; j++)
            g.y[k][j] = g.ring[((3 - j) & 3) * depth + k];
        if (k == 0) {
            g.x1 = L::load(x1);
            g.x2 = L::load(x2);
        }
    }
    double lane[W];
    for (int l = 0; l < W; l++)
        lane[l] = l;
    g.from_input = L::lt(L::load(lane), L::splat(Cg));
}

// Back to the memory blocks, as seen from the step after the last; the
// first band keeps the input samples themselves as x1 and x2.
template <int T, typename L, int Cg, int Depth, int Bands, typename Sample>
EQ_LANES_INLINE void lane_store(const lane_group<L, Cg, Depth, Bands> &g, const lane_call<Sample> &c,
                const typename lane_format<Sample>::memory (&raw)[2][L::W])
{
    using Memory = typename lane_format<Sample>::memory;
    constexpr int W = L::W;
    const int depth = g.depth();
    for (int k = 0; k < depth; k++) {
        double y1[W], y2[W], x1[W], x2[W];
        L::store(y1, g.template out<T>(k, 1));
        L::store(y2, g.template out<T>(k, 2));
        L::store(x1, k == 0 ? g.x1 : g.template out<T>(k - 1, 1));
        L::store(x2, k == 0 ? g.x2 : g.template out<T>(k - 1, 2));
        for (int l = 0; l < W; l++) {
            if (!c.used(Cg, depth, l, k))
                continue;
            Memory *m = c.block(Cg, depth, l, k);
            if (l < Cg && k == 0) {
                m[0] = raw[0][l];
                m[1] = raw[1][l];
            } else {
                m[0] = static_cast<Memory>(x1[l]);
                m[1] = static_cast<Memory>(x2[l]);
            }
            m[2] = static_cast<Memory>(y1[l]);
            m[3] = static_cast<Memory>(y2[l]);
        }
    }
}

// What a group keeps in memory besides its state: the outputs of the last
// vector, read back kWrapDelay steps later shifted by Cg lanes into the
// next segments (the row in front is the landing room of the shift for the
// first row), and the finished samples of a chunk of steps, which wait, Cg
// per step, until they are converted W at a time.
template <int W, int Cg> struct lane_buffers {
    alignas(64) double wrap[(kRingRows + 1) * W] = {};
    alignas(64) double done[kChunkSteps * Cg + W] = {};
};

// Whether L loads the first N < W lanes from N samples itself.
template <typename L, int N, typename Sample>
concept lane_loads_first = N < L::W && requires(const Sample *p) { L::template load_first<N>(p); };

// The group's samples of one frame, in lanes 0 to Cg - 1. A group may have
// fewer channels than lanes for them (three channels in a group of four):
// then only theirs are read.
template <typename L, int Cg, typename Sample>
EQ_LANES_INLINE typename L::V lane_fresh(const lane_call<Sample> &c, const Sample *at)
{
    using Memory = typename lane_format<Sample>::memory;
    constexpr int W = L::W;
    const bool whole = c.count == static_cast<uint32_t>(Cg);
    if constexpr (lane_loads_first<L, Cg, Sample>) {
        if (whole)
            return L::template load_first<Cg>(at);
    }
    if (Cg == W && whole)
        return L::load_samples(at);
    // Gathered in a register lane by lane: writing part of a vector in
    // memory and reading it whole would wait for the stores.
    double lanes[W] = {};
    for (int l = 0; l < Cg; l++)
        if (static_cast<uint32_t>(l) < c.count)
            lanes[l] = static_cast<double>(static_cast<Memory>(at[l]));
    return L::set(lanes);
}

// One step: the step's input lanes, the sections, and where the outputs go.
template <int T, bool Masked, typename L, int Cg, int Depth, int Bands, typename Sample>
EQ_LANES_INLINE void lane_advance(lane_group<L, Cg, Depth, Bands> &g, lane_buffers<L::W, Cg> &buf,
                                  const lane_call<Sample> &c, typename L::V frames, int64_t t,
                                  int64_t t0)
{
    using V = typename L::V;
    using Memory = typename lane_format<Sample>::memory;
    constexpr int W = L::W;
    V fresh = L::zero();
    if (!Masked || t < c.frames) {
        const Sample *at = c.in + t * c.eq->channels + c.first;
        fresh = lane_fresh<L, Cg>(c, at);
    }
    V x = fresh;
    if constexpr (Cg < W) {
        const int64_t row = (t - kWrapDelay) & (kRingRows - 1);
        x = L::select(g.from_input, fresh, L::load(buf.wrap + (row + 1) * W - Cg));
    }
    V tail = L::zero(), last = L::zero();
    lane_step<Memory, T, Masked>(g, t, frames, x, tail, last);
    if constexpr (Cg < W) {
        double lanes[W];
        L::store(lanes, last);
        std::memcpy(buf.done + (t - t0) * Cg, lanes + g.lay().out_lane, Cg * sizeof(double));
        L::store(buf.wrap + ((t & (kRingRows - 1)) + 1) * W, tail);
    } else {
        L::store(buf.done + (t - t0) * Cg, last);
    }
}

// Converts the finished frames of steps e0 .. e1 - 1 of the chunk at t0,
// W / Cg frames at a time.
template <typename L, int Cg, typename Sample>
EQ_LANES_INLINE void lane_emit(const lane_buffers<L::W, Cg> &buf, const lane_call<Sample> &c,
                               int64_t latency, int64_t e0, int64_t e1, int64_t t0)
{
    constexpr int W = L::W;
    constexpr int per = W / Cg;
    const uint32_t channels = c.eq->channels;
    for (int64_t e = e0; e < e1; e += per) {
        Sample *at = c.out + (e - latency) * channels + c.first;
        const typename L::V v = L::load(buf.done + (e - t0) * Cg);
        if (e + per <= e1 && channels == static_cast<uint32_t>(Cg) &&
            c.count == static_cast<uint32_t>(Cg)) {
            L::store_samples(at, v);
        } else {
            Sample lanes[W];
            L::store_samples(lanes, v);
            for (int j = 0; j < per && e + j < e1; j++)
                for (uint32_t l = 0; l < c.count; l++)
                    at[j * channels + l] = lanes[j * Cg + l];
        }
    }
}

// Steps t0 .. t1 - 1, four at a time; those in which every lane has a frame
// of this call run unmasked.
template <typename L, int Cg, int Depth, int Bands, typename Sample>
EQ_LANES_INLINE void lane_chunk_steps(lane_group<L, Cg, Depth, Bands> &g,
                                      lane_buffers<L::W, Cg> &buf, const lane_call<Sample> &c,
                                      int64_t t0, int64_t t1)
{
    const typename L::V frames = L::splat(static_cast<double>(c.frames));
    const int64_t latency = g.lay().latency;
    auto masked = [&](int64_t t) EQ_LANES_LAMBDA {
        lane_advance<0, true>(g, buf, c, frames, t, t0);
        if (t + 1 < t1)
            lane_advance<1, true>(g, buf, c, frames, t + 1, t0);
        if (t + 2 < t1)
            lane_advance<2, true>(g, buf, c, frames, t + 2, t0);
        if (t + 3 < t1)
            lane_advance<3, true>(g, buf, c, frames, t + 3, t0);
    };
    int64_t t = t0;
    for (; t < t1 && (t < latency || t + 4 > c.frames); t += 4)
        masked(t);
    for (; t + 4 <= t1 && t + 4 <= c.frames; t += 4) {
        lane_advance<0, false>(g, buf, c, frames, t, t0);
        lane_advance<1, false>(g, buf, c, frames, t + 1, t0);
        lane_advance<2, false>(g, buf, c, frames, t + 2, t0);
        lane_advance<3, false>(g, buf, c, frames, t + 3, t0);
    }
    for (; t < t1; t += 4)
        masked(t);
    lane_emit<L, Cg>(buf, c, latency, lane_max(t0, latency), t1, t0);
}

// A chunk of steps; on a copy of the group where kLaneCoefficientsHidden
// and the layout is fixed, written back once at the end of the chunk.
template <typename L, int Cg, int Depth, int Bands, typename Sample>
EQ_LANES_INLINE void lane_chunk(lane_group<L, Cg, Depth, Bands> &g, lane_buffers<L::W, Cg> &buf,
                                const lane_call<Sample> &c, int64_t t0, int64_t t1)
{
    if constexpr (kLaneCoefficientsHidden && Depth > 0) {
        lane_group<L, Cg, Depth, Bands> h = g;
        lane_chunk_steps(h, buf, c, t0, t1);
        g = h;
    } else {
        lane_chunk_steps(g, buf, c, t0, t1);
    }
}

// Runs the channels of c through the cascade as one group.
template <typename L, int Cg, int Depth, int Bands, typename Sample>
void lane_run_group(const lane_call<Sample> &c, const lane_layout &layout)
{
    using Memory = typename lane_format<Sample>::memory;
    using V = typename L::V;
    constexpr int W = L::W;
    constexpr int cap = lane_group<L, Cg, Depth, Bands>::cap;
    lane_group<L, Cg, Depth, Bands> g;
    g.layout = layout;
    V ring[4 * cap];
    g.ring = ring;
    // Hidden from the optimizer, so that the ring stays in memory rather
    // than taking registers from the newest outputs.
    asm("" : "+r"(g.ring));
    lane_setup(g, c);
    // A copy of the coefficients apart from the group, whose address then
    // stays unknown to the rest of the code.
    V coefs[kLaneCoefficientsHidden ? 5 * cap : 1];
    g.coefs = &g.coef[0][0];
    if constexpr (kLaneCoefficientsHidden) {
        std::memcpy(coefs, g.coef, sizeof(g.coef));
        g.coefs = coefs;
        asm("" : "+r"(g.coefs));
    }

    // The first band keeps the input samples themselves as x1 and x2 (a
    // float input that is a signalling NaN stays one there); they are taken
    // before an in-place call overwrites them.
    Memory raw[2][W] = {};
    const uint32_t channels = c.eq->channels;
    for (uint32_t l = 0; l < c.count; l++) {
        raw[0][l] = static_cast<Memory>(c.in[(c.frames - 1) * channels + c.first + l]);
        raw[1][l] = static_cast<Memory>(c.in[(c.frames - 2) * channels + c.first + l]);
    }

    lane_buffers<W, Cg> buf;
    const int64_t steps = c.frames + g.lay().latency;
    for (int64_t t0 = 0; t0 < steps; t0 += kChunkSteps)
        lane_chunk(g, buf, c, t0, lane_min(t0 + kChunkSteps, steps));

    switch (steps & 3) {
    case 0: lane_store<0>(g, c, raw); break;
    case 1: lane_store<1>(g, c, raw); break;
    case 2: lane_store<2>(g, c, raw); break;
    default: lane_store<3>(g, c, raw); break;
    }
}

// The group with its layout fixed at compile time for the equalizer's band
// count (kFixedBands), where every output of up to five vectors stays in
// registers; any other band count takes its layout at run time, with the
// outputs in the ring (fewer builds keep the compile time of this unit in
// bounds).
//
// The sanitizer builds take the run-time layout for every band count: the
// same code with its checks costs them minutes of compile time per fixed
// layout.
#if defined(__SANITIZE_ADDRESS__)
#define EQ_LANES_FIXED_LAYOUT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EQ_LANES_FIXED_LAYOUT 0
#endif
#endif
#ifndef EQ_LANES_FIXED_LAYOUT
#define EQ_LANES_FIXED_LAYOUT 1
#endif

template <typename L, int Cg, typename Sample> void lane_run_depth(const lane_call<Sample> &c)
{
    const lane_layout layout = make_lane_layout(L::W, Cg, c.eq->n_bands);
#if EQ_LANES_FIXED_LAYOUT
    constexpr int depth = make_lane_layout(L::W, Cg, kFixedBands).depth;
    if (c.eq->n_bands == kFixedBands)
        return lane_run_group<L, Cg, depth, kFixedBands>(c, layout);
#endif
    lane_run_group<L, Cg, 0, 0>(c, layout);
}

// The channels left after the full groups, fewer than W, as one group of
// the fewest lanes that holds them: the lanes a group leaves to each
// channel cut its bands into more segments. Five or six channels left of
// eight lanes run as a group of four and one of the rest instead: a group
// with idle lanes reads its samples and writes its outputs lane by lane,
// which measured slower than the second group (S32_LE six channels at 1.4
// times the time, S16_LE the same or slower).
template <typename L, int Cg, typename Sample> void lane_run_rest(lane_call<Sample> c)
{
    if constexpr (Cg == 8) {
        if (c.count == 5 || c.count == 6) {
            const uint32_t rest = c.count - 4;
            c.count = 4;
            lane_run_depth<L, 4>(c);
            c.first += 4;
            c.count = rest;
            return lane_run_rest<L, 4>(c);
        }
    }
    if constexpr (Cg > 1) {
        if (c.count > static_cast<uint32_t>(Cg / 2))
            return lane_run_depth<L, Cg>(c);
        lane_run_rest<L, Cg / 2>(c);
    } else if (c.count == 1) {
        lane_run_depth<L, 1>(c);
    }
}

// The lane kernel of one format: channels in groups of W, the rest in one
// smaller group. A call of fewer than two frames, and a call on memory that
// is not chained (only possible if it was written from outside), starts
// with the plain loop; more bands than a group holds run the plain loop.
template <typename L, typename Sample>
void lane_kernel(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t n_frames)
{
    using Format = lane_format<Sample>;
    constexpr int W = L::W;
    lane_call<Sample> c{eq, static_cast<const Sample *>(src), static_cast<Sample *>(dst),
                        static_cast<int64_t>(n_frames), 0, 0};
    const uint32_t channels = eq->channels;

    int64_t plain = lane_memory_is_chained<typename Format::memory>(eq) ? 0 : 2;
    if (c.frames < plain + 2 || eq->n_bands > kEqLanesMaxBands)
        plain = c.frames;
    if (plain) {
        Format::plain(eq, c.in, c.out, static_cast<snd_pcm_uframes_t>(plain));
        c.in += plain * channels;
        c.out += plain * channels;
        c.frames -= plain;
    }
    if (c.frames == 0)
        return;

    for (; channels - c.first >= static_cast<uint32_t>(W); c.first += W) {
        c.count = W;
        lane_run_depth<L, W>(c);
    }
    c.count = channels - c.first;
    lane_run_rest<L, W>(c);
}

// The routines of one instruction set.
template <typename L> void lane_s16(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t n)
{
    lane_kernel<L, int16_t>(eq, src, dst, n);
}
template <typename L> void lane_s32(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t n)
{
    lane_kernel<L, int32_t>(eq, src, dst, n);
}
template <typename L> void lane_f32(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t n)
{
    lane_kernel<L, float>(eq, src, dst, n);
}

} // namespace
