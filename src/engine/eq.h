/* Ten-band graphic equalizer engine: band layout, filter design, gains and
 * the per-format sample kernels.  Usable from C and C++. */
#ifndef CORVALUNE_EQ_H
#define CORVALUNE_EQ_H

#include <stddef.h>
#include <stdint.h>

#include <alsa/asoundlib.h>

#include "eq_bands.h"
#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EQ_BAND_PEAKING 0
#define EQ_BAND_LOW_SHELF 1
#define EQ_BAND_HIGH_SHELF 2

typedef struct eq_band {
    double freq;         /* Hz: centre of a peak, middle of a shelf's transition */
    double applied_gain; /* dB the coefficients were computed for */
    double width;        /* Hz: span that sets the peak width or the shelf slope */
    int32_t type;        /* EQ_BAND_PEAKING, EQ_BAND_LOW_SHELF, EQ_BAND_HIGH_SHELF */
    double gain;         /* dB requested through the gain setters */
    double a1;           /* feedback terms, added: y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2 */
    double a2;
    double b0;
    double b1;
    double b2;
} eq_band;

struct eq_state;
typedef void (*eq_kernel)(struct eq_state *eq, const void *src, void *dst,
                          snd_pcm_uframes_t frames);

typedef struct eq_state {
    uint32_t rate;
    uint32_t channels;
    uint32_t n_bands;
    eq_band **bands;
    /* Bytes of memory (x1, x2, y1, y2) per channel and band: four floats for
     * S16_LE and FLOAT_LE, four doubles for S32_LE. */
    uint32_t filter_state_size;
    /* channels x n_bands blocks; block of channel j, band b is j * n_bands + b.
     * After the blocks, a uint64_t: the input frames in a row, up to the
     * last one processed, whose samples were all digital zero (counted up
     * to silence_frames). */
    void *filter_state;
    unsigned char dirty;
    eq_kernel kernel;
    /* After this many all-zero input frames in a row the memory can no
     * longer reach an output sample: it is cleared, and the output stays
     * exact zero until the input is not (see eq_process). */
    uint64_t silence_frames;
    /* Bytes of one input or output sample. */
    uint32_t sample_bytes;
} eq_state;

/* The bytes at filter_state that make up the stream's memory, to be saved
 * and restored as one: every channel's and band's block, then the count of
 * all-zero input frames. */
CORVALUNE_EXPORT size_t eq_memory_bytes(const eq_state *eq);
/* The count of all-zero input frames at the end of the memory. */
CORVALUNE_EXPORT uint64_t eq_silent_run(const eq_state *eq);

CORVALUNE_EXPORT eq_state *eq_new_eq_state(snd_pcm_format_t format, uint32_t channels,
                                           uint32_t rate, const double *freqs,
                                           uint32_t n_bands);
CORVALUNE_EXPORT void eq_free_eq_state(eq_state *eq);

CORVALUNE_EXPORT void eq_set_band_gain(eq_state *eq, uint32_t band, double gain);
CORVALUNE_EXPORT void eq_set_band_gain_int(eq_state *eq, uint32_t band, int32_t gain);
CORVALUNE_EXPORT void eq_set_band_gains(eq_state *eq, const double *gains);
CORVALUNE_EXPORT void eq_set_band_gains_int(eq_state *eq, const int32_t *gains);

CORVALUNE_EXPORT void eq_process(eq_state *eq, const void *src, void *dst,
                                 snd_pcm_uframes_t frames);

/* Internal to the engine; declared here for its tests. */
void eq_update_coefficients(eq_state *eq, int force);
void eq_process_s16(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames);
void eq_process_s32(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames);
void eq_process_float(eq_state *eq, const void *src, void *dst, snd_pcm_uframes_t frames);

#ifdef __cplusplus
}
#endif

#endif
