#include "kernel_status.h"

#include <sound/asound.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace {

template <typename T> T load(const T &field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }

// The audio timestamp is the sample count turned into nanoseconds, rounded
// down: rounding up turns it back into the count exactly, as long as a frame
// lasts longer than a nanosecond.
uint64_t frames_of(int64_t seconds, int64_t nanoseconds, unsigned rate)
{
    if (seconds < 0 || nanoseconds < 0)
        return 0;
    return static_cast<uint64_t>(seconds) * rate +
           (static_cast<uint64_t>(nanoseconds) * rate + 999999999u) / 1000000000u;
}

corvalune::kernel_reading read_page(const kernel_track &track, unsigned rate)
{
    const auto *page = static_cast<const snd_pcm_mmap_status *>(track.page);
    corvalune::kernel_reading reading;
    reading.hw_ptr = load(page->hw_ptr);
    reading.frames =
        frames_of(load(page->audio_tstamp.tv_sec), load(page->audio_tstamp.tv_nsec), rate);
    return reading;
}

} // namespace

namespace corvalune {

kernel_track *new_kernel_track() { return new (std::nothrow) kernel_track; }

void free_kernel_track(kernel_track *track)
{
    if (track == nullptr)
        return;
    if (track->page != nullptr)
        munmap(const_cast<void *>(track->page), track->page_bytes);
    delete track;
}

void kernel_track_open(kernel_track &track, int fd, int card, int device, int subdevice,
                       bool capture, unsigned rate)
{
#if __SIZEOF_LONG__ == 8
    if (track.page != nullptr)
        return;
    snd_pcm_info info{};
    if (fd < 0 || ioctl(fd, SNDRV_PCM_IOCTL_INFO, &info) < 0)
        return;
    const int stream = capture ? SNDRV_PCM_STREAM_CAPTURE : SNDRV_PCM_STREAM_PLAYBACK;
    if (info.card != card || static_cast<int>(info.device) != device ||
        static_cast<int>(info.subdevice) != subdevice || info.stream != stream)
        return;
    const long page_bytes = sysconf(_SC_PAGESIZE);
    if (page_bytes <= 0)
        return;
    const size_t bytes = (sizeof(snd_pcm_mmap_status) + static_cast<size_t>(page_bytes) - 1) /
                         static_cast<size_t>(page_bytes) * static_cast<size_t>(page_bytes);
    void *page = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, SNDRV_PCM_MMAP_OFFSET_STATUS);
    if (page == MAP_FAILED)
        return;
    track.page = page;
    track.page_bytes = bytes;
    track.prepared = read_page(track, rate).frames;
#else
    (void)track, (void)fd, (void)card, (void)device, (void)subdevice, (void)capture, (void)rate;
#endif
}

kernel_reading kernel_track_before(const kernel_track &track, unsigned rate)
{
    return track.page ? read_page(track, rate) : kernel_reading{};
}

int64_t kernel_track_transfer(kernel_track &track, const kernel_reading &before,
                              uint64_t hardware_offset, uint64_t ring, unsigned rate)
{
    const bool was_anchored = track.anchored;
    const uint64_t was = track.anchor;
    track.anchored = false;
    if (!track.page || track.foreign || ring == 0)
        return -1;
    const kernel_reading after = read_page(track, rate);
    // An update in between: this transfer tells nothing.
    if (after.hw_ptr != before.hw_ptr || after.frames != before.frames)
        return -1;
    // The boundary is a whole number of rings, so the pointer modulo the
    // ring is the plugin's own, unless something between counts otherwise.
    if (after.hw_ptr % ring != hardware_offset % ring) {
        track.foreign = true;
        return -1;
    }
    if (after.hw_ptr == 0) {
        // Not updated since the prepare, or updated at its start: nothing
        // has passed either way.
        track.anchor = 0;
    } else {
        // A count that is not the pointer's (timestamps off, or another
        // kind of audio timestamp) tells nothing.
        if (after.frames % ring != after.hw_ptr % ring)
            return -1;
        track.anchor = after.frames;
        track.moved = true;
    }
    track.anchored = true;
    return was_anchored && track.anchor >= was ? static_cast<int64_t>(track.anchor - was) : -1;
}

int64_t kernel_track_stopped(kernel_track &track, unsigned rate, int64_t *otherwise)
{
    *otherwise = -1;
    int64_t moved = -1;
    if (track.page && track.anchored && !track.foreign) {
        const uint64_t frames = read_page(track, rate).frames;
        if (frames >= track.anchor) {
            moved = static_cast<int64_t>(frames - track.anchor);
            // Unchanged since the run before, and nothing seen to move:
            // perhaps this run never updated it, and then the hardware had
            // passed nothing the page knows of.
            if (frames == track.prepared && !track.moved)
                *otherwise = 0;
        }
        track.prepared = frames;
    } else if (track.page) {
        track.prepared = read_page(track, rate).frames;
    }
    track.anchored = false;
    track.moved = false;
    return moved;
}

} // namespace corvalune
