#include "fit_target.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "cli.h"

namespace corvalune::tool {

namespace fit_detail {

std::string number_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace fit_detail

namespace {

using fit_detail::number_text;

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

} // namespace corvalune::tool
