// The stream's bookkeeping for rewinds and forwards: where each transfer
// stands in the stream, the source frames and filter memory that let the
// engine run again from any point a rewind can reach, and the gains each
// kept frame was equalized with. Fed offsets, counts, gains and clock
// readings only: it makes no call into libasound, so host tests drive it with tables of
// transfers, rewinds and forwards.
//
// Positions count frames of the slave's ring from the first transfer after
// a prepare; a transfer's ring offset is its position modulo the ring.
#ifndef CORVALUNE_STREAM_LIFE_H
#define CORVALUNE_STREAM_LIFE_H

#include <cstddef>
#include <cstdint>

#include "eq.h"

// The C front end holds it by this name.
struct stream_life;

namespace corvalune {

// What the front end learned of the pointers at a transfer's start.
struct stream_pointers {
    uint64_t offset = 0;         // ring offset of the transfer's first frame
    bool hardware_known = false; // false when there is no PCM to ask
    // The hardware pointer minus the position of the transfer's first
    // frame: minus the frames queued for playback, plus the frames
    // captured and not yet read.
    int64_t lead = 0;
    // Whether the stream runs or is paused, the monotonic clock in seconds
    // and the rate: while the stream runs the hardware pointer moves about
    // as far as the clock says.
    bool running = false;
    bool paused = false;
    double seconds = 0;
    double rate = 0;
    // The clock when the stream last started, resumed or paused, negative
    // when not known: for a paused stream, when the hardware stopped.
    double started = -1;
    // Whether the stream runs once this transfer is in: it runs, or the
    // frames queued then reach the start threshold.
    bool running_after = false;
    // How far the hardware moved since the last transfer's reading, as the
    // kernel's record of its pointer tells, whole rings included; negative
    // when not known. Where known, it places the transfer, not the clock.
    int64_t hardware_moved = -1;
};

// How a transfer was placed, for the tests.
enum class stream_move { first, continued, rewind, forward };

struct stream_placement {
    stream_move move;
    int64_t position; // of the transfer's first frame
};

// Storage for a ring of ring_frames frames of frame_bytes each and this
// engine's memory; all of it is made here, none in the transfer. NULL when
// memory is short.
stream_life *new_stream_life(uint64_t ring_frames, size_t frame_bytes, const eq_state *eq);
void free_stream_life(stream_life *life);

uint64_t stream_life_ring(const stream_life *life);

// The bytes it holds: about the ring's own bytes, plus a small part.
size_t stream_life_bytes(const stream_life *life);

// Two blocks of stream_life_block_frames frames for the caller: frames
// gathered from separate channel areas (0), and engine output that nobody
// hears (1). A longer transfer goes through them in pieces.
unsigned char *stream_life_block(stream_life *life, unsigned which);
uint64_t stream_life_block_frames(const stream_life *life);

// Positions start afresh at the next transfer (after a prepare or reset);
// gains and filter memory carry over.
void stream_life_restart(stream_life *life);

// What the front end learned of a stop (an xrun, a drop) at the prepare
// after it.
struct stream_stop {
    bool capture = false;
    // The kernel's record: the hardware moved this many frames from where
    // it stood at the last transfer's start, then stopped; negative when
    // not known. When the record may be the run before's, `moved_otherwise`
    // is the move had this run never updated it, and the clock picks.
    int64_t moved = -1;
    int64_t moved_otherwise = -1;
    // A capture stopped by an overrun: the frames captured and not read
    // then; negative when not known (a drop tells nothing of it).
    int64_t unread = -1;
    // When it stopped, on the monotonic clock (negative when not known),
    // and the rate: without the record, the clock tells where it stopped.
    double seconds = -1;
    double rate = 0;
};

// The stream stopped and is prepared again. A playback played up to where
// its hardware stopped and no further: the memory goes back there, or on
// over frames rewound that the hardware reached all the same. A capture
// was read up to where its client stood: the memory goes back there. By
// the clock alone, a stop near the last frame written (within a quarter of
// the ring) keeps the memory. Call before stream_life_restart.
void stream_life_stopped(stream_life *life, eq_state *eq, const stream_stop &stop);

// Places a transfer that starts at pointers.offset. After a rewind the
// engine's memory and gains are brought back to where they stood at the
// new position, from the frames kept; after a forward they go on from the
// last frame equalized.
stream_placement stream_life_place(stream_life *life, eq_state *eq,
                                   const stream_pointers &pointers);

// A transfer that reached the start threshold ended at `seconds` on the
// monotonic clock: the hardware starts from there.
void stream_life_start_at(stream_life *life, double seconds);

// Keeps `frames` interleaved source frames from the placed position on,
// then runs the engine over them with `gains` into `out` (which may be the
// source). Call after stream_life_place, with frames no more than a ring;
// the pieces of one transfer follow each other, each placed where the last
// one ended.
void stream_life_run(stream_life *life, eq_state *eq, const int32_t *gains,
                     const void *source, void *out, uint64_t frames);

} // namespace corvalune

#endif
