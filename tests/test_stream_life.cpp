// The stream's bookkeeping on its own, driven as libasound drives it: a
// simulated ring with an application and a hardware pointer, transfers
// that never run past the ring's end, rewinds and forwards as far as
// libasound allows them, and gains that change between transfers. After
// every sequence the output of every frame still in the stream is compared
// with the engine run straight over the stream's frames, each with the
// gains it was written under.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "eq.h"
#include "plugin_control.h"
#include "plugin_eq_state.h"
#include "stream_life.h"
#include "support/under_asan.h"

namespace {

constexpr unsigned kChannels = 2;
constexpr double kRate = 48000;
using Gains = std::array<int32_t, PLUGIN_CONTROL_N_BANDS>;

struct life_deleter {
    void operator()(stream_life *life) const { corvalune::free_stream_life(life); }
};

enum class op_kind {
    write,
    silence,
    rewind,
    rewind_all_but,
    forward,
    forward_past_hardware,
    play,
    gains,
    start_after,
    pause_for,
    resume,
    stop_after,
    xrun_recorded,
    drop_recorded_after,
    recorded
};

struct op {
    op_kind kind;
    int64_t frames;
};

op write(int64_t n) { return {op_kind::write, n}; }
// A write of n frames of digital zero.
op silence(int64_t n) { return {op_kind::silence, n}; }
op rewind(int64_t n) { return {op_kind::rewind, n}; }
op rewind_all_but(int64_t n) { return {op_kind::rewind_all_but, n}; }
op forward(int64_t n) { return {op_kind::forward, n}; }
// A forward to n frames past the hardware pointer, across all it overran.
op forward_past_hardware(int64_t n) { return {op_kind::forward_past_hardware, n}; }
op play(int64_t n) { return {op_kind::play, n}; }
op new_gains(int64_t seed) { return {op_kind::gains, seed}; }
// The clock runs this many frames' time with the stream stopped, then the
// client starts it.
op start_after(int64_t n) { return {op_kind::start_after, n}; }
// The client pauses the stream, and the clock runs this many frames' time.
op pause_for(int64_t n) { return {op_kind::pause_for, n}; }
op resume() { return {op_kind::resume, 0}; }
// The clock runs this many frames' time; the hardware runs on until it
// reaches the last frame queued (an xrun), and the stream stops there or at
// the end of that time (a drop), then is prepared again.
op stop_after(int64_t n) { return {op_kind::stop_after, n}; }
// Stops that the kernel's record of the hardware pointer tells exactly,
// while the clock reads kClockLate frames late, as a loopback card's
// pointer moving in jiffies makes it. An xrun: a playback's hardware runs
// to the last frame queued, a capture's until the frames not read fill the
// ring; either runs `overshoot` frames further before it stops. A drop:
// the hardware runs n frames (a playback's no further than the last frame
// queued) and the client drops the stream. Then it is prepared again.
op xrun_recorded(int64_t overshoot) { return {op_kind::xrun_recorded, overshoot}; }
op drop_recorded_after(int64_t n) { return {op_kind::drop_recorded_after, n}; }
constexpr int64_t kClockLate = 150;
// From here on every transfer is told how far the hardware moved since the
// last one, as the kernel's record of its pointer tells.
op recorded() { return {op_kind::recorded, 0}; }

Gains gains_from(int64_t seed)
{
    Gains g{};
    for (unsigned b = 0; b < g.size(); ++b)
        g[b] = static_cast<int32_t>((seed * 7 + b * 5) % 37) - 24;
    return g;
}

// One frame as the stream holds it: its source samples and gains, and
// what the plugin made of it.
struct slot {
    bool written = false;
    // Passed over by a forward after a rewind: it plays (or was read) as
    // it was first equalized, and the memory runs on over it.
    bool again = false;
    std::array<int16_t, kChannels> source{};
    Gains gains{};
    std::array<int16_t, kChannels> output{};
};

// libasound's pointers over one ring, the plugin's bookkeeping fed from them
// at every transfer, and everything written, by position.
class simulated_stream {
public:
    simulated_stream(int64_t ring, int64_t period, bool capture, int64_t start_threshold)
        : ring_(ring), period_(period), capture_(capture), start_(start_threshold),
          eq_(corvalune::new_plugin_eq_state(SND_PCM_FORMAT_S16_LE, kChannels,
                                             static_cast<uint32_t>(kRate))),
          life_(corvalune::new_stream_life(static_cast<uint64_t>(ring), kChannels * 2, eq_.get()))
    {
        corvalune::stream_life_restart(life_.get());
    }

