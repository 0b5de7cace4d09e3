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

// Whether a field groups its digits in threes with commas ("1,000",
// "-12,500.5"): read with a decimal comma it would be another number.
bool thousands_grouped(std::string_view field)
{
    field = trim(field);
    if (!field.empty() && (field[0] == '-' || field[0] == '+'))
        field.remove_prefix(1);
    const auto digit = [&](std::size_t i) {
        return i < field.size() && std::isdigit(static_cast<unsigned char>(field[i]));
    };
    std::size_t i = 0;
    while (digit(i))
        i++;
    if (i == 0 || i > 3 || field[0] == '0')
        return false;
    bool grouped = false;
    while (i < field.size() && field[i] == ',' && digit(i + 1) && digit(i + 2) && digit(i + 3) &&
           !digit(i + 4)) {
        grouped = true;
        i += 4;
    }
    return grouped && (i == field.size() || field[i] == '.');
}

// The largest gain, in either direction, a target's number may give; more
// is no correction (a factor of ten billion) but a misread or broken file.
constexpr double kDbLimit = 200;
// The highest frequency a table may name.
constexpr double kFrequencyLimit = 1e6;

// A number of a target's line, with a decimal point or a decimal comma;
// nothing when the field is not a number. Throws, naming the line (here),
// for digits grouped by thousands, which a decimal comma would misread.
std::optional<double> number_in_line(std::string_view field, const std::string &here)
{
    if (thousands_grouped(field))
        throw tool_error(here + ": '" + std::string(trim(field)) +
                         "' groups its digits with a comma, a thousands separator or a decimal "
                         "comma: write it without thousands separators");
    return parse_number(field, true);
}

// A gain in dB as the target means it; throws, naming the line, for one
// beyond kDbLimit.
double sane_db(double db, const std::string &here)
{
    if (std::fabs(db) > kDbLimit)
        throw tool_error(here + ": " + g_text(db) + " dB lies outside -" + g_text(kDbLimit) +
                         ".." + g_text(kDbLimit) + " dB");
    return db;
}

// A field without the double quotes a spreadsheet may put around it.
std::string_view unquoted(std::string_view field)
{
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
        return trim(field.substr(1, field.size() - 2));
    return field;
}

// Fields between separators; a separator inside double quotes ("a, b")
// belongs to its field.
std::vector<std::string_view> split_on(std::string_view s, char separator)
{
    std::vector<std::string_view> fields;
    bool in_quotes = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); i++) {
        if (i < s.size() && s[i] == '"')
            in_quotes = !in_quotes;
        if (i == s.size() || (s[i] == separator && !in_quotes)) {
            fields.push_back(unquoted(trim(s.substr(start, i - start))));
            start = i + 1;
        }
    }
    return fields;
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
    if (freq > kFrequencyLimit)
        throw tool_error(t.source + ": " + where + ": frequency " + g_text(freq) +
                         " Hz lies above 1 MHz");
    sane_db(db, t.source + ": " + where);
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
        const std::string here = where + " entry " + std::to_string(entry);
        std::optional<double> freq, db;
        if (fields.size() == 2) {
            freq = number_in_line(fields[0], t.source + ": " + here);
            db = number_in_line(fields[1], t.source + ": " + here);
        }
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
    const std::string here = quoted(t.source, line);
    const auto db = number_in_line(value, here);
    if (!db)
        throw tool_error(here + " is not a preamp in dB");
    t.notes.preamp = t.notes.preamp.value_or(0) + sane_db(*db, here);
}

// ---- Equalizer APO filters -------------------------------------------------

// One biquad's coefficients, not normalised.
struct biquad {
    double b0, b1, b2, a0, a1, a2;
};

enum class filter_kind { peaking, low_shelf, high_shelf, low_pass, high_pass };

// What one Filter line says, as written.
struct filter_words {
    std::string type;    // as written, for messages
    filter_kind kind{};
    bool corner = false; // Fc is the corner of an LS or HS shelf
    std::optional<double> slope, fc, gain, q, bw;
    bool shelf() const { return kind == filter_kind::low_shelf || kind == filter_kind::high_shelf; }
};

