/*
 * Ties band numbers to the plugin's centres, labels and control names, and converts gain lists
 * between text and numbers. Centres and control names come from plugin calls, labels from a table
 * indexed by band. parse_gains returns a full array or throws, and its error messages reuse the
 * labels and the number format that format_gains writes.
 */
#include "core/bands.h"

#include "plugin_control.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvalune::tool {

namespace {

// Plain %g keeps six significant digits, so 1234567 would turn into 1.23457e+06; whole numbers
// below 1e9 are therefore printed with %.0f. Fractions, infinities and NaN go to g_text.
std::string format_number(double v)
{
    if (v != std::floor(v) || std::fabs(v) >= 1e9)
        return g_text(v);
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
}

} // namespace

const std::array<double, kBands> &band_centres()
{
    // The plugin's own centres, the ones it hands the engine at every stream.
    static const std::array<double, kBands> centres = [] {
        // Filled once, on the first call; later calls return a reference to the same array.
        std::array<double, kBands> c{};
        plugin_control_get_center_frequencies(c.data());
        return c;
    }();
    return centres;
}

std::string band_centres_text()
{
    std::string text;
    for (std::size_t b = 0; b < kBands; b++) {
        if (b > 0)
            text += ", ";
        text += std::to_string(b);
        text += ' ';
        text += hz_text(band_centres()[b]);
        if (b == 0)
            text += " Hz";
    }
    return text;
}

std::string_view band_label(std::size_t band)
{
    // The bounds check that band_control_name relies on as well.
    if (band >= kBands)
        throw std::out_of_range("no band " + std::to_string(band));
    return band_labels[band];
}

std::string band_control_name(std::size_t band)
{
    band_label(band); // throws for a band the table does not have
    char name[64];
    plugin_control_band_name(name, sizeof name, static_cast<unsigned>(band));
    return name;
}

band_gains parse_gains(std::string_view list, bool unlimited)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        // Empty fields are kept: "6,,0" gives three fields, the middle one empty, and an empty
        // list gives one. A stray comma thus shows up as a wrong count or as a field that is not a
        // number.
        fields.emplace_back(list.substr(start, comma == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    if (fields.size() != kBands)
        throw usage_error("--gains: expected " + std::to_string(kBands) +
                          " comma-separated values (one per band), got " +
                          std::to_string(fields.size()));

    band_gains gains{};
    for (std::size_t b = 0; b < kBands; b++) {
        const std::string &field = fields[b];
        const std::string where = " for band " + std::to_string(b) + " (" +
                                  std::string(band_label(b)) + ")";
        char *end = nullptr;
        // strtod reports overflow only through errno and never clears it, so an old ERANGE would
        // condemn a good value.
        errno = 0;
        const double value = std::strtod(field.c_str(), &end);
        // strtod skips leading blanks; allow trailing ones as well.
        while (end && (*end == ' ' || *end == '\t'))
            end++;
        // An end still at the start means no digits were read. strtod also accepts "inf" and
        // "nan", which isfinite turns away even when unlimited.
        if (field.empty() || end == field.c_str() || *end != '\0' || errno == ERANGE ||
            !std::isfinite(value))
            throw usage_error("--gains: '" + field + "'" + where + " is not a number");
        if (!unlimited && (value < kGainMin || value > kGainMax))
            throw usage_error("--gains: " + field + " dB" + where + " is outside " +
                              format_number(kGainMin) + ".." + format_number(kGainMax) +
                              " dB (--unlimited lifts the limit)");
        gains[b] = value;
    }
    return gains;
}

std::string format_gains(const band_gains &gains, char separator)
{
    std::string text;
    for (std::size_t b = 0; b < kBands; b++) {
        if (b)
            text += separator;
        text += format_number(gains[b]);
    }
    return text;
}

} // namespace corvalune::tool