    void run(const op &o)
    {
        switch (o.kind) {
        case op_kind::write:
            transfer(o.frames);
            break;
        case op_kind::silence:
            silent_.emplace_back(appl_, appl_ + o.frames);
            transfer(o.frames);
            silent_.emplace_back(appl_, appl_);
            break;
        case op_kind::rewind:
            move(-std::min(o.frames, rewindable()));
            break;
        case op_kind::rewind_all_but:
            move(-std::max<int64_t>(0, rewindable() - o.frames));
            break;
        case op_kind::forward:
            move(std::min(o.frames, forwardable()));
            break;
        case op_kind::forward_past_hardware:
            move(std::clamp<int64_t>(hw_ + o.frames - appl_, 0, forwardable()));
            break;
        case op_kind::play:
            advance(o.frames);
            break;
        case op_kind::gains:
            gains_ = gains_from(o.frames);
            break;
        case op_kind::start_after:
            seconds_ += static_cast<double>(o.frames) / kRate;
            start();
            break;
        case op_kind::pause_for:
            if (running_) {
                running_ = false;
                paused_ = true;
                started_ = seconds_;
            }
            seconds_ += static_cast<double>(o.frames) / kRate;
            break;
        case op_kind::resume:
            start();
            break;
        case op_kind::stop_after:
            stop_and_prepare(o.frames);
            break;
        case op_kind::xrun_recorded:
            if (running_)
                hw_ += (capture_ ? appl_ + ring_ - hw_ : appl_ - hw_) + o.frames;
            recorded_stop(capture_ ? hw_ - appl_ : -1);
            break;
        case op_kind::recorded:
            recorded_ = true;
            break;
        case op_kind::drop_recorded_after:
            if (running_)
                hw_ += capture_ ? o.frames : std::clamp<int64_t>(queued(), 0, o.frames);
            recorded_stop(-1);
            break;
        }
    }

    // Samples that differ from the straight run, over every frame written.
    size_t differences(int *largest) const
    {
        auto eq = corvalune::new_plugin_eq_state(SND_PCM_FORMAT_S16_LE, kChannels,
                                                 static_cast<uint32_t>(kRate));
        size_t wrong = 0;
        *largest = 0;
        for (const slot &s : frames_) {
            if (!s.written)
                continue;
            eq_set_band_gains_int(eq.get(), s.gains.data());
            std::array<int16_t, kChannels> expected{};
            eq_process(eq.get(), s.source.data(), expected.data(), 1);
            if (s.again)
                continue;
            for (unsigned c = 0; c < kChannels; ++c) {
                const int d = std::abs(expected[c] - s.output[c]);
                wrong += d != 0;
                *largest = std::max(*largest, d);
            }
        }
        return wrong;
    }

    std::vector<corvalune::stream_move> moves;

private:
    // Playback: frames queued; capture: frames captured and not yet read.
    int64_t queued() const { return capture_ ? hw_ - appl_ : appl_ - hw_; }
    // Capture may rewind over what the ring held before this stream
    // began; the table keeps to the stream.
    int64_t rewindable() const
    {
        return std::max<int64_t>(0, capture_ ? std::min(ring_ - queued(), appl_) : queued());
    }
    int64_t forwardable() const { return capture_ ? queued() : ring_ - queued(); }

    // A start, or a resume after a pause.
    void start()
    {
        if (!running_)
            started_ = seconds_;
        running_ = true;
        paused_ = false;
    }

    void advance(int64_t n)
    {
        start();
        hw_ += n;
        seconds_ += static_cast<double>(n) / kRate;
    }

    void move(int64_t n) { appl_ += n; }