// The filter type word; throws for one the fit cannot draw.
void read_filter_type(filter_words &f, std::string_view word, const std::string &here)
{
    f.type = std::string(word);
    std::string upper = f.type;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "PK" || upper == "PEQ" || upper == "MODAL")
        f.kind = filter_kind::peaking;
    else if (upper == "LS" || upper == "LSC")
        f.kind = filter_kind::low_shelf, f.corner = upper == "LS";
    else if (upper == "HS" || upper == "HSC")
        f.kind = filter_kind::high_shelf, f.corner = upper == "HS";
    else if (upper == "LP" || upper == "LPQ")
        f.kind = filter_kind::low_pass;
    else if (upper == "HP" || upper == "HPQ")
        f.kind = filter_kind::high_pass;
    else
        throw tool_error(here + ": cannot draw a filter of type " + f.type +
                         " (the fit draws PK, LS, HS, LSC, HSC, LP and HP filters)");
}

// The words of a Filter line after ON, one at a time.
class filter_reader {
public:
    filter_reader(std::vector<std::string_view> words, std::string here)
        : words_(std::move(words)), here_(std::move(here))
    {
    }
    bool done() const { return w_ >= words_.size(); }
    std::string_view peek() const { return words_[w_]; }
    std::string_view next() { return words_[w_++]; }
    const std::string &here() const { return here_; }

    // "1000 Hz", "1000Hz"; the unit may be left out at the end. Nothing
    // when the next word is not such a number (the word is then passed).
    std::optional<double> value_then_unit(std::string_view unit)
    {
        if (done())
            return std::nullopt;
        const std::string_view v = next();
        if (!unit.empty() && v.size() > unit.size() &&
            same_nocase(v.substr(v.size() - unit.size()), unit))
            return number_in_line(v.substr(0, v.size() - unit.size()), here_);
        const auto n = number_in_line(v, here_);
        if (n && !unit.empty() && !done() && same_nocase(peek(), unit))
            w_++;
        return n;
    }

private:
    std::vector<std::string_view> words_;
    std::string here_;
    std::size_t w_ = 0;
};

// The words after the type: an optional slope, then pairs of a key and its
// value.
void read_filter_values(filter_words &f, filter_reader &in)
{
    const std::string &here = in.here();
    if (f.shelf() && !in.done() && !same_nocase(in.peek(), "Fc")) {
        const std::string word(in.peek());
        f.slope = in.value_then_unit("dB");
        if (!f.slope)
            throw tool_error(here + ": '" + word + "' is not a slope in dB");
    }
    while (!in.done()) {
        const std::string_view key = in.next();
        std::optional<double> *slot = nullptr;
        std::string_view unit;
        if (same_nocase(key, "Fc"))
            slot = &f.fc, unit = "Hz";
        else if (same_nocase(key, "Gain"))
            slot = &f.gain, unit = "dB";
        else if (same_nocase(key, "Q"))
            slot = &f.q;
        else if (same_nocase(key, "BW") && !in.done() && same_nocase(in.peek(), "Oct"))
            slot = &f.bw, in.next();
        else
            throw tool_error(here + ": '" + std::string(key) +
                             "' is not one of Fc, Gain, Q and BW Oct");
        *slot = in.value_then_unit(unit);
        if (!*slot)
            throw tool_error(here + ": " + std::string(key) + " without a number");
    }
}

// The largest Q and bandwidth a filter may have: beyond them a section is
// a needle or a plain gain, and the design's numbers are no longer finite.
constexpr double kQLimit = 1000;
constexpr double kBandwidthLimit = 20; // octaves

