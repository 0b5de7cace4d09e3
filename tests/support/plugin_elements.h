// The eleven controls the plugin makes, as a client of the card names them.
#ifndef CORVALUNE_TESTS_SUPPORT_PLUGIN_ELEMENTS_H
#define CORVALUNE_TESTS_SUPPORT_PLUGIN_ELEMENTS_H

#include "support/band_names.h"
#include "support/card.h"

namespace corvalune_test {

inline const Element kEnabled{kEnabledName};

// Band band's gain control at index 0.
inline Element band_element(int band)
{
    return {band_control_name(static_cast<unsigned>(band))};
}

} // namespace corvalune_test

#endif
