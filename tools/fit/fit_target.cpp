#include "fit/fit_target.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <complex>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/cli.h"
#include "core/response.h"

namespace corvalune::tool {

namespace {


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

bool starts_with_nocase(std::string_view line, std::string_view lower_key)
{
    if (line.size() < lower_key.size())
        return false;
    for (std::size_t i = 0; i < lower_key.size(); i++)
        if (std::tolower(static_cast<unsigned char>(line[i])) != lower_key[i])
            return false;
    return true;
}

bool same_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Appends one point, refusing frequencies that do not increase.
void add_point(target_curve &t, double freq, double db, const std::string &where)
{
    if (freq <= 0)
        throw tool_error(t.source + ": " + where + ": frequency " + g_text(freq) +
                         " Hz is not above 0 Hz");
    if (!t.freq.empty() && freq <= t.freq.back())
        throw tool_error(t.source + ": " + where + ": frequencies are not increasing (" +
                         g_text(freq) + " Hz after " + g_text(t.freq.back()) + " Hz)");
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

// ---- Text ----------------------------------------------------------------

// Appends code point c in UTF-8.
void append_utf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The text of a file that begins with a UTF-16 byte order mark, as UTF-8.
// Windows programs (Notepad, Equalizer APO's editor) save such files.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian, const std::string &source)
{
    if (bytes.size() % 2)
        throw tool_error(source + ": is UTF-16 (it begins with its byte order mark) but ends in "
                                  "half a character");
    const auto unit = [&](std::size_t i) {
        const auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
        return static_cast<uint32_t>(hi << 8 | lo);
    };
    std::string out;
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
            unit(i + 2) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c < 0xE000) {
            throw tool_error(source + ": is UTF-16 (it begins with its byte order mark) but holds "
                                      "a broken surrogate pair at byte " + std::to_string(i));
        }
        append_utf8(out, c);
    }
    return out;
}

// What follows "Filter:" or "Filter 3:" in an Equalizer APO line; nothing
// for any other line.
std::optional<std::string_view> filter_body(std::string_view line)
{
    if (!starts_with_nocase(line, "filter"))
        return std::nullopt;
    std::size_t i = 6;
    const auto number_or_blank = [](char c) {
        return c == ' ' || c == '\t' || std::isdigit(static_cast<unsigned char>(c));
    };
    while (i < line.size() && number_or_blank(line[i]))
        i++;
    if (i == line.size() || line[i] != ':')
        return std::nullopt;
    return line.substr(i + 1);
}

using numbered_line = std::pair<std::size_t, std::string_view>;

std::string quoted(const std::string &source, const numbered_line &line)
{
    return source + ": line " + std::to_string(line.first) + ": '" + std::string(line.second) + "'";
}

// "Preamp: -4.9 dB" (the unit may be left out); Equalizer APO adds up
// several.
void read_preamp(target_curve &t, const numbered_line &line)
{
    std::string_view value = trim(line.second.substr(line.second.find(':') + 1));
    if (value.size() >= 2 && same_nocase(value.substr(value.size() - 2), "dB"))
        value = trim(value.substr(0, value.size() - 2));
    const auto db = parse_number(value, false);
    if (!db)
        throw tool_error(quoted(t.source, line) + " is not a preamp in dB");
    t.notes.preamp = t.notes.preamp.value_or(0) + *db;
}

// ---- Equalizer APO filters -------------------------------------------------

// One biquad's coefficients, not normalised.
struct biquad {
    double b0, b1, b2, a0, a1, a2;
};

// One "Filter N: ON TYPE [SLOPE dB] Fc F Hz [Gain G dB] [Q Q | BW Oct B]"
// line as the RBJ Audio EQ Cookbook designs it at rate, with the words as
// Equalizer APO reads them: a shelf's slope in dB per octave is the
// cookbook's S times 12 (without a slope or Q, S = 0.9); LS and HS with a
// slope take Fc as the corner, a factor 10^(|G| / (80 S)) outside the
// shelf's midpoint, and otherwise, as LSC and HSC always do, as the
// midpoint; LP and HP without Q are Butterworth sections.
biquad parse_filter(const std::string &source, const numbered_line &line, std::string_view body,
                    uint32_t rate)
{
    const std::string here = quoted(source, line);
    std::vector<std::string_view> words = split_on_blanks(body);
    std::size_t w = 1; // words[0] is ON
    if (w >= words.size())
        throw tool_error(here + ": no filter type after ON");
    const std::string type(words[w]);
    std::string upper = type;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    enum { peaking, low_shelf, high_shelf, low_pass, high_pass } kind;
    bool corner = false; // Fc is the corner of an LS or HS shelf
    if (upper == "PK" || upper == "PEQ" || upper == "MODAL")
        kind = peaking;
    else if (upper == "LS" || upper == "LSC")
        kind = low_shelf, corner = upper == "LS";
    else if (upper == "HS" || upper == "HSC")
        kind = high_shelf, corner = upper == "HS";
    else if (upper == "LP" || upper == "LPQ")
        kind = low_pass;
    else if (upper == "HP" || upper == "HPQ")
        kind = high_pass;
    else
        throw tool_error(here + ": cannot draw a filter of type " + type +
                         " (the fit draws PK, LS, HS, LSC, HSC, LP and HP filters)");
    w++;
    const bool shelf = kind == low_shelf || kind == high_shelf;

    // The words after the type: an optional slope, then pairs.
    const auto number = [&](std::string_view text) { return parse_number(text, true); };
    std::optional<double> slope, fc, gain, q, bw;
    const auto value_then_unit = [&](std::string_view unit) -> std::optional<double> {
        // "1000 Hz", "1000Hz"; the unit may be left out at the end.
        if (w >= words.size())
            return std::nullopt;
        std::string_view v = words[w];
        if (!unit.empty() && v.size() > unit.size() &&
            same_nocase(v.substr(v.size() - unit.size()), unit)) {
            w++;
            return number(v.substr(0, v.size() - unit.size()));
        }
        const auto n = number(v);
        if (!n)
            return std::nullopt;
        w++;
        if (!unit.empty() && w < words.size() && same_nocase(words[w], unit))
            w++;
        return n;
    };
    if (shelf && w < words.size() && !same_nocase(words[w], "Fc")) {
        slope = value_then_unit("dB");
        if (!slope)
            throw tool_error(here + ": '" + std::string(words[w]) + "' is not a slope in dB");
    }
    while (w < words.size()) {
        const std::string_view key = words[w++];
        std::optional<double> *slot = nullptr;
        std::string_view unit;
        if (same_nocase(key, "Fc"))
            slot = &fc, unit = "Hz";
        else if (same_nocase(key, "Gain"))
            slot = &gain, unit = "dB";
        else if (same_nocase(key, "Q"))
            slot = &q;
        else if (same_nocase(key, "BW") && w < words.size() && same_nocase(words[w], "Oct"))
            slot = &bw, w++;
        else
            throw tool_error(here + ": '" + std::string(key) +
                             "' is not one of Fc, Gain, Q and BW Oct");
        *slot = value_then_unit(unit);
        if (!*slot)
            throw tool_error(here + ": " + std::string(key) + " without a number");
    }

    if (!fc)
        throw tool_error(here + ": " + type + " needs Fc");
    if (*fc <= 0 || *fc >= rate / 2.0)
        throw tool_error(here + ": Fc " + g_text(*fc) + " Hz does not lie between 0 Hz and " +
                         "half the rate (" + g_text(rate / 2.0) + " Hz)");
    if ((kind == peaking || shelf) && !gain)
        throw tool_error(here + ": " + type + " needs Gain");
    if (kind == peaking && !q && !bw)
        throw tool_error(here + ": " + type + " needs Q or BW Oct");
    if (bw && kind != peaking)
        throw tool_error(here + ": " + type + " takes no BW Oct");
    if (q && corner)
        throw tool_error(here + ": " + type + " takes a slope, not Q (" + type +
                         "C is the shelf with Q)");
    if (q && slope)
        throw tool_error(here + ": " + type + " takes a slope or Q, not both");
    if (q && bw)
        throw tool_error(here + ": " + type + " takes Q or BW Oct, not both");
    for (const auto &[name, v] : {std::pair{"Q", q}, {"BW Oct", bw}, {"the slope", slope}})
        if (v && !(*v > 0))
            throw tool_error(here + ": " + name + " " + g_text(*v) + " is not above 0");

    const double g = gain.value_or(0);
    const double A = std::pow(10.0, g / 40);
    double f0 = *fc;
    const double s = slope ? *slope / 12 : 0.9; // the cookbook's shelf slope S
    if (corner && slope)
        f0 = kind == low_shelf ? f0 * std::pow(10.0, std::fabs(g) / (80 * s))
                               : f0 / std::pow(10.0, std::fabs(g) / (80 * s));
    if (f0 >= rate / 2.0)
        throw tool_error(here + ": its shelf's midpoint, " + g_text(f0) +
                         " Hz, lies at or above half the rate (" + g_text(rate / 2.0) +
                         " Hz)");
    const double w0 = 2 * M_PI * f0 / rate, cs = std::cos(w0), sn = std::sin(w0);
    double alpha;
    if (q)
        alpha = sn / (2 * *q);
    else if (bw)
        alpha = sn * std::sinh(std::log(2.0) / 2 * *bw * w0 / sn);
    else if (shelf)
        alpha = sn / 2 * std::sqrt((A + 1 / A) * (1 / s - 1) + 2);
    else
        alpha = sn / (2 * M_SQRT1_2);
    if (!std::isfinite(alpha))
        throw tool_error(here + ": its slope is too steep for a gain of " + g_text(g) + " dB");
    const double beta = 2 * std::sqrt(A) * alpha;
    switch (kind) {
    case peaking:
        return {1 + alpha * A, -2 * cs, 1 - alpha * A, 1 + alpha / A, -2 * cs, 1 - alpha / A};
    case low_shelf:
        return {A * ((A + 1) - (A - 1) * cs + beta), 2 * A * ((A - 1) - (A + 1) * cs),
                A * ((A + 1) - (A - 1) * cs - beta), (A + 1) + (A - 1) * cs + beta,
                -2 * ((A - 1) + (A + 1) * cs),       (A + 1) + (A - 1) * cs - beta};
    case high_shelf:
        return {A * ((A + 1) + (A - 1) * cs + beta), -2 * A * ((A - 1) + (A + 1) * cs),
                A * ((A + 1) + (A - 1) * cs - beta), (A + 1) - (A - 1) * cs + beta,
                2 * ((A - 1) - (A + 1) * cs),        (A + 1) - (A - 1) * cs - beta};
    case low_pass:
        return {(1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha};
    case high_pass:
        break;
    }
    return {(1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha};
}

// Equalizer APO's commands besides Preamp:, Filter and GraphicEQ: that
// change the response or say where it applies.
constexpr std::array<std::string_view, 13> kOtherCommands = {
    "Channel", "Device",   "Stage", "Include", "Copy",       "Convolution", "If",
    "ElseIf",  "Else",     "EndIf", "Eval",    "VSTPlugin", "LoudnessCorrection"};

// An Equalizer APO file of Preamp: and Filter lines: the target is the
// filters' response at the fit's rate, drawn a 96th of an octave apart from
// 1 Hz to just below half the rate (the points the fit takes).
void parse_parametric(target_curve &t, const std::vector<numbered_line> &lines, uint32_t rate)
{
    std::vector<biquad> sections;
    for (const numbered_line &line : lines) {
        const std::string_view text = line.second;
        if (text.empty() || text[0] == '#')
            continue;
        if (starts_with_nocase(text, "preamp:")) {
            read_preamp(t, line);
            continue;
        }
        const auto body = filter_body(text);
        if (!body) {
            // Equalizer APO passes over lines it does not know (the title
            // lines of Room EQ Wizard's exports); the commands that choose
            // channels or devices, or add other processing, make a
            // response that one curve cannot show.
            const std::string_view command = trim(text.substr(0, text.find(':')));
            if (text.find(':') != std::string_view::npos &&
                std::any_of(kOtherCommands.begin(), kOtherCommands.end(),
                            [&](std::string_view c) { return same_nocase(command, c); }))
                throw tool_error(quoted(t.source, line) + " cannot be drawn: beside its Filter " +
                                 "lines the fit reads only Preamp: lines and comments");
            continue;
        }
        const auto words = split_on_blanks(*body);
        if (!words.empty() && same_nocase(words[0], "OFF")) {
            t.notes.filters_off++;
            continue;
        }
        if (words.empty() || !same_nocase(words[0], "ON"))
            throw tool_error(quoted(t.source, line) + ": expected ON or OFF after the colon");
        // Room EQ Wizard writes its unused filters as type None.
        if (words.size() == 2 && same_nocase(words[1], "None"))
            continue;
        sections.push_back(parse_filter(t.source, line, *body, rate));
    }
    t.notes.filters = sections.size();
    t.notes.filters_rate = rate;
    const double top = rate / 2.0 * (1 - 1e-4);
    std::vector<double> grid = log_grid(1, top, 96);
    if (grid.back() < top)
        grid.push_back(top);
    for (double f : grid) {
        const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / rate);
        std::complex<double> h = 1;
        for (const biquad &s : sections)
            h *= (s.b0 + z1 * (s.b1 + z1 * s.b2)) / (s.a0 + z1 * (s.a1 + z1 * s.a2));
        t.freq.push_back(f);
        t.db.push_back(20 * std::log10(std::abs(h)));
    }
}

// ---- Tables ------------------------------------------------------------------

// Fields of a table row: split on semicolons, else on commas, else on blanks.
struct row_fields {
    std::vector<std::string_view> fields;
    bool decimal_comma;
};

row_fields split_row(std::string_view line)
{
    const bool semicolons = line.find(';') != std::string_view::npos;
    return {semicolons ? split_on(line, ';')
            : line.find(',') != std::string_view::npos ? split_on(line, ',')
                                                       : split_on_blanks(line),
            semicolons};
}

std::string joined(const std::vector<std::string_view> &names)
{
    std::string out;
    for (std::string_view n : names)
        out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

// The column of the gains, given the header (the last line of text before
// the first row): the second, unless the header names more than two.
std::size_t gain_column(target_curve &t, const std::vector<std::string_view> &header,
                        const target_options &options)
{
    // Published measurements give the correction to apply under this name
    // beside the raw measurement and the target.
    constexpr std::string_view kCorrection = "equalization";
    const auto find = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < header.size(); i++)
            if (same_nocase(header[i], trim(name)))
                return i;
        return std::nullopt;
    };
    if (options.column) {
        if (header.empty())
            throw usage_error("--fit-column: " + t.source +
                              " has no header line naming its columns");
        const auto i = find(*options.column);
        if (!i)
            throw usage_error("--fit-column: " + t.source + " has no column '" + *options.column +
                              "' (its columns: " + joined(header) + ")");
        if (*i == 0)
            throw usage_error("--fit-column: '" + *options.column + "' is the first column of " +
                              t.source + ", the frequencies");
        t.notes.column = header[*i];
        return *i;
    }
    if (header.size() <= 2)
        return 1;
    if (const auto i = find(kCorrection); i && *i > 0) {
        t.notes.column = header[*i];
        t.notes.column_by_name = true;
        return *i;
    }
    throw tool_error(t.source + ": its header names " + std::to_string(header.size()) +
                     " columns (" + joined(header) +
                     "): say which holds the target with --fit-column NAME");
}

void parse_table(target_curve &t, const std::vector<numbered_line> &lines,
                 const target_options &options)
{
    std::vector<std::string_view> header;
    std::optional<std::size_t> column;
    for (const numbered_line &line : lines) {
        const auto &[n, text] = line;
        if (text.empty() || text[0] == '#' || text[0] == '*')
            continue;
        if (starts_with_nocase(text, "preamp:")) {
            read_preamp(t, line);
            continue;
        }
        const row_fields row = split_row(text);
        const auto number_at = [&](std::size_t i) -> std::optional<double> {
            if (i >= row.fields.size())
                return std::nullopt;
            return parse_number(row.fields[i], row.decimal_comma);
        };
        if (!column) {
            // Text before the first row (a frequency and a number beside
            // it) is a header.
            if (!number_at(0) || !number_at(1)) {
                header = row.fields;
                continue;
            }
            column = gain_column(t, header, options);
        }
        const auto freq = number_at(0), db = number_at(*column);
        if (freq && !db && !t.notes.column.empty())
            throw tool_error(quoted(t.source, line) + " has no number in its column '" +
                             t.notes.column + "'");
        if (!freq || !db)
            throw tool_error(t.source + ": line " + std::to_string(n) + ": '" +
                             std::string(text) + "' is not a frequency and a gain");
        add_point(t, *freq, *db, "line " + std::to_string(n));
    }
}

} // namespace