// Refuses what the line lacks or holds too much of, and values out of range.
void check_filter(const filter_words &f, uint32_t rate, const std::string &here)
{
    const std::string &type = f.type;
    if (!f.fc)
        throw tool_error(here + ": " + type + " needs Fc");
    if (*f.fc <= 0 || *f.fc >= rate / 2.0)
        throw tool_error(here + ": Fc " + g_text(*f.fc) + " Hz does not lie between 0 Hz and " +
                         "half the rate (" + g_text(rate / 2.0) + " Hz)");
    if ((f.kind == filter_kind::peaking || f.shelf()) && !f.gain)
        throw tool_error(here + ": " + type + " needs Gain");
    if (f.gain)
        sane_db(*f.gain, here);
    if (f.kind == filter_kind::peaking && !f.q && !f.bw)
        throw tool_error(here + ": " + type + " needs Q or BW Oct");
    if (f.bw && f.kind != filter_kind::peaking)
        throw tool_error(here + ": " + type + " takes no BW Oct");
    if (f.q && f.corner)
        throw tool_error(here + ": " + type + " takes a slope, not Q (" + type +
                         "C is the shelf with Q)");
    if (f.q && f.slope)
        throw tool_error(here + ": " + type + " takes a slope or Q, not both");
    if (f.q && f.bw)
        throw tool_error(here + ": " + type + " takes Q or BW Oct, not both");
    for (const auto &[name, v] : {std::pair{"Q", f.q}, {"BW Oct", f.bw}, {"the slope", f.slope}})
        if (v && !(*v > 0))
            throw tool_error(here + ": " + name + " " + g_text(*v) + " is not above 0");
    if (f.q && *f.q > kQLimit)
        throw tool_error(here + ": Q " + g_text(*f.q) + " lies above " + g_text(kQLimit));
    if (f.bw && *f.bw > kBandwidthLimit)
        throw tool_error(here + ": BW Oct " + g_text(*f.bw) + " lies above " +
                         g_text(kBandwidthLimit) + " octaves");
}

// The cookbook's section for checked words, at rate: a shelf's slope in dB
// per octave is the cookbook's S times 12 (without a slope or Q, S = 0.9);
// LS and HS with a slope take Fc as the corner, a factor 10^(|G| / (80 S))
// outside the shelf's midpoint, and otherwise, as LSC and HSC always do, as
// the midpoint; LP and HP without Q are Butterworth sections.
biquad design_filter(const filter_words &f, uint32_t rate, const std::string &here)
{
    const double g = f.gain.value_or(0);
    const double A = std::pow(10.0, g / 40);
    double f0 = *f.fc;
    const double s = f.slope ? *f.slope / 12 : 0.9; // the cookbook's shelf slope S
    if (f.corner && f.slope)
        f0 = f.kind == filter_kind::low_shelf ? f0 * std::pow(10.0, std::fabs(g) / (80 * s))
                                              : f0 / std::pow(10.0, std::fabs(g) / (80 * s));
    if (f0 >= rate / 2.0)
        throw tool_error(here + ": its shelf's midpoint, " + g_text(f0) +
                         " Hz, lies at or above half the rate (" + g_text(rate / 2.0) +
                         " Hz)");
    const double w0 = 2 * M_PI * f0 / rate, cs = std::cos(w0), sn = std::sin(w0);
    double alpha;
    if (f.q)
        alpha = sn / (2 * *f.q);
    else if (f.bw)
        alpha = sn * std::sinh(std::log(2.0) / 2 * *f.bw * w0 / sn);
    else if (f.shelf())
        alpha = sn / 2 * std::sqrt((A + 1 / A) * (1 / s - 1) + 2);
    else
        alpha = sn / (2 * M_SQRT1_2);
    if (!std::isfinite(alpha))
        throw tool_error(here + ": its slope is too steep for a gain of " + g_text(g) + " dB");
    const double beta = 2 * std::sqrt(A) * alpha;
    switch (f.kind) {
    case filter_kind::peaking:
        return {1 + alpha * A, -2 * cs, 1 - alpha * A, 1 + alpha / A, -2 * cs, 1 - alpha / A};
    case filter_kind::low_shelf:
        return {A * ((A + 1) - (A - 1) * cs + beta), 2 * A * ((A - 1) - (A + 1) * cs),
                A * ((A + 1) - (A - 1) * cs - beta), (A + 1) + (A - 1) * cs + beta,
                -2 * ((A - 1) + (A + 1) * cs),       (A + 1) + (A - 1) * cs - beta};
    case filter_kind::high_shelf:
        return {A * ((A + 1) + (A - 1) * cs + beta), -2 * A * ((A - 1) + (A + 1) * cs),
                A * ((A + 1) + (A - 1) * cs - beta), (A + 1) - (A - 1) * cs + beta,
                2 * ((A - 1) - (A + 1) * cs),        (A + 1) - (A - 1) * cs - beta};
    case filter_kind::low_pass:
        return {(1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha};
    case filter_kind::high_pass:
        break;
    }
    return {(1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha};
}

// One "Filter N: ON TYPE [SLOPE dB] Fc F Hz [Gain G dB] [Q Q | BW Oct B]"
// line as the RBJ Audio EQ Cookbook designs it at rate, with the words as
// Equalizer APO reads them.
biquad parse_filter(const std::string &source, const numbered_line &line, std::string_view body,
                    uint32_t rate)
{
    const std::string here = quoted(source, line);
    filter_reader in(split_on_blanks(body), here);
    in.next(); // ON
    if (in.done())
        throw tool_error(here + ": no filter type after ON");
    filter_words f;
    read_filter_type(f, in.next(), here);
    read_filter_values(f, in);
    check_filter(f, rate, here);
    return design_filter(f, rate, here);
}

// The response of the sections at f in dB, held within kDbLimit either
// way: many filters may together reach further than a double holds (many
// low passes fall to 0 at the top), and a target's gain goes no further.
double drawn_db(const std::string &source, const std::vector<biquad> &sections, double f,
                uint32_t rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / rate);
    const auto section = [&](const biquad &s) {
        return (s.b0 + z1 * (s.b1 + z1 * s.b2)) / (s.a0 + z1 * (s.a1 + z1 * s.a2));
    };
    std::complex<double> h = 1;
    for (const biquad &s : sections)
        h *= section(s);
    double db = 20 * std::log10(std::abs(h));
    if (!std::isfinite(db)) {
        // Beyond a double's range as a product: as a sum of levels.
        db = 0;
        for (const biquad &s : sections)
            db += 20 * std::log10(std::abs(section(s)));
    }
    if (std::isnan(db))
        throw tool_error(source + ": its filters' response at " + g_text(f) +
                         " Hz is not a number");
    return std::clamp(db, -kDbLimit, kDbLimit);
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
        t.freq.push_back(f);
        t.db.push_back(drawn_db(t.source, sections, f, rate));
    }
}