    void stop_and_prepare(int64_t n)
    {
        if (running_) {
            const int64_t ran = std::clamp<int64_t>(queued(), 0, n);
            hw_ += ran;
            seconds_ += static_cast<double>(ran) / kRate;
            n -= ran;
        }
        running_ = paused_ = false;
        corvalune::stream_stop stop;
        stop.capture = capture_;
        stop.seconds = seconds_;
        stop.rate = kRate;
        corvalune::stream_life_stopped(life_.get(), eq_.get(), stop);
        corvalune::stream_life_restart(life_.get());
        seconds_ += static_cast<double>(n) / kRate;
        // What the hardware never reached did not play; the next run starts
        // where it stopped.
        for (int64_t p = hw_; p < static_cast<int64_t>(frames_.size()); ++p)
            frames_[static_cast<size_t>(p)].written = false;
        appl_ = last_end_ = furthest_ = hw_;
    }

    // A stop the kernel's record tells, `unread` frames captured and not
    // read at an overrun (else -1), then the prepare. What plays (or is
    // read) ends where the hardware (the client) stood; what came after
    // never did. The clock reads late.
    void recorded_stop(int64_t unread)
    {
        corvalune::stream_stop stop;
        stop.capture = capture_;
        stop.moved = hw_ - transfer_hw_;
        stop.unread = unread;
        stop.seconds = seconds_ + static_cast<double>(hw_ - transfer_hw_ + kClockLate) / kRate;
        stop.rate = kRate;
        running_ = paused_ = false;
        corvalune::stream_life_stopped(life_.get(), eq_.get(), stop);
        corvalune::stream_life_restart(life_.get());
        const int64_t ended = capture_ ? appl_ : hw_;
        for (int64_t p = ended; p < static_cast<int64_t>(frames_.size()); ++p)
            frames_[static_cast<size_t>(p)].written = false;
        appl_ = last_end_ = furthest_ = hw_;
    }

    int16_t source_sample(int64_t position, unsigned c) const
    {
        // Capture reads what the hardware took down at that position; a
        // player writes fresh frames at every write.
        const uint64_t key = capture_ ? static_cast<uint64_t>(position) : serial_;
        // The latest silence op decides for playback; capture took down
        // silence wherever one reached.
        for (auto it = silent_.rbegin(); it != silent_.rend(); ++it) {
            const bool inside = position >= it->first && position < it->second;
            if (inside)
                return 0;
            if (!capture_)
                break;
        }
        return static_cast<int16_t>(static_cast<int64_t>((key * 2654435761u + c * 40503u) % 40001) -
                                    20000);
    }

    // A write or read of n frames as libasound splits it: at most the room
    // there is (the hardware runs on until there is some) and never past
    // the ring's end.
    void transfer(int64_t n)
    {
        while (n > 0) {
            int64_t room = capture_ ? queued() : ring_ - queued();
            if (room <= 0) {
                advance(std::min(period_, capture_ ? n : -room + period_));
                continue;
            }
            const int64_t offset = appl_ % ring_;
            const int64_t chunk = std::min({n, room, ring_ - offset});
            corvalune::stream_pointers pointers;
            pointers.offset = static_cast<uint64_t>(offset);
            pointers.hardware_known = true;
            pointers.lead = hw_ - appl_;
            if (recorded_)
                pointers.hardware_moved = hw_ - transfer_hw_;
            transfer_hw_ = hw_;
            pointers.running = running_;
            pointers.paused = paused_;
            pointers.seconds = seconds_;
            pointers.rate = kRate;
            pointers.started = started_;
            pointers.running_after =
                running_ || (!capture_ && !paused_ && queued() + chunk >= start_);
            // Frames between the last one transferred and a transfer further
            // on were skipped. Those written before (and rewound) still play
            // as first equalized, and the memory follows them with the gains
            // in force; beyond them the memory goes on from the last one, and
            // what the slave holds there is not the plugin's to mend.
            for (int64_t p = last_end_; p < appl_ && p < static_cast<int64_t>(frames_.size());
                 ++p) {
                slot &s = frames_[static_cast<size_t>(p)];
                s.again = s.written && p < furthest_;
                s.written = s.again;
                s.gains = last_gains_;
            }
            const auto placed = corvalune::stream_life_place(life_.get(), eq_.get(), pointers);
            // The first transfer after a prepare fixes where positions count
            // from: a forward before it moved the pointer by whole rings.
            if (placed.move == corvalune::stream_move::first)
                origin_ = appl_ - placed.position;
            EXPECT_EQ(placed.position + origin_, appl_) << "hardware at " << hw_;
            moves.push_back(placed.move);

            std::vector<int16_t> in(static_cast<size_t>(chunk) * kChannels), out(in.size());
            for (int64_t f = 0; f < chunk; ++f, ++serial_)
                for (unsigned c = 0; c < kChannels; ++c)
                    in[f * kChannels + c] = source_sample(appl_ + f, c);
            corvalune::stream_life_run(life_.get(), eq_.get(), gains_.data(), in.data(),
                                       out.data(), static_cast<uint64_t>(chunk));
            if (frames_.size() < static_cast<size_t>(appl_ + chunk))
                frames_.resize(static_cast<size_t>(appl_ + chunk));
            for (int64_t f = 0; f < chunk; ++f) {
                slot &s = frames_[static_cast<size_t>(appl_ + f)];
                s.written = true;
                s.again = false;
                s.gains = gains_;
                for (unsigned c = 0; c < kChannels; ++c) {
                    s.source[c] = in[f * kChannels + c];
                    s.output[c] = out[f * kChannels + c];
                }
            }
            appl_ += chunk;
            last_end_ = appl_;
            furthest_ = std::max(furthest_, appl_);
            last_gains_ = gains_;
            n -= chunk;
            if (!capture_ && !running_ && !paused_ && queued() >= start_)
                start();
        }
    }

