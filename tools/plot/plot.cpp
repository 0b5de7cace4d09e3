#include "plot/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/bands.h"
#include "core/cli.h"
#include "core/staged_file.h"

namespace corvalune::tool {

namespace {

// A gnuplot single-quoted string: no escapes but a doubled quote.
std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "''";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    return out + "'";
}

bool gnuplot_on_path()
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        const std::string file = (dir.empty() ? "." : dir) + "/gnuplot";
        if (access(file.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// The gnuplot script that draws the request, data included.
std::string plot_script(const plot_request &request)
{
    double lo = 0, hi = 0;
    bool first = true;
    for (const plot_curve &c : request.curves)
        for (std::size_t i = 0; i < c.freq.size(); i++) {
            if (c.freq[i] < request.freq_lo || c.freq[i] > request.freq_hi ||
                !std::isfinite(c.db[i]))
                continue;
            lo = first ? c.db[i] : std::min(lo, c.db[i]);
            hi = first ? c.db[i] : std::max(hi, c.db[i]);
            first = false;
        }
    // Whole 3 dB steps around the curves, and never less than -6..+6.
    const double ymin = std::min(-6.0, 3 * std::floor((lo - 1.5) / 3));
    const double ymax = std::max(6.0, 3 * std::ceil((hi + 1.5) / 3));

    std::ostringstream s;
    s.precision(10);
    int index = 0;
    for (const plot_curve &c : request.curves) {
        s << "$curve" << index++ << " << EOD\n";
        for (std::size_t i = 0; i < c.freq.size(); i++)
            if (std::isfinite(c.db[i]))
                s << c.freq[i] << ' ' << c.db[i] << '\n';
        s << "EOD\n";
    }
    s << "$markers << EOD\n";
    for (const plot_marker &m : request.markers)
        s << m.freq << ' ' << m.db << " \"" << m.label << "\"\n";
    s << "EOD\n";

    s << "set terminal pngcairo size 1200,700 enhanced font 'DejaVu Sans,12' linewidth 1.5\n"
      << "set output " << quoted(request.png_path) << "\n"
      << "set encoding utf8\n"
      << "set title " << quoted(request.title) << " noenhanced font ',15'\n"
      << "set logscale x 10\n"
      << "set xrange [" << request.freq_lo << ":" << request.freq_hi << "]\n"
      << "set yrange [" << ymin << ":" << ymax << "]\n"
      << "set xlabel 'Frequency (Hz)'\n"
      << "set ylabel 'Gain (dB)'\n"
      << "set xtics ('20' 20, '50' 50, '100' 100, '200' 200, '500' 500, '1k' 1000, "
         "'2k' 2000, '5k' 5000, '10k' 10000, '20k' 20000)\n"
      << "set mxtics 10\n"
      << "set ytics 3\n"
      << "set grid xtics mxtics ytics lc rgb '#c8c8c8' lw 0.8, lc rgb '#e4e4e4' lw 0.6\n"
      << "set key below horizontal noenhanced spacing 1.3 height 1\n"
      << "set xlabel offset 0,0.4\n";
    s << "plot ";
    index = 0;
    for (const plot_curve &c : request.curves) {
        if (index)
            s << ", \\\n     ";
        s << "$curve" << index << " using 1:2 with lines lw " << c.width << " lc rgb "
          << quoted(c.colour)
          << (c.dashed ? " dt 2" : "") << " title " << quoted(c.title);
        index++;
    }
    if (!request.markers.empty())
        s << ", \\\n     $markers using 1:2 with points pt 7 ps 1.2 lc rgb '#202020' "
             "title " << quoted(request.markers_title) << ", \\\n"
             "     $markers using 1:2:3 with labels offset 0,1.2 font ',10' notitle";
    s << "\n";
    return s.str();
}

// Whether fd holds a whole PNG file: its signature, then chunks (length,
// type, data, checksum) up to the IEND chunk, which ends the file. gnuplot
// may exit 0 although its picture was cut short (a full file system).
bool png_complete(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    unsigned char head[8];
    if (size < 8 || pread(fd, head, 8, 0) != 8 || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0)
        return false;
    for (uint64_t at = 8; at + 12 <= size;) {
        if (pread(fd, head, 8, static_cast<off_t>(at)) != 8)
            return false;
        const uint64_t length = uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 |
                                uint64_t{head[2]} << 8 | head[3];
        at += 12 + length;
        if (std::memcmp(head + 4, "IEND", 4) == 0)
            return at == size;
    }
    return false;
}

} // namespace

void write_plot(const plot_request &request)
{
    if (!gnuplot_on_path())
        throw tool_error("cannot draw " + request.png_path +
                         ": gnuplot is not installed (on Debian: apt-get install gnuplot-nox)");
    // gnuplot draws into a temporary file, which takes the picture's name
    // only once gnuplot has succeeded: a failed or interrupted run keeps an
    // existing picture as it was.
    staged_file file(request.png_path);
    plot_request staged = request;
    staged.png_path = file.path();
    const std::string script = plot_script(staged);
    // The command is fixed text; everything from the user travels in the script.
    FILE *gnuplot = popen("gnuplot", "w");
    if (!gnuplot)
        throw tool_error("cannot start gnuplot");
    std::fwrite(script.data(), 1, script.size(), gnuplot);
    const int status = pclose(gnuplot);
    if (status != 0)
        throw tool_error("gnuplot could not draw " + request.png_path);
    if (!png_complete(file.fd()))
        throw tool_error("gnuplot could not draw " + request.png_path +
                         ": the picture it wrote is incomplete (is the file system full?)");
    file.commit();
}

} // namespace corvalune::tool
