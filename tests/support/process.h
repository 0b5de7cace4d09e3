// Runs real programs (aplay, arecord, amixer, alsactl) from tests.
#ifndef CORVALUNE_TESTS_SUPPORT_PROCESS_H
#define CORVALUNE_TESTS_SUPPORT_PROCESS_H

#include <string>
#include <sys/types.h>

namespace corvalune_test {

struct command_result {
    int exit_code = -1; // the program's exit code, or 128 + signal
    std::string output; // standard output and standard error together
};

// Runs a shell command line and waits for it.
command_result run_command(const std::string &command);

// A shell command line running in the background until wait() or the end of
// the object (which waits for it).
class background_command {
public:
    explicit background_command(const std::string &command);
    ~background_command();
    background_command(const background_command &) = delete;
    background_command &operator=(const background_command &) = delete;

    command_result wait();
    // Sends SIGINT, as a user's Ctrl-C would.
    void interrupt();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool done_ = false;
    command_result result_;
};

// Single-quotes a word for the shell.
std::string shell_quote(const std::string &word);

} // namespace corvalune_test

#endif