    // Positions written (or captured) as digital zero, [from, to).
    std::vector<std::pair<int64_t, int64_t>> silent_;
    int64_t ring_, period_;
    bool capture_;
    int64_t start_;
    corvalune::eq_state_ptr eq_;
    std::unique_ptr<stream_life, life_deleter> life_;
    int64_t appl_ = 0, hw_ = 0, origin_ = 0, last_end_ = 0, furthest_ = 0;
    int64_t transfer_hw_ = 0; // the hardware pointer at the last transfer
    bool recorded_ = false;
    Gains last_gains_{};
    bool running_ = false, paused_ = false;
    double seconds_ = 0, started_ = -1;
    uint64_t serial_ = 0;
    Gains gains_{};
    std::vector<slot> frames_;
};

struct sequence {
    const char *what;
    int64_t ring, period;
    bool capture;
    std::vector<op> ops;
};

void PrintTo(const sequence &s, std::ostream *os) { *os << s.what; }

// Keeps the ring full with writes of `write_frames`, a gain change and a
// rewind of all that may be rewound but 64 frames, `rounds` times.
std::vector<op> full_buffer_rewinds(int64_t ring, int64_t write_frames, int rounds)
{
    std::vector<op> ops = {new_gains(1), write(ring)};
    for (int r = 0; r < rounds; ++r) {
        ops.push_back(play(write_frames));
        ops.push_back(write(write_frames));
        ops.push_back(new_gains(r + 2));
        ops.push_back(rewind_all_but(64));
        ops.push_back(write(write_frames));
    }
    return ops;
}

// PulseAudio's habit: a 96000-frame ring kept nearly full with 16368-frame
// writes, and rewinds reaching 50k-95k frames back.
std::vector<op> sound_server(int rounds)
{
    std::vector<op> ops = {new_gains(3), write(96000)};
    std::mt19937 random(5);
    for (int r = 0; r < rounds; ++r) {
        ops.push_back(play(16368));
        ops.push_back(write(16368));
        if (r % 2 == 1) {
            ops.push_back(new_gains(r));
            ops.push_back(rewind(std::uniform_int_distribution<int64_t>(50000, 95000)(random)));
            ops.push_back(write(3 * 16368));
        }
    }
    return ops;
}

// A gain change before every one of many small writes, the ring kept full
// with over a hundred of them, then rewinds deep into them.
std::vector<op> many_gain_changes()
{
    std::vector<op> ops;
    for (int k = 0; k < 200; ++k) {
        ops.push_back(new_gains(k));
        ops.push_back(write(17));
    }
    ops.push_back(rewind_all_but(45));
    ops.push_back(write(900));
    ops.push_back(rewind(700));
    ops.push_back(new_gains(999));
    ops.push_back(write(2000));
    return ops;
}

std::vector<op> random_moves(unsigned seed, int steps)
{
    std::mt19937 random(seed);
    std::vector<op> ops;
    const auto pick = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(random);
    };
    for (int k = 0; k < steps; ++k) {
        switch (pick(0, 6)) {
        case 0: ops.push_back(new_gains(pick(0, 50))); break;
        case 1: ops.push_back(rewind(pick(1, 5000))); break;
        case 2: ops.push_back(forward(pick(1, 1500))); break;
        case 3: ops.push_back(play(pick(1, 1500))); break;
        default: ops.push_back(write(pick(1, 3000))); break;
        }
    }
    ops.push_back(write(2048));
    return ops;
}

