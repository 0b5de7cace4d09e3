// A program running in a terminal, as a user runs it: a tmux session of a
// given size, driven by key names (send-keys) and read back as the screen's
// text (capture-pane). tmux's socket lives in a folder the caller gives.
#ifndef CORVALUNE_TESTS_SUPPORT_TERMINAL_SESSION_H
#define CORVALUNE_TESTS_SUPPORT_TERMINAL_SESSION_H

#include <chrono>
#include <functional>
#include <string>

namespace corvalune_test {

class terminal_session {
public:
    // Starts command (a shell command line) in a session `name`, columns x
    // rows, with TERM=xterm-256color; ok() says whether tmux started it.
    terminal_session(const std::string &socket_dir, const std::string &name,
                     const std::string &command, int columns, int rows);
    ~terminal_session(); // kills the session
    terminal_session(const terminal_session &) = delete;
    terminal_session &operator=(const terminal_session &) = delete;

    bool ok() const { return ok_; }

    // tmux key names or text ("Up", "PageDown", "q", "Enter").
    void send_keys(const std::string &keys);

    std::string screen();

    // Reads the screen every 50 ms until `done` holds for its text or
    // `limit` has passed; the last text read, and whether `done` held.
    bool wait_for(const std::function<bool(const std::string &)> &done,
                  std::chrono::milliseconds limit, std::string &text);

private:
    std::string tmux_, name_;
    bool ok_ = false;
};

// Whether tmux can run here.
bool have_tmux();

} // namespace corvalune_test

#endif