// ---- Tables ------------------------------------------------------------------

// Fields of a table row: split on semicolons, else on commas, else on
// blanks. Fields not separated by commas may carry a decimal comma: a row
// of numbers between blanks with commas in them ("20 -1,5") is such a row.
struct row_fields {
    std::vector<std::string_view> fields;
    bool decimal_comma;
};

row_fields split_row(std::string_view line)
{
    if (line.find(';') != std::string_view::npos)
        return {split_on(line, ';'), true};
    std::vector<std::string_view> blanks = split_on_blanks(line);
    if (line.find(',') == std::string_view::npos)
        return {blanks, true};
    const bool numbers = blanks.size() >= 2 && std::all_of(blanks.begin(), blanks.end(), [](auto f) {
                             return parse_number(f, true).has_value();
                         });
    if (numbers)
        return {blanks, true};
    return {split_on(line, ','), false};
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

// What a table's rows showed, for the checks that need all of them.
struct table_shape {
    std::optional<numbered_line> first_row;
    bool commas = false;   // its fields are separated by commas
    std::size_t width = 0; // the most fields of a row
    bool point = false;    // a field holds a decimal point
};

// A table separated by commas, with more than two columns, no header and not
// one decimal point: "20,5,5,4" may as well be 20.5 Hz and 5.4 dB.
void check_commas(const target_curve &t, const table_shape &shape, bool header)
{
    if (shape.first_row && shape.commas && !header && shape.width > 2 && !shape.point)
        throw tool_error(quoted(t.source, *shape.first_row) +
                         " may hold decimal commas: without a header line or a decimal point, "
                         "its commas cannot be told from separators (name the columns in a "
                         "header line, or separate them with semicolons)");
}

void parse_table(target_curve &t, const std::vector<numbered_line> &lines,
                 const target_options &options)
{
    std::vector<std::string_view> header;
    std::optional<std::size_t> column;
    table_shape shape;
    for (const numbered_line &line : lines) {
        const auto &[n, text] = line;
        if (text.empty() || text[0] == '#' || text[0] == '*')
            continue;
        if (starts_with_nocase(text, "preamp:")) {
            read_preamp(t, line);
            continue;
        }
        const std::string here = t.source + ": line " + std::to_string(n);
        const row_fields row = split_row(text);
        const auto number_at = [&](std::size_t i) -> std::optional<double> {
            if (i >= row.fields.size())
                return std::nullopt;
            return row.decimal_comma ? number_in_line(row.fields[i], here)
                                     : parse_number(row.fields[i], false);
        };
        if (!column) {
            // Text before the first row (a frequency and a number beside
            // it) is a header; a header does not begin with a number.
            if (!number_at(0) || !number_at(1)) {
                if (number_at(0))
                    throw tool_error(here + ": '" + std::string(text) +
                                     "' is not a frequency and a gain");
                header = row.fields;
                continue;
            }
            column = gain_column(t, header, options);
            shape.first_row = line;
        }
        if (!row.decimal_comma && header.size() >= 2 && row.fields.size() > header.size())
            throw tool_error(quoted(t.source, line) + " has " + std::to_string(row.fields.size()) +
                             " fields where its header names " + std::to_string(header.size()) +
                             ": decimal commas in a table separated by commas? (separate its "
                             "columns with semicolons)");
        shape.commas = shape.commas || (!row.decimal_comma && row.fields.size() > 1);
        shape.width = std::max(shape.width, row.fields.size());
        shape.point = shape.point || text.find('.') != std::string_view::npos;
        const auto freq = number_at(0), db = number_at(*column);
        if (freq && !db && !t.notes.column.empty())
            throw tool_error(quoted(t.source, line) + " has no number in its column '" +
                             t.notes.column + "'");
        if (!freq || !db)
            throw tool_error(here + ": '" + std::string(text) + "' is not a frequency and a gain");
        add_point(t, *freq, *db, "line " + std::to_string(n));
    }
    check_commas(t, shape, !header.empty());
}

// The text as UTF-8 without its byte order mark; decoded holds it when it
// was UTF-16.
std::string_view as_utf8(std::string_view text, const std::string &source, std::string &decoded)
{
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
    return text;
}

std::vector<numbered_line> split_lines(std::string_view text, const std::string &source)
{
    std::vector<numbered_line> lines;
    std::size_t number = 0;
    while (!text.empty() || number == 0) {
        const std::size_t end = text.find('\n');
        if (std::min(end, text.size()) > kTargetLineLimit)
            throw tool_error(source + ": line " + std::to_string(number + 1) +
                             " is longer than 1 MiB, more than any target's line holds");
        lines.emplace_back(++number, trim(text.substr(0, end)));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string size_refusal(const std::string &source)
{
    return source + ": is larger than 16 MiB, more than any target holds";
}

// A file with a GraphicEQ: line (and perhaps Preamp: lines).
void parse_graphic_eq_file(target_curve &t, const std::vector<numbered_line> &lines)
{
    const numbered_line *curve = nullptr;
    for (const numbered_line &line : lines) {
        if (starts_with_nocase(line.second, "preamp:"))
            read_preamp(t, line);
        if (!starts_with_nocase(line.second, "graphiceq:"))
            continue;
        // Equalizer APO applies each GraphicEQ: line, one after the other.
        if (curve)
            throw tool_error(t.source + ": line " + std::to_string(line.first) +
                             ": a second GraphicEQ: line (the first is line " +
                             std::to_string(curve->first) +
                             "): the fit reads one curve (put their sum in one line)");
        curve = &line;
    }
    parse_graphic_eq(t, curve->second, curve->first);
    if (t.freq.empty())
        throw tool_error(t.source + ": no usable rows: its GraphicEQ: line is empty");
}

} // namespace

target_curve parse_target(std::string_view text, const std::string &source,
                          const target_options &options)
{
    target_curve t;
    t.source = source;
    if (text.size() > kTargetSizeLimit)
        throw tool_error(size_refusal(source));
    std::string decoded;
    const std::vector<numbered_line> lines = split_lines(as_utf8(text, source, decoded), source);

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
        parse_graphic_eq_file(t, lines);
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
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kTargetSizeLimit)
        throw tool_error(size_refusal(path));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw tool_error(path + ": cannot read it: " + std::strerror(errno));
    // A device or a pipe (/dev/zero) may never end: no more than the limit
    // and a byte is read.
    std::string text;
    char block[65536];
    while (text.size() <= kTargetSizeLimit && in.read(block, sizeof block))
        text.append(block, sizeof block);
    if (in.bad())
        throw tool_error(path + ": read error");
    text.append(block, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kTargetSizeLimit)
        throw tool_error(size_refusal(path));
    return parse_target(text, path, options);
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