class StreamLifeTable : public testing::TestWithParam<sequence> {};

TEST_P(StreamLifeTable, EveryFrameIsTheStraightRunsOutput)
{
    const sequence &s = GetParam();
    simulated_stream stream(s.ring, s.period, s.capture, s.ring);
    for (const op &o : s.ops)
        stream.run(o);
    int largest = 0;
    EXPECT_EQ(stream.differences(&largest), 0u) << "largest difference " << largest << " LSB";
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, StreamLifeTable,
    testing::Values(
        sequence{"plain writes", 4096, 1024, false, {new_gains(1), write(10000), write(3)}},
        sequence{"1024-frame writes, full buffer, rewindable minus 64", 4096, 1024, false,
                 full_buffer_rewinds(4096, 1024, 12)},
        sequence{"16384-frame writes, full buffer, rewindable minus 64", 32768, 1024, false,
                 full_buffer_rewinds(32768, 16384, 6)},
        sequence{"sound server rewinds", 96000, 16368, false, sound_server(10)},
        sequence{"whole buffer rewound before the start", 4096, 1024, false,
                 {new_gains(2), write(4096), rewind(4096), new_gains(3), write(4096)}},
        sequence{"forward after a full ring", 8192, 1024, false,
                 {new_gains(4), write(8192), play(8192 - 512), forward(5120), play(5000),
                  write(12288)}},
        sequence{"forward then a rewind back past it", 8192, 1024, false,
                 {write(8192), play(6144), forward(2048), rewind(5000), write(9000)}},
        sequence{"more than forty gain changes in a buffer, then rewinds", 2048, 512, false,
                 many_gain_changes()},
        sequence{"second rewind reaches frames the first one rewound", 4096, 1024, false,
                 {write(4096), play(1024), write(1024), rewind(3000), write(1000), rewind(3900),
                  write(5000)}},
        // Frames rewound and not written again are still in the ring: the
        // forward passes over them, and they play.
        sequence{"forward over rewound frames not written again", 8192, 1024, false,
                 {new_gains(9), write(6144), rewind(3000), new_gains(10), write(1000),
                  forward(2000), write(8192)}},
        sequence{"capture forward over frames read before a rewind", 8192, 1024, true,
                 {new_gains(11), play(7000), write(6144), rewind(3000), write(1000), forward(2000),
                  write(6000)}},
        // The stop threshold at the boundary, as a sound server sets it: the
        // hardware runs on into the ring's old content, and a forward takes
        // the pointer past it, paused or not.
        sequence{"forward across a whole-ring overrun, paused", 8192, 1024, false,
                 {new_gains(12), write(8192), play(8792), pause_for(2000),
                  forward_past_hardware(64), write(4096), resume(), write(8192)}},
        sequence{"forward across a whole-ring overrun after a pause released", 8192, 1024,
                 false,
                 {new_gains(13), write(8192), play(8792), pause_for(2000), resume(),
                  forward_past_hardware(64), write(4096), write(8192)}},
        sequence{"forward across a whole-ring overrun, running", 8192, 1024, false,
                 {new_gains(14), write(8192), play(8792), forward_past_hardware(64), write(4096),
                  write(8192)}},
        sequence{"capture forward across a whole-ring overrun, paused", 8192, 1024, true,
                 {new_gains(15), write(8192), play(8192 + 600), pause_for(2000),
                  forward_past_hardware(64 - 8192), write(4096), resume(), write(8192)}},
        sequence{"capture forward across a whole-ring overrun after a pause released", 8192,
                 1024, true,
                 {new_gains(16), write(8192), play(8192 + 600), pause_for(2000), resume(),
                  forward_past_hardware(64 - 8192), write(4096), write(8192)}},
        // The frames rewound away never play: the memory carried into the
        // next run follows what played up to where the hardware stopped.
        sequence{"rewind, then an xrun before the next write", 8192, 1024, false,
                 {new_gains(17), write(8192), rewind(6144), stop_after(19200), write(8192)}},
        sequence{"rewind, then a drop and prepare at once", 8192, 1024, false,
                 {new_gains(18), write(8192), play(1000), rewind(5000), stop_after(0),
                  write(8192)}},
        sequence{"rewind, pause, drop and prepare at once", 8192, 1024, false,
                 {new_gains(19), write(8192), play(1500), rewind(4000), pause_for(0),
                  stop_after(0), write(8192)}},
        sequence{"an xrun at the last frame written keeps the memory", 8192, 1024, false,
                 {new_gains(20), write(8192), stop_after(19200), write(8192)}},
        // The same, where the kernel's record tells the stop and the clock
        // is off. A playback's xrun runs on over frames rewound away, still
        // in the ring; a capture's overrun ends what was read where the
        // client stood after its rewind.
        sequence{"rewind, then an xrun a little past the rewound pointer, recorded", 8192,
                 1024, false,
                 {new_gains(21), write(8192), rewind(6144), xrun_recorded(256), write(8192)}},
        sequence{"rewind, then a drop at once, recorded", 8192, 1024, false,
                 {new_gains(22), write(8192), play(1152), rewind(5000), drop_recorded_after(0),
                  write(8192)}},
        sequence{"rewind, pause, drop at once, recorded", 8192, 1024, false,
                 {new_gains(23), write(8192), play(1500), rewind(4000), pause_for(0),
                  drop_recorded_after(0), write(8192)}},
        sequence{"a drop while playing, recorded", 8192, 1024, false,
                 {new_gains(24), write(8192), play(3000), drop_recorded_after(700), write(8192)}},
        sequence{"an xrun at the last frame written, recorded", 8192, 1024, false,
                 {new_gains(25), write(8192), xrun_recorded(100), write(8192)}},
        // A pause longer than half the ring, released before a forward
        // across an overrun: the clock, which counts the pause as running,
        // would put the hardware a ring further than it went.
        sequence{"forward across an overrun after a long pause released, recorded", 8192, 1024,
                 false,
                 {recorded(), new_gains(27), write(8192), play(8792), pause_for(6000), resume(),
                  forward_past_hardware(64), write(4096), write(8192)}},
        sequence{"capture forward across an overrun after a long pause released, recorded", 8192,
                 1024, true,
                 {recorded(), new_gains(28), write(8192), play(8192 + 600), pause_for(6000),
                  resume(), forward_past_hardware(64 - 8192), write(4096), write(8192)}},
        sequence{"random moves, recorded", 4096, 1024, false,
                 [] {
                     std::vector<op> ops = random_moves(7, 400);
                     ops.insert(ops.begin(), recorded());
                     return ops;
                 }()},
        sequence{"capture rewind, then an overrun, recorded", 8192, 1024, true,
                 {new_gains(26), play(7000), write(6144), rewind(3000), xrun_recorded(48),
                  play(2000), write(6000)}},
        sequence{"rewind, forward, rewind without writes", 4096, 1024, false,
                 {write(4096), rewind(2000), forward(1500), rewind(3000), write(4096)}},
        sequence{"capture reads again what it rewinds", 4096, 1024, true,
                 {new_gains(6), write(3000), rewind(2500), write(5000), new_gains(7),
                  rewind_all_but(64), write(6000)}},
        // The memory is cleared at the 12000th zero frame in a row (S16_LE
        // at 48 kHz): rewinds back before and after that frame run again
        // with the count where it stood.
        sequence{"silence past the clear, rewound before it", 16384, 1024, false,
                 {new_gains(8), write(3000), silence(12500), rewind(2000), write(4000),
                  silence(12100), rewind(300), silence(2000), write(3000)}},
        sequence{"silence short of the clear, rewound and made longer", 16384, 1024, false,
                 {new_gains(9), write(2000), silence(11990), rewind(100), silence(500),
                  write(2000)}},
        sequence{"capture of silence past the clear, read again", 16384, 1024, true,
                 {new_gains(10), write(2000), silence(12500), rewind(1500), write(3000)}},
        // mmap capture (and any plugin in front) moves all that came in at
        // once, when the client next asks, the ring 55-90% full.
        sequence{"capture read at high fill in large transfers", 8192, 1024, true,
                 {new_gains(8), play(7400), write(7400), play(4500), write(4500), play(6000),
                  write(5000), rewind(3000), write(4000), play(7000), write(8000)}},
        sequence{"random moves, small ring", 1024, 256, false, random_moves(1, 400)},
        sequence{"random moves", 4096, 1024, false, random_moves(2, 400)},
        sequence{"random moves, capture", 4096, 1024, true, random_moves(3, 400)},
        sequence{"random moves, odd ring", 3001, 1000, false, random_moves(4, 600)},
        sequence{"random moves, odd ring, capture", 3001, 1000, true, random_moves(5, 600)}));

