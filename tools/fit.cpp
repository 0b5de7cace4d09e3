#include "fit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <sys/stat.h>

#include "response.h"

namespace corvalune::tool {

namespace {

// Of target points closer together than this share of an octave the fit
// keeps one: a 96th of an octave still samples the narrowest detail the ten
// sections can shape (the peaking bands are an octave wide) many times over,
// and keeps the fit as fast for a measurement at every hertz as for a
// GraphicEQ line. Keeping a point as it stands, rather than an average, keeps
// a designed response exact.
constexpr int kCellsPerOctave = 96;

// A target that stops this close to an end of the fit range (a twelfth of an
// octave) still covers it: published curves often end at 19.9 kHz or so. The
// end value is held over the gap.
const double kEdgeSlack = std::exp2(1.0 / 12);

// The highest frequency where the designed response is evaluated: a band
// designed at half the rate (the upper bands at the low rates) has there a
// response of 0/0, which rounding turns into noise of several decibels, and
// close below it the response is already at its limit.
double top_frequency(uint32_t rate)
{
    return rate / 2.0 * (1 - 1e-4);
}

// Step of the central differences that give the real-valued search its
// derivatives, in dB of band gain.
constexpr double kDerivativeStep = 1e-5;

std::string number_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

__attribute__((format(printf, 2, 3))) void appendf(std::string &out, const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out += line;
}

std::string_view trim(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A whole field as a finite number, in the C locale's notation (a leading
// '+' allowed); with decimal_comma a ',' stands for the point.
std::optional<double> parse_number(std::string_view field, bool decimal_comma)
{
    std::string text(trim(field));
    if (decimal_comma)
        std::replace(text.begin(), text.end(), ',', '.');
    const char *first = text.data(), *last = text.data() + text.size();
    if (first != last && *first == '+') {
        first++;
        if (first != last && (*first == '+' || *first == '-'))
            return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split_on(std::string_view s, char separator)
{
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t at = s.find(separator);
        fields.push_back(trim(s.substr(0, at)));
        if (at == std::string_view::npos)
            return fields;
        s.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> split_on_blanks(std::string_view s)
{
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            i++;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t')
            i++;
        if (i > start)
            fields.push_back(s.substr(start, i - start));
    }
    return fields;
}

bool starts_with_graphic_eq(std::string_view line)
{
    constexpr std::string_view key = "graphiceq:";
    if (line.size() < key.size())
        return false;
    for (std::size_t i = 0; i < key.size(); i++)
        if (std::tolower(static_cast<unsigned char>(line[i])) != key[i])
            return false;
    return true;
}

// Appends one point, refusing frequencies that do not increase.
void add_point(target_curve &t, double freq, double db, const std::string &where)
{
    if (freq <= 0)
        throw tool_error(t.source + ": " + where + ": frequency " + number_text(freq) +
                         " Hz is not above 0 Hz");
    if (!t.freq.empty() && freq <= t.freq.back())
        throw tool_error(t.source + ": " + where + ": frequencies are not increasing (" +
                         number_text(freq) + " Hz after " + number_text(t.freq.back()) + " Hz)");
    t.freq.push_back(freq);
    t.db.push_back(db);
}

void parse_graphic_eq(target_curve &t, std::string_view line, std::size_t line_number)
{
    const std::string where = "line " + std::to_string(line_number) + ", GraphicEQ";
    std::string_view list = line.substr(line.find(':') + 1);
    std::size_t entry = 0;
    for (std::string_view item : split_on(list, ';')) {
        entry++;
        if (item.empty())
            continue;
        const auto fields = split_on_blanks(item);
        std::optional<double> freq, db;
        if (fields.size() == 2) {
            freq = parse_number(fields[0], false);
            db = parse_number(fields[1], false);
        }
        const std::string here = where + " entry " + std::to_string(entry);
        if (!freq || !db)
            throw tool_error(t.source + ": " + here + ": '" + std::string(item) +
                             "' is not a frequency and a gain");
        add_point(t, *freq, *db, here);
    }
}

fit_error error_between(const fit_result &fit, const std::vector<double> &fitted)
{
    fit_error e;
    double sum = 0;
    for (std::size_t i = 0; i < fit.freq.size(); i++) {
        const double d = fitted[i] - fit.target[i];
        sum += fit.weight[i] * d * d;
        if (std::fabs(d) > e.max) {
            e.max = std::fabs(d);
            e.max_freq = fit.freq[i];
        }
    }
    e.rms = std::sqrt(sum);
    return e;
}

// One band's designed response at the fit's points, from the coefficients the
// engine computes for a gain: one engine state for the whole fit, each band
// redesigned alone as its gain changes.
class band_designer {
public:
    band_designer(uint32_t rate, const std::vector<double> &freq)
        : eq_(new_plugin_eq_state(SND_PCM_FORMAT_S32_LE, 1, rate))
    {
        if (!eq_)
            throw tool_error("the equalizer engine refused a state at " + std::to_string(rate) +
                             " Hz");
        z1_.reserve(freq.size());
        for (double f : freq)
            z1_.push_back(std::polar(1.0, -2 * M_PI * f / rate));
    }

    void curve(std::size_t band, double gain, std::vector<double> &db)
    {
        eq_set_band_gain(eq_.get(), static_cast<uint32_t>(band), gain);
        // A call without frames designs the band whose gain changed.
        int32_t none = 0;
        eq_process(eq_.get(), &none, &none, 0);
        const eq_band &b = *eq_->bands[band];
        db.resize(z1_.size());
        for (std::size_t i = 0; i < z1_.size(); i++)
            db[i] = section_db(b, z1_[i]);
    }

private:
    eq_state_ptr eq_;
    std::vector<std::complex<double>> z1_;
};

// Solves the symmetric positive definite system a x = b (n unknowns, a
// row-major) by Cholesky decomposition; false when a is not positive.
template <std::size_t N>
bool solve_spd(std::array<double, N * N> a, std::array<double, N> &x, std::size_t n)
{
    for (std::size_t j = 0; j < n; j++) {
        double d = a[j * N + j];
        for (std::size_t k = 0; k < j; k++)
            d -= a[j * N + k] * a[j * N + k];
        if (!(d > 0))
            return false;
        d = std::sqrt(d);
        a[j * N + j] = d;
        for (std::size_t i = j + 1; i < n; i++) {
            double s = a[i * N + j];
            for (std::size_t k = 0; k < j; k++)
                s -= a[i * N + k] * a[j * N + k];
            a[i * N + j] = s / d;
        }
    }
    for (std::size_t i = 0; i < n; i++) {
        double s = x[i];
        for (std::size_t k = 0; k < i; k++)
            s -= a[i * N + k] * x[k];
        x[i] = s / a[i * N + i];
    }
    for (std::size_t i = n; i-- > 0;) {
        double s = x[i];
        for (std::size_t k = i + 1; k < n; k++)
            s -= a[k * N + i] * x[k];
        x[i] = s / a[i * N + i];
    }
    return true;
}

class fitter {
public:
    fitter(uint32_t rate, const std::vector<double> &freq, const std::vector<double> &weight,
           const std::vector<double> &target, double gain_min, double gain_max)
        : designer_(rate, freq), weight_(weight), target_(target), n_(freq.size()),
          gain_min_(gain_min), gain_max_(gain_max),
          whole_min_(static_cast<int>(std::ceil(gain_min))),
          whole_max_(static_cast<int>(std::floor(gain_max))),
          whole_curves_(kBands, std::vector<std::vector<double>>(
                                    static_cast<std::size_t>(whole_max_ - whole_min_ + 1)))
    {
    }

    // A start near the optimum: the best sum of the bands' responses per
    // decibel of gain (the slope of each band's dB response between -1 and
    // +1 dB), found by linear least squares. The dB response of a band is
    // nearly proportional to its gain.
    band_gains linear_start()
    {
        std::array<std::vector<double>, kBands> shape;
        std::vector<double> up, down;
        for (std::size_t b = 0; b < kBands; b++) {
            designer_.curve(b, 1, up);
            designer_.curve(b, -1, down);
            shape[b].resize(n_);
            for (std::size_t i = 0; i < n_; i++)
                shape[b][i] = (up[i] - down[i]) / 2;
        }
        std::array<double, kBands * kBands> normal{};
        std::array<double, kBands> x{};
        double largest = 0;
        for (std::size_t a = 0; a < kBands; a++) {
            for (std::size_t i = 0; i < n_; i++)
                x[a] += weight_[i] * shape[a][i] * target_[i];
            for (std::size_t b = a; b < kBands; b++) {
                double s = 0;
                for (std::size_t i = 0; i < n_; i++)
                    s += weight_[i] * shape[a][i] * shape[b][i];
                normal[a * kBands + b] = normal[b * kBands + a] = s;
            }
            largest = std::max(largest, normal[a * kBands + a]);
        }
        // A band that hardly reaches the points gets a gain all the same.
        for (std::size_t a = 0; a < kBands; a++)
            normal[a * kBands + a] += 1e-9 * (largest + 1);
        if (!solve_spd<kBands>(normal, x, kBands))
            x = {};
        band_gains start{};
        for (std::size_t b = 0; b < kBands; b++)
            start[b] = std::isfinite(x[b]) ? std::clamp(x[b], gain_min_, gain_max_) : 0.0;
        return start;
    }

    struct real_result {
        band_gains gains;
        double cost; // weighted squared error
        int iterations;
    };

    // Levenberg-Marquardt on the weighted squared error of the designed
    // response in dB, the gains kept inside the range (a band held at a
    // limit while the error pulls it outward takes no step).
    real_result real_fit(band_gains x)
    {
        for (double &g : x)
            g = std::clamp(g, gain_min_, gain_max_);
        std::array<std::vector<double>, kBands> curves, trial_curves, jacobian;
        for (std::size_t b = 0; b < kBands; b++)
            designer_.curve(b, x[b], curves[b]);
        std::vector<double> residual(n_);
        double cost = residual_of(curves, residual);
        double lambda = 1e-3;
        std::vector<double> up, down, trial_residual(n_);
        int iterations = 0;
        for (int iteration = 0; iteration < 200; iteration++) {
            iterations = iteration + 1;
            for (std::size_t b = 0; b < kBands; b++) {
                designer_.curve(b, x[b] + kDerivativeStep, up);
                designer_.curve(b, x[b] - kDerivativeStep, down);
                jacobian[b].resize(n_);
                for (std::size_t i = 0; i < n_; i++)
                    jacobian[b][i] = (up[i] - down[i]) / (2 * kDerivativeStep);
            }
            std::array<double, kBands * kBands> normal{};
            std::array<double, kBands> gradient{};
            for (std::size_t a = 0; a < kBands; a++) {
                for (std::size_t i = 0; i < n_; i++)
                    gradient[a] += weight_[i] * jacobian[a][i] * residual[i];
                for (std::size_t b = a; b < kBands; b++) {
                    double s = 0;
                    for (std::size_t i = 0; i < n_; i++)
                        s += weight_[i] * jacobian[a][i] * jacobian[b][i];
                    normal[a * kBands + b] = normal[b * kBands + a] = s;
                }
            }
            std::array<std::size_t, kBands> free{};
            std::size_t n_free = 0;
            double largest = 0;
            for (std::size_t b = 0; b < kBands; b++) {
                const bool held = (x[b] <= gain_min_ && gradient[b] > 0) ||
                                  (x[b] >= gain_max_ && gradient[b] < 0);
                if (!held)
                    free[n_free++] = b;
                largest = std::max(largest, normal[b * kBands + b]);
            }
            if (n_free == 0)
                break;

            bool accepted = false, converged = false;
            while (!accepted && !converged) {
                std::array<double, kBands * kBands> m{};
                std::array<double, kBands> step{};
                for (std::size_t i = 0; i < n_free; i++) {
                    for (std::size_t j = 0; j < n_free; j++)
                        m[i * kBands + j] = normal[free[i] * kBands + free[j]];
                    // Bands that hardly reach the points (a shelf beyond the
                    // range) still get a definite step.
                    m[i * kBands + i] += lambda * m[i * kBands + i] + 1e-12 * (largest + 1);
                    step[i] = -gradient[free[i]];
                }
                if (!solve_spd<kBands>(m, step, n_free)) {
                    lambda *= 4;
                    converged = lambda > 1e12;
                    continue;
                }
                band_gains next = x;
                double moved = 0;
                for (std::size_t i = 0; i < n_free; i++) {
                    const std::size_t b = free[i];
                    next[b] = std::clamp(x[b] + step[i], gain_min_, gain_max_);
                    moved = std::max(moved, std::fabs(next[b] - x[b]));
                }
                if (moved < 1e-10) {
                    converged = true;
                    break;
                }
                for (std::size_t b = 0; b < kBands; b++) {
                    if (next[b] != x[b])
                        designer_.curve(b, next[b], trial_curves[b]);
                    else
                        trial_curves[b] = curves[b];
                }
                const double next_cost = residual_of(trial_curves, trial_residual);
                if (next_cost < cost) {
                    accepted = true;
                    converged = cost - next_cost <= 1e-14 * (1 + cost) || moved < 1e-9;
                    x = next;
                    std::swap(curves, trial_curves);
                    std::swap(residual, trial_residual);
                    cost = next_cost;
                    lambda = std::max(lambda / 3, 1e-12);
                } else {
                    lambda *= 4;
                    converged = lambda > 1e12;
                }
            }
            if (converged)
                break;
        }
        return {x, cost, iterations};
    }

    // The best whole-decibel gains near the real-valued optimum: every
    // combination of -1, 0 and +1 dB around its rounding (which includes
    // every mix of rounding up and down), moved and searched again for as long
    // as a band of the best lies on the edge of that box.
    band_gains whole_fit(const band_gains &real)
    {
        std::array<int, kBands> centre{};
        for (std::size_t b = 0; b < kBands; b++)
            centre[b] = std::clamp(static_cast<int>(std::lround(real[b])), whole_min_, whole_max_);
        for (int round = 0; round < 100; round++) {
            const std::array<int, kBands> best = best_in_box(centre);
            if (best == centre)
                break;
            centre = best;
        }
        band_gains gains{};
        for (std::size_t b = 0; b < kBands; b++)
            gains[b] = centre[b];
        return gains;
    }

private:
    double residual_of(const std::array<std::vector<double>, kBands> &curves,
                       std::vector<double> &residual) const
    {
        double cost = 0;
        for (std::size_t i = 0; i < n_; i++) {
            double r = -target_[i];
            for (std::size_t b = 0; b < kBands; b++)
                r += curves[b][i];
            residual[i] = r;
            cost += weight_[i] * r * r;
        }
        return cost;
    }

    const std::vector<double> &whole_curve(std::size_t band, int gain)
    {
        std::vector<double> &c = whole_curves_[band][static_cast<std::size_t>(gain - whole_min_)];
        if (c.empty())
            designer_.curve(band, gain, c);
        return c;
    }

    // The squared error of a combination is |t|^2 - 2 sum t.c_b + sum c_a.c_b
    // over the chosen band curves c_b (inner products weighted as the points
    // are): with the inner products of the (at most 30) candidate curves
    // known, each of the 3^10 combinations costs a few additions.
    std::array<int, kBands> best_in_box(const std::array<int, kBands> &centre)
    {
        constexpr std::size_t kChoices = 3;
        constexpr std::size_t kCandidates = kBands * kChoices;
        std::array<int, kCandidates> value{};
        std::array<bool, kCandidates> valid{};
        std::array<const std::vector<double> *, kCandidates> curve{};
        // The centre first, so that a tie keeps it.
        constexpr std::array<int, kChoices> offsets = {0, -1, 1};
        for (std::size_t b = 0; b < kBands; b++)
            for (std::size_t k = 0; k < kChoices; k++) {
                const std::size_t p = b * kChoices + k;
                value[p] = centre[b] + offsets[k];
                valid[p] = value[p] >= whole_min_ && value[p] <= whole_max_;
                if (valid[p])
                    curve[p] = &whole_curve(b, value[p]);
            }
        std::array<double, kCandidates> with_target{};
        std::array<double, kCandidates * kCandidates> gram{};
        for (std::size_t p = 0; p < kCandidates; p++) {
            if (!valid[p])
                continue;
            const std::vector<double> &cp = *curve[p];
            double s = 0;
            for (std::size_t i = 0; i < n_; i++)
                s += weight_[i] * target_[i] * cp[i];
            with_target[p] = s;
            for (std::size_t q = p; q < kCandidates; q++) {
                if (!valid[q])
                    continue;
                const std::vector<double> &cq = *curve[q];
                double g = 0;
                for (std::size_t i = 0; i < n_; i++)
                    g += weight_[i] * cp[i] * cq[i];
                gram[p * kCandidates + q] = gram[q * kCandidates + p] = g;
            }
        }

        // The centre until a combination does better (always, unless the
        // target's numbers overflow).
        std::array<std::size_t, kBands> chosen{}, best{};
        for (std::size_t b = 0; b < kBands; b++)
            best[b] = b * kChoices;
        double best_energy = std::numeric_limits<double>::infinity();
        std::function<void(std::size_t, double)> search = [&](std::size_t band, double energy) {
            if (band == kBands) {
                if (energy < best_energy) {
                    best_energy = energy;
                    best = chosen;
                }
                return;
            }
            for (std::size_t k = 0; k < kChoices; k++) {
                const std::size_t p = band * kChoices + k;
                if (!valid[p])
                    continue;
                double e = energy - 2 * with_target[p] + gram[p * kCandidates + p];
                for (std::size_t a = 0; a < band; a++)
                    e += 2 * gram[chosen[a] * kCandidates + p];
                chosen[band] = p;
                search(band + 1, e);
            }
        };
        search(0, 0.0);

        std::array<int, kBands> gains{};
        for (std::size_t b = 0; b < kBands; b++)
            gains[b] = value[best[b]];
        return gains;
    }

    band_designer designer_;
    const std::vector<double> &weight_;
    const std::vector<double> &target_;
    std::size_t n_;
    double gain_min_, gain_max_;
    int whole_min_, whole_max_;
    // Per band, per whole-decibel gain from whole_min_: its curve once needed.
    std::vector<std::vector<std::vector<double>>> whole_curves_;
};

// The frequencies where the highest point of a response is looked for:
// 0 Hz, a fine logarithmic grid from 1 Hz, and (just below) half the rate.
std::vector<double> peak_grid(uint32_t rate)
{
    std::vector<double> grid = log_grid(1, top_frequency(rate), 96);
    grid.insert(grid.begin(), 0.0);
    grid.push_back(top_frequency(rate));
    return grid;
}

} // namespace

target_curve parse_target(std::string_view text, const std::string &source)
{
    target_curve t;
    t.source = source;
    // Spreadsheets on some systems begin their text with a byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::pair<std::size_t, std::string_view>> lines;
    std::size_t number = 0;
    while (!text.empty() || number == 0) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(++number, trim(text.substr(0, end)));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }

    for (const auto &[n, line] : lines)
        if (starts_with_graphic_eq(line)) {
            // An equalizer configuration may hold other lines (a preamp);
            // the first GraphicEQ line is the curve.
            parse_graphic_eq(t, line, n);
            if (t.freq.empty())
                throw tool_error(source + ": no usable rows: its GraphicEQ: line is empty");
            return t;
        }

    for (const auto &[n, line] : lines) {
        if (line.empty() || line[0] == '#' || line[0] == '*')
            continue;
        const bool semicolons = line.find(';') != std::string_view::npos;
        const auto fields = semicolons ? split_on(line, ';')
                            : line.find(',') != std::string_view::npos ? split_on(line, ',')
                                                                       : split_on_blanks(line);
        std::optional<double> freq, db;
        if (fields.size() >= 2) {
            freq = parse_number(fields[0], semicolons);
            db = parse_number(fields[1], semicolons);
        }
        if (!freq || !db) {
            // Text before the first row is a header.
            if (t.freq.empty())
                continue;
            throw tool_error(t.source + ": line " + std::to_string(n) + ": '" +
                             std::string(line) + "' is not a frequency and a gain");
        }
        add_point(t, *freq, *db, "line " + std::to_string(n));
    }
    if (t.freq.empty())
        throw tool_error(source + ": no usable rows: expected lines of a frequency in Hz and a "
                                  "gain in dB, or a GraphicEQ: line");
    return t;
}

target_curve read_target(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw tool_error(path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw tool_error(path + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw tool_error(path + ": cannot read it: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw tool_error(path + ": read error");
    return parse_target(text.str(), path);
}

fit_range parse_fit_range(std::string_view text)
{
    const auto bad = [&](const std::string &why) {
        return usage_error("--fit-range: '" + std::string(text) + "' " + why);
    };
    const auto frequency = [](std::string_view s) -> std::optional<double> {
        double scale = 1;
        if (!s.empty() && (s.back() == 'k' || s.back() == 'K')) {
            scale = 1000;
            s.remove_suffix(1);
        }
        const auto v = parse_number(s, false);
        if (!v || trim(s).size() != s.size())
            return std::nullopt;
        return *v * scale;
    };
    const std::size_t dash = text.find('-', 1);
    if (dash == std::string_view::npos)
        throw bad("is not LO-HI (for example 20-20000)");
    const auto lo = frequency(text.substr(0, dash)), hi = frequency(text.substr(dash + 1));
    if (!lo || !hi)
        throw bad("is not LO-HI (for example 20-20000)");
    if (*lo <= 0)
        throw bad("starts at or below 0 Hz");
    if (*hi <= *lo)
        throw bad("does not end above its start");
    return {*lo, *hi};
}

double target_at(const target_curve &t, double f)
{
    if (f <= t.freq.front())
        return t.db.front();
    if (f >= t.freq.back())
        return t.db.back();
    const auto above = std::upper_bound(t.freq.begin(), t.freq.end(), f);
    const std::size_t j = static_cast<std::size_t>(above - t.freq.begin());
    const double x0 = std::log(t.freq[j - 1]), x1 = std::log(t.freq[j]);
    const double w = (std::log(f) - x0) / (x1 - x0);
    return t.db[j - 1] + w * (t.db[j] - t.db[j - 1]);
}

fit_result fit_target(const target_curve &target, const fit_options &options)
{
    fit_result fit;
    fit.source = target.source;
    fit.rate = options.rate;
    const double nyquist = options.rate / 2.0;
    if (options.range) {
        fit.range = *options.range;
        if (fit.range.hi > nyquist)
            throw usage_error("--fit-range: " + number_text(fit.range.hi) +
                              " Hz lies above half the rate (" + number_text(nyquist) + " Hz)");
    } else {
        fit.range = {20, std::min(20000.0, nyquist)};
    }
    const double lo = fit.range.lo, hi = fit.range.hi;
    const std::string range_text = number_text(lo) + "-" + number_text(hi) + " Hz";

    const double first = target.freq.front(), last = target.freq.back();
    const bool low_missing = first > lo * kEdgeSlack, high_missing = last < hi / kEdgeSlack;
    if (low_missing || high_missing) {
        const std::string covers = target.freq.size() == 1
                                       ? "holds only " + number_text(first) + " Hz"
                                       : "covers " + number_text(first) + "-" +
                                             number_text(last) + " Hz";
        if (first >= hi || last <= lo || target.freq.size() == 1)
            throw tool_error(target.source + ": the target " + covers +
                             ", outside the fit range " + range_text);
        std::string missing;
        if (low_missing)
            missing = number_text(lo) + "-" + number_text(first) + " Hz";
        if (high_missing)
            missing += (missing.empty() ? "" : " and ") + number_text(last) + "-" +
                       number_text(hi) + " Hz";
        throw tool_error(target.source + ": the target " + covers + ": it misses " + missing +
                         " of the fit range " + range_text + " (--fit-range " +
                         number_text(std::max(lo, first)) + "-" +
                         number_text(std::min(hi, last)) + " fits the part it covers)");
    }

    // The points: those in the range, one per cell of a 96th of an octave
    // from lo, the one nearest the cell's middle.
    long cell = std::numeric_limits<long>::min();
    double off_middle = 0;
    for (std::size_t i = 0; i < target.freq.size(); i++) {
        const double f = target.freq[i];
        if (f < lo * (1 - 1e-12) || f > std::min(hi * (1 + 1e-12), top_frequency(options.rate)))
            continue;
        const double position = std::log2(f / lo) * kCellsPerOctave;
        const long c = std::lround(std::floor(position));
        const double off = std::fabs(position - static_cast<double>(c) - 0.5);
        if (c != cell) {
            cell = c;
            fit.freq.push_back(f);
            fit.target.push_back(target.db[i]);
        } else if (off < off_middle) {
            fit.freq.back() = f;
            fit.target.back() = target.db[i];
        } else {
            continue;
        }
        off_middle = off;
    }
    if (fit.freq.empty())
        throw tool_error(target.source + ": none of the target's points lies in the fit range " +
                         range_text);
    const double span = std::log(hi / lo);
    for (std::size_t i = 0; i < fit.freq.size(); i++) {
        const double left =
            i ? (std::log(fit.freq[i - 1]) + std::log(fit.freq[i])) / 2 : std::log(lo);
        const double right = i + 1 < fit.freq.size()
                                 ? (std::log(fit.freq[i]) + std::log(fit.freq[i + 1])) / 2
                                 : std::log(hi);
        fit.weight.push_back((right - left) / span);
    }

    fit.gain_min = options.unlimited ? kFitUnlimitedMin : kGainMin;
    fit.gain_max = options.unlimited ? kFitUnlimitedMax : kGainMax;
    fitter search(options.rate, fit.freq, fit.weight, fit.target, fit.gain_min, fit.gain_max);
    // The design is not linear in the gains and the error has more than one
    // valley (at the low rates, where the upper bands are designed at half
    // the rate): the search starts twice, from the linear estimate and from
    // the target at the band centres (the ends held where a centre lies
    // outside the range), and keeps the better end.
    band_gains at_centres{};
    const auto &centres = band_centres();
    for (std::size_t b = 0; b < kBands; b++)
        at_centres[b] = target_at(target, std::clamp(centres[b], lo, hi));
    auto real = search.real_fit(search.linear_start());
    if (const auto other = search.real_fit(at_centres); other.cost < real.cost)
        real = other;
    fit.real_gains = real.gains;
    fit.iterations = real.iterations;
    fit.gains = search.whole_fit(fit.real_gains);

    fit.fitted = designed_response(options.rate, fit.gains).db_at(fit.freq);
    fit.error = error_between(fit, fit.fitted);
    fit.real_error = error_of(fit, fit.real_gains);

    const designed_response designed(options.rate, fit.gains);
    fit.peak_db = -std::numeric_limits<double>::infinity();
    for (double f : peak_grid(options.rate)) {
        const double db = designed.db_at(f);
        if (db > fit.peak_db) {
            fit.peak_db = db;
            fit.peak_freq = f;
        }
    }
    return fit;
}

fit_error error_of(const fit_result &fit, const band_gains &gains)
{
    return error_between(fit, designed_response(fit.rate, gains).db_at(fit.freq));
}

std::string fit_report(const fit_result &fit)
{
    std::string out;
    appendf(out, "Fit of %s at %u Hz over %s-%s Hz (%zu points), gains %s..%s dB:\n\n",
            fit.source.c_str(), fit.rate, number_text(fit.range.lo).c_str(),
            number_text(fit.range.hi).c_str(), fit.freq.size(), number_text(fit.gain_min).c_str(),
            number_text(fit.gain_max).c_str());
    appendf(out, "  --gains %s\n\n", format_gains(fit.gains).c_str());
    out += " band  centre    gain dB  real fit dB  target dB  fitted dB\n";
    const designed_response designed(fit.rate, fit.gains);
    const target_curve points{fit.source, fit.freq, fit.target};
    const auto &centres = band_centres();
    for (std::size_t b = 0; b < kBands; b++) {
        const std::string_view label = band_label(b);
        appendf(out, " %4zu  %-8.*s  %+7.0f  %+11.2f", b, static_cast<int>(label.size()),
            label.data(), fit.gains[b], fit.real_gains[b]);
        if (centres[b] >= fit.range.lo && centres[b] <= fit.range.hi)
            appendf(out, "  %+9.2f  %+9.2f\n", target_at(points, centres[b]),
                    designed.db_at(centres[b]));
        else if (centres[b] < fit.rate / 2.0)
            appendf(out, "  %9s  %+9.2f\n", "-", designed.db_at(centres[b]));
        else
            appendf(out, "  %9s  %9s\n", "-", "-");
    }
    appendf(out, "\nError over %s-%s Hz: RMS %.2f dB, max %.2f dB (at %s)\n",
        number_text(fit.range.lo).c_str(), number_text(fit.range.hi).c_str(), fit.error.rms,
        fit.error.max, hz_text(fit.error.max_freq, true, 3).c_str());
    appendf(out, "The real-valued fit: RMS %.2f dB, max %.2f dB\n", fit.real_error.rms, fit.real_error.max);

    appendf(out, "\nHighest point of the fitted response: %+.2f dB (at %s)\n", fit.peak_db,
        hz_text(fit.peak_freq, true, 3).c_str());
    // Rounded up to a tenth of a decibel, so that the advice is enough.
    const double preamp = std::ceil(fit.peak_db * 10 - 1e-9) / 10;
    if (preamp <= 0) {
        out += "No preamp needed: the fitted response stays at or below 0 dB.\n";
    } else {
        appendf(out, "Preamp needed to avoid clipping: -%.1f dB.\n", preamp);
        appendf(out, "The plugin has no preamp control: lower the level by %.1f dB before it, with a\n"
            "softvol or route PCM in front of the corvalune PCM (a route PCM's ttable factor\n"
            "%.3f), or with the player's volume.\n",
            preamp, std::pow(10.0, -preamp / 20));
    }
    return out;
}

plot_request fit_plot(const fit_result &fit, const std::string &png_path)
{
    plot_request request;
    const std::size_t slash = fit.source.rfind('/');
    const std::string name =
        slash == std::string::npos ? fit.source : fit.source.substr(slash + 1);
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%u Hz: RMS %.2f dB, max %.2f dB", fit.rate,
                  fit.error.rms, fit.error.max);
    request.title = "corvalune fit of " + name + " at " + numbers;
    request.png_path = png_path;
    request.freq_lo = fit.range.lo;
    request.freq_hi = fit.range.hi;

    const designed_response designed(fit.rate, fit.gains);
    plot_curve target{"target", fit.freq, fit.target, "#202020"};
    target.width = 2.5;
    // The fitted response between the target's points too.
    plot_curve fitted{"fitted response, --gains " + format_gains(fit.gains), {}, {}, "#1f5fbf"};
    const double top = std::min(fit.range.hi, top_frequency(fit.rate));
    for (std::size_t i = 0; i <= 480; i++)
        fitted.freq.push_back(fit.range.lo * std::pow(top / fit.range.lo, i / 480.0));
    fitted.db = designed.db_at(fitted.freq);
    plot_curve error{"error (fitted - target)", fit.freq, {}, "#c0392b"};
    error.width = 1.5;
    error.dashed = true;
    for (std::size_t i = 0; i < fit.freq.size(); i++)
        error.db.push_back(fit.fitted[i] - fit.target[i]);
    request.curves = {std::move(target), std::move(fitted), std::move(error)};

    const auto &centres = band_centres();
    for (std::size_t b = 0; b < kBands; b++)
        if (centres[b] >= fit.range.lo && centres[b] <= fit.range.hi) {
            char gain[16];
            std::snprintf(gain, sizeof gain, "%+.0f", fit.gains[b]);
            request.markers.push_back({centres[b], designed.db_at(centres[b]), gain});
        }
    request.markers_title = "band centres, labelled with their gain in dB";
    return request;
}

} // namespace corvalune::tool
