// The bad PCM definitions a user may write, each with what the user sees:
// snd_pcm_open's code, the lines in the system log and libasound's reports
// on standard error. README.md lists them ("Bad configurations").
#ifndef CORVALUNE_TESTS_SUPPORT_BAD_CONFIGURATIONS_H
#define CORVALUNE_TESTS_SUPPORT_BAD_CONFIGURATIONS_H

#include <functional>
#include <string>
#include <vector>

namespace corvalune_test {

struct BadConfiguration {
    const char *label;
    std::string body; // the PCM's definition after "type corvalune"
    std::function<int()> code;
    std::vector<std::string> syslog;
    std::vector<std::string> reports;
    // Refused only once the control device is open: the row needs a card.
    bool needs_card = false;
};

// Every row, with `slave` (a "slave" key and a newline) where a row plays
// on the card's slave rather than one of its own. On a machine without a
// card, the rows that need none keep their outcome over a null slave.
std::vector<BadConfiguration> bad_configurations(const std::string &slave);

class AlsaErrorCapture;
class SyslogCapture;

// Expects the system log (LOG_ERR lines) and libasound's reports since each
// capture was last taken to say exactly what row c says; takes both.
void expect_reported(const BadConfiguration &c, SyslogCapture &log, AlsaErrorCapture &reports);

} // namespace corvalune_test

#endif
