// The target of a fit as read from a file: gains in dB at increasing
// frequencies, from a table of rows or a GraphicEQ line; and the range the
// fit matches.
#ifndef CORVALUNE_TOOLS_FIT_TARGET_H
#define CORVALUNE_TOOLS_FIT_TARGET_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::tool {

// A target as read: gains in dB at strictly increasing frequencies in Hz.
struct target_curve {
    std::string source; // the file name, for messages
    std::vector<double> freq;
    std::vector<double> db;
};

// Rows of "frequency gain", separated by a comma, a semicolon, tabs or
// blanks, with or without a header line (lines starting with '#' or '*'
// are comments), or one line "GraphicEQ: 20 -1.2; 21 -1.1; ...". Fields
// separated by semicolons may carry a decimal comma. Columns after the
// second are ignored. Throws tool_error for a file without usable rows, a
// row that is not a frequency and a gain, or frequencies that do not
// increase.
target_curve parse_target(std::string_view text, const std::string &source);
// The same from a file; throws tool_error when it cannot be read.
target_curve read_target(const std::string &path);

// The target at f, interpolated linearly over log frequency (the ends held).
double target_at(const target_curve &target, double f);

struct fit_range {
    double lo; // Hz
    double hi;
};

// "20-20000" or "100-10k"; throws usage_error.
fit_range parse_fit_range(std::string_view text);

namespace fit_detail {

// A number in the fit's messages: "%g".
std::string number_text(double v);

} // namespace fit_detail

} // namespace corvalune::tool

#endif
