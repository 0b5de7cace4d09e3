#include "support/terminal_session.h"

#include <thread>

#include "support/process.h"

namespace corvalune_test {

terminal_session::terminal_session(const std::string &socket_dir, const std::string &name,
                                   const std::string &command, int columns, int rows)
    : tmux_("env TERM=xterm-256color TMUX_TMPDIR=" + shell_quote(socket_dir) + " tmux "),
      name_(name)
{
    ok_ = run_command(tmux_ + "new-session -d -s " + shell_quote(name_) + " -x " +
                      std::to_string(columns) + " -y " + std::to_string(rows) + " " +
                      shell_quote(command))
              .exit_code == 0;
}

terminal_session::~terminal_session()
{
    if (ok_)
        run_command(tmux_ + "kill-session -t " + shell_quote(name_));
}

void terminal_session::send_keys(const std::string &keys)
{
    run_command(tmux_ + "send-keys -t " + shell_quote(name_) + " " + keys);
}

std::string terminal_session::screen()
{
    return run_command(tmux_ + "capture-pane -p -t " + shell_quote(name_)).output;
}

bool terminal_session::wait_for(const std::function<bool(const std::string &)> &done,
                                std::chrono::milliseconds limit, std::string &text)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        text = screen();
        if (done(text))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool have_tmux()
{
    return run_command("command -v tmux").exit_code == 0;
}

} // namespace corvalune_test
