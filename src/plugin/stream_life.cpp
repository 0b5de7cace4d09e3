// The assertions of this unit are part of its contract: they stay active in
// release builds too.
#undef NDEBUG
#include "stream_life.h"

#include "plugin_control.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr unsigned kBands = PLUGIN_CONTROL_N_BANDS;
// Snapshots left by the latest forwards, apart from the fixed positions.
constexpr unsigned kForwardSnapshots = 4;
// Frames of each scratch block: the caller's, and the engine output nobody
// hears when frames run again. Longer runs go through them in pieces.
constexpr int64_t kBlockFrames = 1024;
// The gains are read once per transfer, so they change at most once per
// transfer: the log holds a change for every 32 frames kept (fewer for
// narrow frames, so that it takes at most a quarter of a frame's bytes per
// frame), and a few more. Should more come, the oldest go, and with them
// every snapshot from before them.
constexpr size_t kFramesPerChange = 32;
constexpr size_t kExtraChanges = 64;
// How far a stop must fall short of the last frame written for the memory
// to be brought back to it: a quarter of the ring, and at least this many
// seconds. A stream that ran dry (an xrun with nothing rewound) stops at its
// last frame, and a slow machine's clock may read it a little short.
constexpr double kStopTolerance = 0.05;

struct block_deleter {
    void operator()(unsigned char *block) const { free(block); }
};
using block_ptr = std::unique_ptr<unsigned char[], block_deleter>;

block_ptr zeroed_block(size_t bytes)
{
    return block_ptr(static_cast<unsigned char *>(calloc(bytes ? bytes : 1, 1)));
}

template <typename T> std::unique_ptr<T[]> new_array(size_t n)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]());
}

// The filter memory before the frame at `position`, and the gains that
// frame was equalized with. A position of -1 marks an empty slot.
struct snapshot {
    int64_t position = -1;
    int32_t gains[kBands] = {};
};

// Gains in force from `position` on.
struct gain_change {
    int64_t position;
    int32_t gains[kBands];
};

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

} // namespace

// The kept source frames cover the furthest end written minus `kept`
// positions: the ring, reached back by any rewind, and two spacings more,
// so that a snapshot at a fixed position lies among them before any point
// a rewind reaches.
struct stream_life {
    int64_t ring;
    size_t frame_bytes;
    size_t memory_bytes;
    int64_t spacing; // snapshots at every multiple of this position
    int64_t kept;

    block_ptr input;      // kept source frames, position p at p modulo kept
    block_ptr valid;      // a bit per kept frame, set where it was equalized (not skipped by a forward)
    block_ptr discard;    // engine output nobody hears when frames run again
    block_ptr blocks[2];  // the caller's
    size_t bytes = 0;     // all of the above and below, for the figures
    unsigned n_fixed;     // slots for the fixed positions, position / spacing modulo n_fixed
    std::unique_ptr<snapshot[]> snapshots; // n_fixed fixed slots, then the forward ones
    block_ptr memories;   // one filter memory per slot
    unsigned next_forward = 0;

    std::unique_ptr<gain_change[]> changes; // oldest first, a ring of `capacity`
    size_t capacity, first_change = 0, n_changes = 0;
    int64_t dropped = -1; // position of the newest change that had to go
    int32_t in_force[kBands] = {}; // gains of the last frame equalized

    bool placed = false;
    bool started = false; // the first transfer's snapshot is taken
    int64_t end = 0;      // position after the last frame equalized
    int64_t furthest = 0; // the furthest end written since the restart
    bool hardware_seen = false;
    int64_t hardware = 0; // the hardware pointer at the last transfer's start
    double seconds = 0;   // the clock at the last transfer's start
    bool ran_on = false;  // the stream ran from the last transfer on

