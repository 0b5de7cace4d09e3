// What corvalune-eq shows of a fit: the report it prints and the picture
// --plot draws.
#ifndef CORVALUNE_TOOLS_FIT_REPORT_H
#define CORVALUNE_TOOLS_FIT_REPORT_H

#include <string>

#include "fit/fit.h"
#include "plot/plot.h"

namespace corvalune::tool {

// What corvalune-eq prints: the gains as a --gains list and as a table, the
// errors, and the preamp the fitted response needs.
std::string fit_report(const fit_result &fit);

// Target, fitted response and error over the fit range.
plot_request fit_plot(const fit_result &fit, const std::string &png_path);

} // namespace corvalune::tool

#endif