// A whole ring back lands on the same offset as going on, and a forward of
// a ring less N on the same as a rewind of N: each is read as what it was.
TEST(StreamLife, MovesThatLandOnTheSameOffsetAreToldApart)
{
    using corvalune::stream_move;
    {
        simulated_stream stream(4096, 1024, false, 1 << 30);
        for (const op &o : {write(4096), rewind(4096), write(10)})
            stream.run(o);
        EXPECT_EQ(stream.moves.back(), stream_move::rewind);
    }
    {
        simulated_stream stream(4096, 1024, false, 0);
        for (const op &o : {write(4096), play(4096 - 100), forward(3000), play(4000), write(10)})
            stream.run(o);
        EXPECT_EQ(stream.moves.back(), stream_move::forward);
    }
    {
        simulated_stream stream(4096, 1024, false, 0);
        for (const op &o : {write(4096), play(500), rewind(3000), write(10)})
            stream.run(o);
        EXPECT_EQ(stream.moves.back(), stream_move::rewind);
    }
    {
        // Written full, started a second later and rewound at once: the
        // clock ran, the hardware hardly.
        simulated_stream stream(4096, 1024, false, 1 << 30);
        for (const op &o : {write(4096), start_after(48000), play(100), rewind(3000), write(10)})
            stream.run(o);
        EXPECT_EQ(stream.moves.back(), stream_move::rewind);
    }
}

