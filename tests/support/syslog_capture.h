// Captures what the process sends to the system log, from a real datagram
// socket at /dev/log, the socket glibc's syslog() writes to.
//
// The process moves into a private mount namespace once and bind-mounts its
// own socket over /dev/log there, so a log daemon, other processes and
// parallel tests neither disturb the capture nor are disturbed; programs
// that the test starts inherit the view and log into the capture too.  The
// code under test calls the real syslog().  Root makes the mount namespace
// directly; an ordinary user makes it inside a user namespace of its own,
// entered before main while the process has one thread.  Where the machine
// allows neither, the capture is not ready and says why.
#ifndef CORVALUNE_TESTS_SUPPORT_SYSLOG_CAPTURE_H
#define CORVALUNE_TESTS_SUPPORT_SYSLOG_CAPTURE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace corvalune_test {

struct SyslogMessage {
    int priority = -1; // LOG_ERR, LOG_DEBUG, ...
    int facility = -1; // LOG_USER, ... (already shifted, as the LOG_* macros are)
    std::string tag;   // the identity before ": "
    std::string text;  // the formatted message
    std::string raw;   // the datagram as received

    bool operator==(const SyslogMessage &other) const
    {
        return priority == other.priority && facility == other.facility && text == other.text;
    }
};

void PrintTo(const SyslogMessage &message, std::ostream *os);

// A message as a test expects it: priority, the default facility (LOG_USER,
// as no openlog() is called) and exact text.
SyslogMessage syslog_line(int priority, std::string text);

class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    bool ready() const { return ready_; }
    const std::string &skip_reason() const { return skip_reason_; }

    // Every message received since the capture started or since the last
    // take(), in the order sent.  Messages that the process sent before the
    // call are all included.  One capture at a time per process.
    std::vector<SyslogMessage> take();

private:
    void start();
    void stop();
    void reader();
    bool sync();

    bool ready_ = false;
    std::string skip_reason_;
    int socket_ = -1;
    int wake_[2] = {-1, -1};
    std::string socket_path_; // where the socket is bound
    std::string private_dir_; // namespace mode: directory of the socket
    bool mounted_ = false;

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable synced_;
    std::vector<SyslogMessage> messages_;
    uint64_t marker_sent_ = 0;
    uint64_t marker_seen_ = 0;
};

} // namespace corvalune_test

// Skips the running test, with the reason, when the capture cannot work here.
#define CORVALUNE_REQUIRE_SYSLOG(capture)                                                 \
    do {                                                                                  \
        if (!(capture).ready())                                                           \
            GTEST_SKIP() << "no syslog capture: " << (capture).skip_reason();             \
    } while (0)

#endif
