/* The equalizer's band count. The engine takes any count of two or more
 * bands; its fast routines fix their layouts at compile time for this one,
 * and the band table of its users (labels, control names) must hold as many.
 * Usable from C and C++. */
#ifndef CORVALUNE_EQ_BANDS_H
#define CORVALUNE_EQ_BANDS_H

#define EQ_N_BANDS 10

#endif
