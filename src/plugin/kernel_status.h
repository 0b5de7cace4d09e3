// The kernel's status page of the PCM device at the end of the slave chain,
// read-only. The kernel writes there, at every update of the hardware
// pointer, the pointer and the frames the hardware has passed since the
// prepare (as the audio timestamp of the sample count); neither a stop nor
// the prepare after it clears that count. So at a prepare it still tells
// where the hardware of the run before stopped, which libasound's pointers,
// set back to zero by then, no longer do.
//
// No header of libasound here: the kernel's own header names the same
// types differently.
#ifndef CORVALUNE_KERNEL_STATUS_H
#define CORVALUNE_KERNEL_STATUS_H

#include <cstddef>
#include <cstdint>

// What the plugin keeps of the page over one stream: the reading at each
// transfer next to its own pointers, and the count left by the run before.
struct kernel_track {
    const void *page = nullptr; // mapped, or null: the page is not read
    size_t page_bytes = 0;
    // The count as the last prepare left it: the run before's.
    uint64_t prepared = 0;
    // The last transfer's reading, kept when the page held still around
    // the plugin's own reading of the pointers and agreed with it.
    bool anchored = false;
    uint64_t anchor = 0; // frames passed since the prepare, at that transfer
    // The pointer has moved since the prepare, so the count is this run's.
    bool moved = false;
    // The page disagreed with the plugin's pointers at some transfer: a
    // plugin between them counts other frames. Not used again until new
    // hardware parameters.
    bool foreign = false;
};

namespace corvalune {

// One reading of the page: the hardware pointer (modulo libasound's
// boundary) and the frames passed since the prepare at its last update.
struct kernel_reading {
    uint64_t hw_ptr = 0;
    uint64_t frames = 0;
};

kernel_track *new_kernel_track();
void free_kernel_track(kernel_track *track);

// Maps the status page of the kernel PCM open on `fd`, when it is the
// device (card, device, subdevice) and direction given; leaves the track
// without a page otherwise, and where the page lacks the plain layout
// (builds of other than 64 bits). A track with a page keeps it.
void kernel_track_open(kernel_track &track, int fd, int card, int device, int subdevice,
                       bool capture, unsigned rate);

// Around the plugin's reading of its pointers at a transfer: `before` is
// read first; `hardware_offset` is the plugin's hardware pointer modulo
// its ring of `ring` frames, at `rate` frames per second. The transfer's
// reading returns how far the hardware moved since the last transfer's,
// or -1 when the page cannot tell.
kernel_reading kernel_track_before(const kernel_track &track, unsigned rate);
int64_t kernel_track_transfer(kernel_track &track, const kernel_reading &before,
                              uint64_t hardware_offset, uint64_t ring, unsigned rate);

// At every prepare: how far the hardware moved from where it stood at the
// last transfer until it stopped, or -1 when the page cannot tell. When the
// count equals the one the run before left and nothing showed it moved
// since, it may still be that run's: then `otherwise` is the move had the
// hardware not been updated since (else -1). Starts the next run.
int64_t kernel_track_stopped(kernel_track &track, unsigned rate, int64_t *otherwise);

} // namespace corvalune

#endif
