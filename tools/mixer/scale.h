// Decibels to screen positions for corvalune-mixer, apart from drawing: the
// sliders' rows and the designed response as rows of text, both on one
// scale from the band controls' top (+12 dB) to their bottom (-24 dB).
#ifndef CORVALUNE_TOOLS_MIXER_SCALE_H
#define CORVALUNE_TOOLS_MIXER_SCALE_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/bands.h"

namespace corvalune::tool {

// The rate the mixer's response is designed at: the ready PCM's for music.
constexpr uint32_t kMixerRate = 48000;

// The row of a slider `rows` high (row 0 at +12 dB, the last at -24 dB)
// that db falls on, clamped to the slider.
int slider_row(double db, int rows);

// The frequency the curve shows in `column` of a curve `width` columns wide
// that lies under the ten bands, each width / 10 columns, its centre under
// the middle of its band's column.
double column_frequency(int column, int width);

// What reaches the output, in dB at 48 kHz: the designed response of gains
// with the preamp in front, or the preamp alone when the equalizer is off.
struct output_response {
    band_gains gains{};
    double preamp_db = 0;
    bool enabled = true;
    bool operator==(const output_response &) const = default;
};

// The response as `rows` rows of `width` characters (row 0 at +12 dB, the
// last at -24 dB, 36 / (rows - 1) dB apart), one mark a column: "'" in the
// upper third of a row, "-" at its middle, "_" in its lower third. Levels
// beyond the scale sit on its edge rows.
std::vector<std::string> curve_rows(const output_response &response, int width, int rows);

// The highest point of the output and the headroom it leaves below full
// scale (negative when it would clip).
struct headroom {
    double peak_db = 0;   // with the preamp
    double peak_freq = -1; // Hz; -1 when the equalizer is off (the output is flat)
    double left_db = 0;
};
headroom headroom_of(const output_response &response);

} // namespace corvalune::tool

#endif
