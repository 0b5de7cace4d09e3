// The fit's readers of target files (tables, GraphicEQ: lines, Equalizer
// APO filters, in UTF-8 or UTF-16) and of --fit-range on arbitrary text:
// each either refuses with the tool's own error or gives a curve the fit
// can use, at strictly increasing frequencies with gains within 200 dB.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/cli.h"
#include "fit/fit_target.h"
#include "fuzz_support.h"

namespace {

// Rates the tool offers; the first byte of the input chooses one and
// whether --fit-column is given.
constexpr uint32_t kRates[] = {8000, 16000, 32000, 44100, 48000, 96000};

void check_curve(const corvalune::tool::target_curve &t, uint32_t rate)
{
    CORVALUNE_FUZZ_CHECK(!t.freq.empty(), "a curve without points");
    CORVALUNE_FUZZ_CHECK(t.freq.size() == t.db.size(), "points and gains differ in number");
    for (std::size_t i = 0; i < t.freq.size(); i++) {
        CORVALUNE_FUZZ_CHECK(t.freq[i] > 0 && std::isfinite(t.freq[i]), std::to_string(t.freq[i]));
        CORVALUNE_FUZZ_CHECK(i == 0 || t.freq[i] > t.freq[i - 1], "frequencies not increasing");
        CORVALUNE_FUZZ_CHECK(std::isfinite(t.db[i]), "a gain that is not finite");
    }
    for (std::size_t i = 0; i < t.freq.size(); i++) {
        CORVALUNE_FUZZ_CHECK(t.freq[i] <= 1e6, std::to_string(t.freq[i]));
        CORVALUNE_FUZZ_CHECK(std::fabs(t.db[i]) <= 200, std::to_string(t.db[i]));
    }
    if (t.notes.filters_rate != 0) {
        CORVALUNE_FUZZ_CHECK(t.notes.filters_rate == rate, "filters drawn at another rate");
        CORVALUNE_FUZZ_CHECK(t.freq.back() < rate / 2.0, "drawn above half the rate");
    }
    if (t.notes.preamp)
        CORVALUNE_FUZZ_CHECK(std::isfinite(*t.notes.preamp), "a preamp that is not finite");
    // The curve read between its points.
    const double f = std::sqrt(t.freq.front() * t.freq.back());
    const double v = corvalune::tool::target_at(t, f);
    CORVALUNE_FUZZ_CHECK(!std::isnan(v), "target_at gave NaN");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t choice = bytes[0];
    const std::string_view text(reinterpret_cast<const char *>(bytes + 1), size - 1);

    corvalune::tool::target_options options;
    options.rate = kRates[choice % std::size(kRates)];
    if (choice & 0x80)
        options.column = "equalization";
    try {
        check_curve(corvalune::tool::parse_target(text, "fuzz", options), options.rate);
    } catch (const corvalune::tool::tool_error &) {
    } catch (const corvalune::tool::usage_error &) {
    }

    try {
        const auto range = corvalune::tool::parse_fit_range(text);
        CORVALUNE_FUZZ_CHECK(range.lo > 0 && range.hi > range.lo && std::isfinite(range.hi),
                             std::string(text));
    } catch (const corvalune::tool::usage_error &) {
    }
    return 0;
}
