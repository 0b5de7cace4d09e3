// The name a sound card goes by, for a program's title.
#ifndef CORVALUNE_TOOLS_CARD_NAME_H
#define CORVALUNE_TOOLS_CARD_NAME_H

#include <string>

namespace corvalune::tool {

// "Dummy": the card's short name, or "card N" when it has none.
std::string card_short_name(int card);

} // namespace corvalune::tool

#endif
