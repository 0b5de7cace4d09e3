// Response pictures: curves over a logarithmic frequency axis, drawn by
// gnuplot into a PNG file.
#ifndef CORVALUNE_TOOLS_PLOT_H
#define CORVALUNE_TOOLS_PLOT_H

#include <string>
#include <vector>

namespace corvalune::tool {

struct plot_curve {
    std::string title;
    std::vector<double> freq; // Hz
    std::vector<double> db;
    std::string colour; // gnuplot colour name or "#rrggbb"
    bool dashed = false;
    double width = 2;
};

struct plot_marker {
    double freq; // Hz
    double db;
    std::string label;
};

struct plot_request {
    std::string title;
    std::string png_path;
    std::vector<plot_curve> curves;
    // The band centres: a point on the designed curve and a label each.
    std::vector<plot_marker> markers;
    std::string markers_title = "band centres";
    double freq_lo = 20;
    double freq_hi = 20000;
};

// Runs gnuplot on the script; throws tool_error when gnuplot is missing or
// fails, or the picture was not written.
void write_plot(const plot_request &request);

} // namespace corvalune::tool

#endif
