// The label part of band control names: the input chooses the band digit
// and the six free characters, and is otherwise the text that follows them.
// A name is valid exactly when that text is the band's own label; the
// centre frequency of a valid band is the label's number (times 1000 for a
// kilohertz label), as the engine receives it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "band_names.h"
#include "fuzz_support.h"
#include "plugin_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    FuzzedDataProvider data(bytes, size);
    const char free_char = data.ConsumeIntegral<char>();
    const char digit = static_cast<char>('0' + data.ConsumeIntegralInRange(0, PLUGIN_CONTROL_N_BANDS - 1));
    std::string free_six = data.ConsumeBytesAsString(6);
    free_six.resize(6, ' ');
    std::string label = data.ConsumeRemainingBytesAsString();

    std::string name = std::string(PLUGIN_CONTROL_BAND_PREFIX) + free_char + digit + free_six + label;
    name.resize(std::char_traits<char>::length(name.c_str())); // a C string ends at NUL

    uint32_t band = 99;
    const int valid = plugin_control_get_band_index(name.c_str(), &band);
    const auto expected = corvalune_fuzz::expected_band(name);
    CORVALUNE_FUZZ_CHECK(valid == (expected ? 1 : 0), "verdict on: " + name);
    if (!expected)
        return 0;
    CORVALUNE_FUZZ_CHECK(band == *expected, "band of: " + name);

    double frequencies[PLUGIN_CONTROL_N_BANDS];
    plugin_control_get_center_frequencies(frequencies);
    const std::string own_label(band_labels[band]);
    double want = std::strtod(own_label.c_str(), nullptr);
    if (own_label.find('k') != std::string::npos)
        want *= 1000.0;
    CORVALUNE_FUZZ_CHECK(frequencies[band] == want, "centre frequency of: " + name);
    return 0;
}