    unsigned char *frame(int64_t position) const
    {
        return input.get() + static_cast<size_t>(floor_mod(position, kept)) * frame_bytes;
    }
    unsigned char *memory(unsigned slot) const { return memories.get() + slot * memory_bytes; }
    bool is_valid(int64_t position) const
    {
        const size_t at = static_cast<size_t>(floor_mod(position, kept));
        return (valid[at / 8] >> (at % 8)) & 1;
    }
    void set_valid(int64_t from, int64_t to, bool value)
    {
        size_t at = static_cast<size_t>(floor_mod(from, kept));
        for (int64_t p = from; p < to; p++) {
            const unsigned char bit = static_cast<unsigned char>(1u << (at % 8));
            valid[at / 8] = static_cast<unsigned char>(value ? valid[at / 8] | bit
                                                             : valid[at / 8] & ~bit);
            if (++at == static_cast<size_t>(kept))
                at = 0;
        }
    }
    gain_change &change(size_t nth) const { return changes[(first_change + nth) % capacity]; }
    unsigned fixed_slot(int64_t position) const
    {
        return static_cast<unsigned>(floor_mod(floor_div(position, spacing), n_fixed));
    }
};

namespace corvalune {

stream_life *new_stream_life(uint64_t ring_frames, size_t frame_bytes, const eq_state *eq)
{
    stream_life *life = new (std::nothrow) stream_life;
    if (life == nullptr)
        return nullptr;
    life->ring = static_cast<int64_t>(std::max<uint64_t>(ring_frames, 1));
    life->frame_bytes = frame_bytes;
    life->memory_bytes = eq_memory_bytes(eq);
    // Close snapshots keep the frames run again after a rewind few: the
    // hardware may be only a few frames behind the rewound pointer. Far
    // enough apart that they take at most half a frame's bytes per frame.
    const int64_t apart = static_cast<int64_t>(
        (2 * life->memory_bytes + std::max<size_t>(frame_bytes, 1) - 1) /
        std::max<size_t>(frame_bytes, 1));
    life->spacing = std::clamp<int64_t>((life->ring + 31) / 32, 1, std::max<int64_t>(128, apart));
    life->kept = life->ring + 2 * life->spacing;
    const size_t kept = static_cast<size_t>(life->kept);
    life->input = zeroed_block(kept * frame_bytes);
    life->valid = zeroed_block(kept / 8 + 1);
    const size_t block_bytes = static_cast<size_t>(kBlockFrames) * frame_bytes;
    life->discard = zeroed_block(block_bytes);
    for (block_ptr &block : life->blocks)
        block = zeroed_block(block_bytes);
    life->n_fixed = static_cast<unsigned>(life->kept / life->spacing + 2);
    const size_t n_snapshots = life->n_fixed + kForwardSnapshots;
    life->snapshots = new_array<snapshot>(n_snapshots);
    life->memories = zeroed_block(n_snapshots * life->memory_bytes);
    const size_t per_change = std::max(
        kFramesPerChange, (4 * sizeof(gain_change) + frame_bytes - 1) / std::max<size_t>(frame_bytes, 1));
    life->capacity = kept / per_change + kExtraChanges;
    life->changes = new_array<gain_change>(life->capacity);
    life->bytes = sizeof(stream_life) + kept * frame_bytes + kept / 8 + 1 + 3 * block_bytes +
                  n_snapshots * (sizeof(snapshot) + life->memory_bytes) +
                  life->capacity * sizeof(gain_change);
    // Short of memory, there is no bookkeeping: the caller refuses the stream.
    bool complete = life->input && life->valid && life->discard && life->snapshots &&
                    life->memories && life->changes;
    for (const block_ptr &block : life->blocks)
        complete = complete && block;
    if (!complete) {
        delete life;
        return nullptr;
    }
    return life;
}

void free_stream_life(stream_life *life) { delete life; }

uint64_t stream_life_ring(const stream_life *life) { return static_cast<uint64_t>(life->ring); }

size_t stream_life_bytes(const stream_life *life) { return life->bytes; }

uint64_t stream_life_block_frames(const stream_life *) { return kBlockFrames; }

unsigned char *stream_life_block(stream_life *life, unsigned which)
{
    return life->blocks[which].get();
}

void stream_life_restart(stream_life *life) { life->placed = false; }

} // namespace corvalune