target_curve parse_target(std::string_view text, const std::string &source,
                          const target_options &options)
{
    target_curve t;
    t.source = source;
    std::string decoded;
    if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF") {
        decoded = utf16_to_utf8(text, text[0] == '\xFE', source);
        text = decoded;
    }
    // Spreadsheets on some systems begin their text with a byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    if (text.find('\0') != std::string_view::npos)
        throw tool_error(source + ": holds NUL bytes, so it is not text (UTF-16 is read only "
                                  "after its byte order mark: save the file as UTF-8)");
    std::vector<numbered_line> lines;
    std::size_t number = 0;
    while (!text.empty() || number == 0) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(++number, trim(text.substr(0, end)));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }

    const auto graphic_eq = std::find_if(lines.begin(), lines.end(), [](const numbered_line &l) {
        return starts_with_nocase(l.second, "graphiceq:");
    });
    const auto filter = std::find_if(lines.begin(), lines.end(), [](const numbered_line &l) {
        return filter_body(l.second).has_value();
    });
    if ((graphic_eq != lines.end() || filter != lines.end()) && options.column)
        throw usage_error("--fit-column: " + source + " is an equalizer configuration, not a "
                          "table of columns");
    if (filter != lines.end()) {
        if (graphic_eq != lines.end())
            throw tool_error(source + ": holds Filter lines (line " +
                             std::to_string(filter->first) + ") and a GraphicEQ: line (line " +
                             std::to_string(graphic_eq->first) +
                             "): the fit draws one or the other");
        parse_parametric(t, lines, options.rate);
        return t;
    }
    if (graphic_eq != lines.end()) {
        // An equalizer configuration may hold other lines (a preamp);
        // the first GraphicEQ line is the curve.
        for (const numbered_line &line : lines)
            if (starts_with_nocase(line.second, "preamp:"))
                read_preamp(t, line);
        parse_graphic_eq(t, graphic_eq->second, graphic_eq->first);
        if (t.freq.empty())
            throw tool_error(source + ": no usable rows: its GraphicEQ: line is empty");
        return t;
    }

    parse_table(t, lines, options);
    if (t.freq.empty())
        throw tool_error(source + ": no usable rows: expected lines of a frequency in Hz and a "
                                  "gain in dB, or a GraphicEQ: line");
    return t;
}

target_curve read_target(const std::string &path, const target_options &options)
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
    return parse_target(text.str(), path, options);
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
