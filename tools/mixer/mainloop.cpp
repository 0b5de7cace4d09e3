#include "mixer/mainloop.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <curses.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "card/card_events.h"
#include "card/card_name.h"
#include "core/cli.h"
#include "mixer/display.h"
#include "mixer/mixer_model.h"
#include "mixer/mixer_widget.h"

namespace corvalune::tool {

namespace {

// Esc alone is told from the start of a key's sequence after this long.
constexpr int kEscapeDelayMs = 25;

// libasound's own error lines would land in the middle of the screen; the
// mixer says on its message line what failed.
void quiet_alsa_errors(const char *, int, const char *, int, const char *, ...) {}

// curses for the loop's lifetime, also when the loop ends by an exception.
struct curses_screen {
    curses_screen()
    {
        std::setlocale(LC_ALL, "");
        set_escdelay(kEscapeDelayMs);
        if (!initscr())
            throw tool_error("cannot start the terminal's screen");
        cbreak();
        noecho();
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        curs_set(0);
        snd_lib_error_set_handler(quiet_alsa_errors);
    }
    ~curses_screen()
    {
        snd_lib_error_set_handler(nullptr);
        endwin();
    }
    curses_screen(const curses_screen &) = delete;
    curses_screen &operator=(const curses_screen &) = delete;
};

// Every key the terminal has sent; false when one asks to quit.
bool read_keys(mixer_widget &widget)
{
    for (int key = getch(); key != ERR; key = getch())
        if (key != KEY_RESIZE && !widget.handle_key(key))
            return false;
    return true;
}

} // namespace

int run_mixer(int card)
{
    // Opened first, so that no change between the first read and the loop
    // goes unseen.
    card_events events(card);
    mixer_model model(card);
    mixer_widget widget(model);
    const std::string card_name = card_short_name(card);

    curses_screen screen;
    const mixer_display display;
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
    const std::vector<pollfd> card_fds = events.descriptors();
    fds.insert(fds.end(), card_fds.begin(), card_fds.end());

    for (;;) {
        display.draw(widget, card_name);
        // A window resize interrupts poll and comes from getch as KEY_RESIZE:
        // the loop draws again either way.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR)
                throw tool_error(std::string("poll: ") + std::strerror(errno));
            for (pollfd &fd : fds)
                fd.revents = 0;
        }
        // The terminal has gone: nobody is left to see the screen.
        if (fds[0].revents & (POLLHUP | POLLERR))
            return 0;
        if (events.drain(fds.data() + 1, fds.size() - 1))
            model.reload();
        if (!read_keys(widget))
            return 0;
    }
}

} // namespace corvalune::tool