namespace {

void take_snapshot(stream_life &life, const eq_state *eq, unsigned slot, int64_t position)
{
    life.snapshots[slot].position = position;
    std::copy(life.in_force, life.in_force + kBands, life.snapshots[slot].gains);
    std::memcpy(life.memory(slot), eq->filter_state, life.memory_bytes);
}

void forget_after(stream_life &life, int64_t position)
{
    for (unsigned s = 0; s < life.n_fixed + kForwardSnapshots; s++)
        if (life.snapshots[s].position > position)
            life.snapshots[s].position = -1;
    while (life.n_changes > 0 && life.change(life.n_changes - 1).position >= position)
        life.n_changes--;
}

void set_gains(stream_life &life, eq_state *eq, const int32_t *gains)
{
    std::copy(gains, gains + kBands, life.in_force);
    eq_set_band_gains_int(eq, gains);
}

// The newest snapshot at or before `position` whose frames from there on
// are kept, or none.
int find_snapshot(const stream_life &life, int64_t position)
{
    // Snapshots from before a change that had to go would run again with
    // gains the log no longer holds.
    const int64_t kept_from = std::max(life.furthest - life.kept, life.dropped);
    int best = -1;
    int64_t best_position = -1;
    const int64_t top = floor_div(position, life.spacing);
    const int64_t bottom = std::max<int64_t>(floor_div(kept_from, life.spacing),
                                             top - static_cast<int64_t>(life.n_fixed) + 1);
    for (int64_t k = top; k >= bottom && best < 0; k--) {
        const unsigned slot = life.fixed_slot(k * life.spacing);
        const snapshot &s = life.snapshots[slot];
        if (s.position >= k * life.spacing && s.position < (k + 1) * life.spacing &&
            s.position <= position && s.position >= kept_from) {
            best = static_cast<int>(slot);
            best_position = s.position;
        }
    }
    // A forward's snapshot may stand before the kept frames: all that lies
    // between it and them was skipped.
    for (unsigned f = 0; f < kForwardSnapshots; f++) {
        const unsigned slot = life.n_fixed + f;
        const snapshot &s = life.snapshots[slot];
        if (s.position >= 0 && s.position >= life.dropped && s.position <= position &&
            s.position > best_position) {
            best = static_cast<int>(slot);
            best_position = s.position;
        }
    }
    return best;
}

// The engine over the kept frames in [from, to) that were equalized, the
// gains changed where they changed, output discarded.
void run_again(stream_life &life, eq_state *eq, int64_t from, int64_t to, size_t next_change)
{
    while (from < to) {
        while (next_change < life.n_changes && life.change(next_change).position <= from) {
            set_gains(life, eq, life.change(next_change).gains);
            next_change++;
        }
        int64_t stop = to;
        if (next_change < life.n_changes)
            stop = std::min(stop, life.change(next_change).position);
        stop = std::min(stop, from + kBlockFrames);
        stop = std::min(stop, from + (life.kept - floor_mod(from, life.kept)));
        const bool valid = life.is_valid(from);
        const size_t n = static_cast<size_t>(stop - from);
        size_t run = 1;
        while (run < n && life.is_valid(from + static_cast<int64_t>(run)) == valid)
            run++;
        if (valid)
            eq_process(eq, life.frame(from), life.discard.get(), run);
        from += static_cast<int64_t>(run);
    }
}

// The filter memory and gains brought back to where they stood before the
// frame at `position`.
void rewind_to(stream_life &life, eq_state *eq, int64_t position)
{
    const int slot = find_snapshot(life, position);
    forget_after(life, position);
    life.end = position;
    if (slot < 0)
        return; // nothing kept reaches back so far: the memory goes on
    const snapshot &s = life.snapshots[slot];
    std::memcpy(eq->filter_state, life.memory(static_cast<unsigned>(slot)), life.memory_bytes);
    set_gains(life, eq, s.gains);
    size_t next_change = 0;
    while (next_change < life.n_changes && life.change(next_change).position <= s.position)
        next_change++;
    run_again(life, eq, std::max(s.position, life.furthest - life.kept), position, next_change);
}

// Frames [from, to) were passed over. Those written before and rewound
// are still in the ring as they were written, and they play (or were
// read): the memory follows them, run again with the gains in force and
// output discarded, snapshots taken on the way for a later rewind. Frames
// beyond the furthest written never came through here: the memory goes on
// from the last frame equalized, which a snapshot there keeps for a later
// rewind.
void forward_to(stream_life &life, eq_state *eq, int64_t to)
{
    const int64_t kept_to = std::min(to, life.furthest);
    for (int64_t from = life.end; from < kept_to;) {
        if (floor_mod(from, life.spacing) == 0)
            take_snapshot(life, eq, life.fixed_slot(from), from);
        const int64_t stop = std::min(kept_to, from + life.spacing - floor_mod(from, life.spacing));
        run_again(life, eq, from, stop, life.n_changes);
        from = stop;
    }
    const int64_t from = std::max(life.end, kept_to);
    if (from < to) {
        const unsigned slot = life.n_fixed + life.next_forward;
        life.next_forward = (life.next_forward + 1) % kForwardSnapshots;
        take_snapshot(life, eq, slot, from);
        life.set_valid(std::max(from, to - life.kept), to, false);
    }
    life.end = to;
    life.furthest = std::max(life.furthest, to);
}

// The position of a transfer at ring offset `offset`. A move lands on the
// same offset whether it went back `back` frames or forward ring - `back`
// (or any more whole rings): each reading puts the hardware pointer
// somewhere, and it never moves back. Of the readings left, the clock picks
// the one whose hardware pointer moved as far as the stream ran since the
// last transfer began: from then (or, for a stream that was not to run on
// from it, from its start, which came later) until now, or until it was
// paused. A pause released since counts as running all along: the trigger
// then tells only the resume. A stream neither running nor paused has not
// moved, and the least move wins. Where the kernel's record tells how far
// the hardware moved, that decides.
int64_t read_position(const stream_life &life, const corvalune::stream_pointers &pointers)
{
    const int64_t ring = life.ring;
    const int64_t ahead =
        floor_mod(static_cast<int64_t>(pointers.offset % static_cast<uint64_t>(ring)) - life.end,
                  ring);
    int64_t position = life.end + ahead - (ahead == 0 ? 0 : ring);
    if (ahead == 0 && !(pointers.hardware_known && life.hardware_seen))
        return life.end;
    if (!(pointers.hardware_known && life.hardware_seen))
        return position;
    // The kernel's record says how far the hardware went: the transfer
    // stands that far on, less the lead, if that lands on its offset.
    if (pointers.hardware_moved >= 0) {
        const int64_t recorded = life.hardware + pointers.hardware_moved - pointers.lead;
        if (floor_mod(recorded, ring) == floor_mod(position, ring))
            return recorded;
    }
    if (ahead == 0)
        position -= ring; // a whole ring back is a reading too
    const auto moved = [&](int64_t p) { return p + pointers.lead - life.hardware; };
    const int64_t short_by = std::max(-position, -moved(position));
    if (short_by > 0)
        position += (short_by + ring - 1) / ring * ring;
    if (pointers.running || pointers.paused) {
        const double since = life.ran_on ? life.seconds : std::max(life.seconds, pointers.started);
        const double until = pointers.paused ? pointers.started : pointers.seconds;
        const double clock_frames = std::max(0.0, until - since) * pointers.rate;
        const double rings =
            std::floor((clock_frames - static_cast<double>(moved(position))) /
                           static_cast<double>(ring) +
                       0.5);
        if (rings > 0)
            position += static_cast<int64_t>(rings) * ring;
    }
    return position;
}

// Where the hardware stopped, by the clock: from the last transfer's start
// at the rate, or -1 when the clock cannot tell.
double frames_by_clock(const stream_life &life, const corvalune::stream_stop &stop)
{
    return stop.seconds >= 0 ? std::max(0.0, stop.seconds - life.seconds) * stop.rate : -1;
}

// The memory brought to where the stream stood at `position`: back after a
// rewind within the kept frames, or on over frames kept that the hardware
// reached beyond the last one written again.
void stop_at(stream_life &life, eq_state *eq, int64_t position)
{
    if (position < life.end)
        rewind_to(life, eq, std::max(position, life.furthest - life.ring));
    else if (position > life.end)
        forward_to(life, eq, position);
}

} // namespace

