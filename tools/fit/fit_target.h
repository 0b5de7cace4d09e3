// The target of a fit as read from a file: gains in dB at increasing
// frequencies, from a table of rows, a GraphicEQ line or Equalizer APO's
// parametric filters; and the range the fit matches.
#ifndef CORVALUNE_TOOLS_FIT_TARGET_H
#define CORVALUNE_TOOLS_FIT_TARGET_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::tool {

// What a target's file said besides its curve, for the report.
struct target_notes {
    std::optional<double> preamp; // dB: its Preamp: lines, added up; not part of the curve
    std::string column;           // a table's column taken, when it was chosen by name
    bool column_by_name = false;  // taken for its known name, without --fit-column
    std::size_t filters = 0;      // Equalizer APO filters drawn
    std::size_t filters_off = 0;  // OFF filters passed over
    uint32_t filters_rate = 0;    // the rate they were drawn at
};

// A target as read: gains in dB at strictly increasing frequencies in Hz.
struct target_curve {
    std::string source; // the file name, for messages
    std::vector<double> freq;
    std::vector<double> db;
    target_notes notes{};
};

// The most a target's text may hold, and the longest line: a published
// curve at every hertz takes a few hundred kilobytes.
constexpr std::size_t kTargetSizeLimit = std::size_t{16} << 20;
constexpr std::size_t kTargetLineLimit = std::size_t{1} << 20;

struct target_options {
    uint32_t rate = 48000;             // where Equalizer APO filters are drawn
    std::optional<std::string> column; // --fit-column: a table's column by its header
};

// One of:
// - rows of "frequency gain", separated by a comma, a semicolon, tabs or
//   blanks, with or without a header line (lines starting with '#' or '*'
//   are comments). Fields not separated by commas may carry a decimal comma.
//   The gain is the second column; a header that names more than two
//   columns needs options.column, unless one is "equalization" (the
//   correction in published measurements), which is then taken.
// - one line "GraphicEQ: 20 -1.2; 21 -1.1; ..." among other lines (a
//   second is refused).
// - Equalizer APO's "Filter N: ON PK Fc 1000 Hz Gain -3 dB Q 1.41" lines
//   (PK, LS, HS, LSC, HSC, LP, HP; OFF filters are passed over), drawn at
//   options.rate with the RBJ Audio EQ Cookbook's sections (their
//   response held within 200 dB either way).
// "Preamp: -4.9 dB" lines are read into the notes. A text that begins with
// a UTF-16 byte order mark is read as UTF-16. Throws tool_error for a file
// without usable rows, a row that is not a frequency and a gain,
// frequencies that do not increase, a filter it cannot draw (naming the
// line), a table whose column is not clear, a number that may be misread
// (digits grouped by thousands, commas that may be decimal commas or
// separators), a gain beyond 200 dB either way, and a text or a line
// beyond kTargetSizeLimit or kTargetLineLimit; usage_error for a column
// option that does not fit the file.
target_curve parse_target(std::string_view text, const std::string &source,
                          const target_options &options = {});
// The same from a file; throws tool_error when it cannot be read.
target_curve read_target(const std::string &path, const target_options &options = {});

// The target at f, interpolated linearly over log frequency (the ends held).
double target_at(const target_curve &target, double f);

struct fit_range {
    double lo; // Hz
    double hi;
};

// "20-20000" or "100-10k"; throws usage_error.
fit_range parse_fit_range(std::string_view text);

} // namespace corvalune::tool

#endif
