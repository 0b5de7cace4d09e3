// Captures the reports that go through libasound's error reporter
// (snd_lib_error): libasound's own and those made in its SNDERR form.
#ifndef CORVALUNE_TESTS_SUPPORT_ALSA_ERROR_CAPTURE_H
#define CORVALUNE_TESTS_SUPPORT_ALSA_ERROR_CAPTURE_H

#include <ostream>
#include <string>
#include <vector>

namespace corvalune_test {

struct AlsaErrorReport {
    std::string file;     // source file as the reporter gave it
    int line = 0;
    std::string function;
    int err = 0;          // errno passed along (0 for SNDERR)
    std::string message;  // the format applied to its arguments
};

void PrintTo(const AlsaErrorReport &report, std::ostream *os);

// Installs its handler with snd_lib_error_set_handler for its lifetime and
// puts libasound's default reporter back afterwards.  One at a time.
class AlsaErrorCapture {
public:
    AlsaErrorCapture();
    ~AlsaErrorCapture();
    AlsaErrorCapture(const AlsaErrorCapture &) = delete;
    AlsaErrorCapture &operator=(const AlsaErrorCapture &) = delete;

    // Reports since the start or the last take(), in order.
    std::vector<AlsaErrorReport> take();
    // The same, only those made in the given function.
    std::vector<AlsaErrorReport> take_from(const std::string &function);
};

// The text of the source line that a report names, or "" when the file
// cannot be read.
std::string source_line(const AlsaErrorReport &report);

} // namespace corvalune_test

#endif