namespace corvalune {

void stream_life_start_at(stream_life *life, double seconds) { life->seconds = seconds; }

void stream_life_stopped(stream_life *life_ptr, eq_state *eq, const stream_stop &stop)
{
    stream_life &life = *life_ptr;
    if (!life.placed || !life.hardware_seen)
        return;
    const double by_clock = frames_by_clock(life, stop);
    int64_t moved = stop.moved;
    if (moved >= 0 && stop.moved_otherwise >= 0 && by_clock >= 0 &&
        std::fabs(static_cast<double>(stop.moved_otherwise) - by_clock) <
            std::fabs(static_cast<double>(moved) - by_clock))
        moved = stop.moved_otherwise;
    if (moved >= 0) {
        const int64_t hardware = life.hardware + moved;
        if (!stop.capture)
            stop_at(life, eq, hardware);
        else if (stop.unread >= 0)
            stop_at(life, eq, std::min(life.end, hardware - stop.unread));
        return;
    }
    if (stop.capture || !life.ran_on || by_clock < 0)
        return;
    const int64_t stopped = life.hardware + static_cast<int64_t>(std::llround(by_clock));
    // The clock is no finer than the hardware's pointer: a stream that ran
    // dry at its last frame, or was stopped close to it, keeps its memory.
    const int64_t tolerance =
        std::max(life.ring / 4, static_cast<int64_t>(std::llround(kStopTolerance * stop.rate)));
    if (stopped + tolerance >= life.end)
        return;
    rewind_to(life, eq, std::max(stopped, life.furthest - life.ring));
}

stream_placement stream_life_place(stream_life *life_ptr, eq_state *eq,
                                   const stream_pointers &pointers)
{
    stream_life &life = *life_ptr;
    stream_placement placement{stream_move::continued, 0};
    if (!life.placed) {
        life.placed = true;
        life.started = false;
        life.end = life.furthest = static_cast<int64_t>(pointers.offset);
        for (unsigned s = 0; s < life.n_fixed + kForwardSnapshots; s++)
            life.snapshots[s].position = -1;
        life.n_changes = 0;
        life.dropped = -1;
        std::memset(life.valid.get(), 0, static_cast<size_t>(life.kept) / 8 + 1);
        placement.move = stream_move::first;
    } else {
        const int64_t position = read_position(life, pointers);
        if (position < life.end) {
            rewind_to(life, eq, position);
            placement.move = stream_move::rewind;
        } else if (position > life.end) {
            forward_to(life, eq, position);
            placement.move = stream_move::forward;
        }
    }
    life.hardware_seen = pointers.hardware_known;
    life.hardware = life.end + pointers.lead;
    life.seconds = pointers.seconds;
    life.ran_on = pointers.running_after;
    placement.position = life.end;
    return placement;
}

void stream_life_run(stream_life *life_ptr, eq_state *eq, const int32_t *gains,
                     const void *source, void *out, uint64_t frames)
{
    stream_life &life = *life_ptr;
    assert(frames <= static_cast<uint64_t>(life.ring));
    const int64_t n_frames = static_cast<int64_t>(frames);
    if (!std::equal(gains, gains + kBands, life.in_force) || !life.started) {
        if (life.n_changes == life.capacity) {
            life.dropped = life.change(0).position;
            life.first_change = (life.first_change + 1) % life.capacity;
            life.n_changes--;
        }
        gain_change &change = life.change(life.n_changes++);
        change.position = life.end;
        std::copy(gains, gains + kBands, change.gains);
    }
    set_gains(life, eq, gains);

    // The source is kept before anything is written: `out` may be the same
    // memory.
    const unsigned char *from = static_cast<const unsigned char *>(source);
    for (int64_t done = 0; done < n_frames;) {
        const int64_t at = floor_mod(life.end + done, life.kept);
        const int64_t n = std::min(n_frames - done, life.kept - at);
        std::memcpy(life.frame(life.end + done), from + done * life.frame_bytes,
                    static_cast<size_t>(n) * life.frame_bytes);
        done += n;
    }

    life.set_valid(life.end, life.end + n_frames, true);

    if (!life.started && frames > 0) {
        life.started = true;
        take_snapshot(life, eq, life.fixed_slot(life.end), life.end);
    }
    unsigned char *to = static_cast<unsigned char *>(out);
    for (int64_t done = 0; done < n_frames;) {
        const int64_t position = life.end + done;
        if (floor_mod(position, life.spacing) == 0)
            take_snapshot(life, eq, life.fixed_slot(position), position);
        const int64_t n = std::min({n_frames - done, life.spacing - floor_mod(position, life.spacing),
                                    life.kept - floor_mod(position, life.kept)});
        eq_process(eq, life.frame(position), to + done * life.frame_bytes,
                   static_cast<snd_pcm_uframes_t>(n));
        done += n;
    }
    life.end += n_frames;
    life.furthest = std::max(life.furthest, life.end);
}

} // namespace corvalune
