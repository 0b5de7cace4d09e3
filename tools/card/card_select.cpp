/*
 * Resolves a user's text to a card number through ALSA, refusing empty text before the lookup, and
 * fetches a card's name for display.
 */
#include "card/card_select.h"

#include <alsa/asoundlib.h>
#include <cstdlib>

#include "core/cli.h"

namespace corvalune::tool {

int card_by_name(std::string_view text, std::string_view option)
{
    // A string_view need not end in a null character, which the C call requires.
    const std::string name(text);
    // snd_card_get_index takes both forms: a number below 32, or an id.
    const int card = name.empty() ? -ENODEV : snd_card_get_index(name.c_str());
    if (card < 0)
        throw usage_error(std::string(option) + ": no sound card '" + name +
                          "' (give its number or its id, as aplay -l lists them)");
    return card;
}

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
