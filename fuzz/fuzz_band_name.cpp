// The band-name check on arbitrary names: it must accept exactly the names
// that follow the band pattern, give their band, and leave the band output
// alone for every other name.
#include <cstdint>
#include <cstring>
#include <string>

#include "band_names.h"
#include "fuzz_support.h"
#include "plugin_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // A control name is a C string: it ends at the first NUL.
    const char *text = reinterpret_cast<const char *>(bytes);
    const std::string name(text, strnlen(text, size));

    constexpr uint32_t untouched = 0xdeadbeef;
    uint32_t band = untouched;
    const int valid = plugin_control_get_band_index(name.c_str(), &band);
    const auto expected = corvalune_fuzz::expected_band(name);

    if (expected) {
        CORVALUNE_FUZZ_CHECK(valid == 1, "refused: " + name);
        CORVALUNE_FUZZ_CHECK(band == *expected, "wrong band for: " + name);
    } else {
        CORVALUNE_FUZZ_CHECK(valid == 0, "accepted: " + name);
        CORVALUNE_FUZZ_CHECK(band == untouched, "band stored for a refused name: " + name);
    }
    return 0;
}
