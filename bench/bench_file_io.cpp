// corvalune-eq's own reading and writing without the equalizer: the file
// path of the tool with the equalizer switched off, which copies the samples
// block by block as the tool equalizes them. bench/peers.sh subtracts its
// time from the tool's.
#include <cstdio>
#include <exception>

#include "sound/sound_file.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    try {
        corvalune::tool::equalize_file(argv[1], argv[2], corvalune::tool::band_gains{}, false);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