struct ring_case {
    int64_t frames;
    snd_pcm_format_t format;
    unsigned channels;
};

// Bytes in use on the heap, mapped blocks included.
size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The bookkeeping holds the ring's frames once, and little more: at most
// twice the ring's own bytes and a small constant, for a sound server's 2 s
// S32 stereo ring, 192000 frames of eight channels, and S16 mono, the
// narrowest frame.
TEST(StreamLife, HoldsAtMostTwiceTheRingsOwnBytes)
{
    constexpr size_t kSmall = 256 * 1024;
    for (const ring_case &c : {ring_case{96000, SND_PCM_FORMAT_S32_LE, 2},
                               ring_case{192000, SND_PCM_FORMAT_S32_LE, 8},
                               ring_case{96000, SND_PCM_FORMAT_S16_LE, 1},
                               ring_case{4096, SND_PCM_FORMAT_S16_LE, 2}}) {
        const size_t frame_bytes =
            c.channels * static_cast<size_t>(snd_pcm_format_physical_width(c.format)) / 8;
        const size_t ring_bytes = static_cast<size_t>(c.frames) * frame_bytes;
        auto eq = corvalune::new_plugin_eq_state(c.format, c.channels, 48000);
        const size_t before = heap_in_use();
        std::unique_ptr<stream_life, life_deleter> life(
            corvalune::new_stream_life(static_cast<uint64_t>(c.frames), frame_bytes, eq.get()));
        const size_t held = heap_in_use() - before;
        const size_t counted = corvalune::stream_life_bytes(life.get());
        EXPECT_LE(counted, 2 * ring_bytes + kSmall)
            << c.frames << " frames of " << frame_bytes << " bytes: " << counted << " bytes counted";
#ifndef CORVALUNE_UNDER_ASAN
        // The sanitizer's allocator keeps its blocks out of mallinfo2; the
        // normal build holds the count to what the heap holds, near enough.
        EXPECT_LE(held, 2 * ring_bytes + kSmall)
            << c.frames << " frames of " << frame_bytes << " bytes: " << held << " bytes held";
        EXPECT_GE(counted, held * 9 / 10);
        EXPECT_LE(counted, held * 11 / 10);
#else
        (void)held;
#endif
    }
}

} // namespace
