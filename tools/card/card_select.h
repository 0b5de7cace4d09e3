// Which sound card a user means: its number ("1") or its ALSA id
// ("Loopback"), as ALSA's own programs take it.
#ifndef CORVALUNE_TOOLS_CARD_SELECT_H
#define CORVALUNE_TOOLS_CARD_SELECT_H

#include <string>
#include <string_view>

namespace corvalune::tool {

// The number of the card named `text`; throws usage_error naming `option`
// when there is no such card.
int card_by_name(std::string_view text, std::string_view option);

// "Dummy": the card's short name, or "card N" when it has none.
std::string card_short_name(int card);

} // namespace corvalune::tool

#endif
