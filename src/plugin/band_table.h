/* The band table: how many bands the plugin labels (as many as the
 * equalizer has: EQ_N_BANDS, which the engine owns), their labels, how a band
 * control's name carries its band, the range of a band control, the sample
 * rates the plugin accepts and the plugin's long name.  Everything that names or counts bands (the plugin, the
 * tools, the tests, the fuzz targets, the demo through corvalune-eq) takes it
 * from here.  Usable from C and C++. */
#ifndef CORVALUNE_BAND_TABLE_H
#define CORVALUNE_BAND_TABLE_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "eq_bands.h"

#define PLUGIN_CONTROL_N_BANDS 10

/* The band labels in band order, lowest band first.  They end the band
 * control names and give the centre frequencies: the leading number in Hz,
 * times 1000 when the label holds a "k". */
static const char *const band_labels[PLUGIN_CONTROL_N_BANDS] __attribute__((unused)) = {
    "31.5 Hz", "63 Hz", "125 Hz", "250 Hz", "500 Hz",
    "1 kHz",   "2 kHz", "4 kHz",  "8 kHz",  "16 kHz",
};

#define PLUGIN_CONTROL_LONG_NAME "Tarnel Corvalune"

/* The switch that turns the equalizer on. */
#define PLUGIN_CONTROL_ENABLED_NAME "Corvalune Enabled"

/* A band control's name: the prefix (positions 0 to 13), one free character,
 * the band number as one decimal digit at position 15, six free characters,
 * and from position 22 to the end exactly that band's label.  One digit holds
 * at most ten bands. */
#define PLUGIN_CONTROL_BAND_PREFIX "Corvalune Band"
#define PLUGIN_CONTROL_BAND_PREFIX_LENGTH (sizeof(PLUGIN_CONTROL_BAND_PREFIX) - 1)
#define PLUGIN_CONTROL_BAND_DIGIT_POSITION 15
#define PLUGIN_CONTROL_BAND_LABEL_POSITION 22
/* The way the plugin's own configurations spell a band control: a space at
 * position 14 and " freq " in the six free characters. */
#define PLUGIN_CONTROL_BAND_NAME_FORMAT PLUGIN_CONTROL_BAND_PREFIX " %u freq %s"

/* A band control's range in whole decibels, and its step. */
#define PLUGIN_CONTROL_GAIN_MIN (-24)
#define PLUGIN_CONTROL_GAIN_MAX 12
#define PLUGIN_CONTROL_GAIN_STEP 1

/* The sample rates the plugin accepts, in Hz, in the order its messages list
 * them. */
#define PLUGIN_N_RATES 5
static const unsigned plugin_rates[PLUGIN_N_RATES] __attribute__((unused)) = {
    48000, 44100, 32000, 16000, 8000,
};

/* What plugin_control_band_of_name gives for a name that names no band. */
#define PLUGIN_CONTROL_NO_BAND (-1)

#ifdef __cplusplus
static_assert(PLUGIN_CONTROL_N_BANDS <= 10, "the band number is one digit");
static_assert(PLUGIN_CONTROL_N_BANDS == EQ_N_BANDS, "one band label per band of the equalizer");
#else
_Static_assert(PLUGIN_CONTROL_N_BANDS <= 10, "the band number is one digit");
_Static_assert(PLUGIN_CONTROL_N_BANDS == EQ_N_BANDS, "one band label per band of the equalizer");
#endif

/* Whether name begins with the band prefix. */
static inline int plugin_control_has_band_prefix(const char *name)
{
    return strncmp(name, PLUGIN_CONTROL_BAND_PREFIX, PLUGIN_CONTROL_BAND_PREFIX_LENGTH) == 0;
}

/* The band number at position 15 of name, or PLUGIN_CONTROL_NO_BAND when
 * the name is shorter or holds no decimal digit of a band there. */
static inline int plugin_control_band_digit(const char *name)
{
    if (strlen(name) <= PLUGIN_CONTROL_BAND_DIGIT_POSITION)
        return PLUGIN_CONTROL_NO_BAND;
    const char digit = name[PLUGIN_CONTROL_BAND_DIGIT_POSITION];
    if (digit < '0' || digit > '9' || digit - '0' >= PLUGIN_CONTROL_N_BANDS)
        return PLUGIN_CONTROL_NO_BAND;
    return digit - '0';
}

/* The band a band control's name stands for (the digit at position 15 and
 * that band's label from position 22 to the end), or PLUGIN_CONTROL_NO_BAND.
 * Positions 0 to 14 and 16 to 21 are not looked at: the prefix is the
 * caller's to check, with plugin_control_has_band_prefix. */
static inline int plugin_control_band_of_name(const char *name)
{
    const int band = plugin_control_band_digit(name);
    if (band == PLUGIN_CONTROL_NO_BAND)
        return PLUGIN_CONTROL_NO_BAND;
    /* Past the digit, the name is at least 16 characters long. */
    const size_t length = strlen(name);
    if (length <= PLUGIN_CONTROL_BAND_LABEL_POSITION ||
        strcmp(name + PLUGIN_CONTROL_BAND_LABEL_POSITION, band_labels[band]) != 0)
        return PLUGIN_CONTROL_NO_BAND;
    return band;
}

/* Writes the name the plugin's configurations give band's control into
 * text (size bytes, truncated like snprintf); returns what snprintf does. */
static inline int plugin_control_band_name(char *text, size_t size, unsigned band)
{
    return snprintf(text, size, PLUGIN_CONTROL_BAND_NAME_FORMAT, band, band_labels[band]);
}

#endif
