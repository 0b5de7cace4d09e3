// corvalune-mixer's one loop: it waits in poll on the terminal and on the
// card's control events together, so that a key and a change made by any
// other mixer both redraw at once, and nothing runs while neither comes.
#ifndef CORVALUNE_TOOLS_MIXER_MAINLOOP_H
#define CORVALUNE_TOOLS_MIXER_MAINLOOP_H

namespace corvalune::tool {

// Runs the mixer on card until the user quits; 0 then. Throws tool_error
// when the card's controls cannot be opened.
int run_mixer(int card);

} // namespace corvalune::tool

#endif
