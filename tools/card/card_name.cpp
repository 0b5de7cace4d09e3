/*
 * Asks ALSA for a card's name and copies it before freeing the library's string; failure yields
 * the number.
 */
#include "card/card_name.h"

#include <alsa/asoundlib.h>
#include <cstdlib>

namespace corvalune::tool {

std::string card_short_name(int card)
{
    char *name = nullptr;
    if (snd_card_get_name(card, &name) < 0 || !name)
        return "card " + std::to_string(card);
    std::string text(name);
    std::free(name);
    return text;
}

} // namespace corvalune::tool
