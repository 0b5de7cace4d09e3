#include "support/syslog_capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace corvalune_test {

namespace {

constexpr const char *dev_log = "/dev/log";
constexpr const char *marker_prefix = "\x01corvalune-syslog-capture-marker ";

std::string errno_text(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

bool make_address(const std::string &path, sockaddr_un *address)
{
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path))
        return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    return written == static_cast<ssize_t>(text.size());
}

// The process's own mount namespace, entered once and kept: mounts made in it
// stay invisible to the rest of the machine.  Root has the right to make one;
// an ordinary user gets it inside a user namespace of its own, in which it
// keeps its uid and gid (each mapped to itself) and holds the capabilities
// to mount there.  The programs it starts lose those capabilities at exec,
// as any unprivileged program does, but see the same mounts.
struct private_namespace {
    bool entered = false;
    bool user_namespace = false;
    std::string failure;
};

private_namespace &the_namespace()
{
    static private_namespace state;
    return state;
}

bool enter_user_namespace(std::string *failure)
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // The kernel lets only a process of one thread make a user namespace.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        *failure = errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        return false;
    }
    // An unprivileged process may map its gid only after giving up setgroups.
    if (!write_text("/proc/self/setgroups", "deny")) {
        *failure = errno_text("writing /proc/self/setgroups");
        return false;
    }
    if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) {
        *failure = errno_text("writing /proc/self/uid_map");
        return false;
    }
    if (!write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        *failure = errno_text("writing /proc/self/gid_map");
        return false;
    }
    return true;
}

bool enter_private_mount_namespace(std::string *reason)
{
    private_namespace &state = the_namespace();
    if (state.entered)
        return true;
    if (!state.failure.empty()) {
        *reason = state.failure;
        return false;
    }
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            state.failure = errno_text("unshare(CLONE_NEWNS)");
    } else if (enter_user_namespace(&state.failure)) {
        state.user_namespace = true;
    }
    if (state.failure.empty() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        state.failure = errno_text("making mounts private");
    if (state.failure.empty()) {
        state.entered = true;
        return true;
    }
    *reason = state.failure;
    return false;
}

// An ordinary user can make a user namespace only while the process has one
// thread, so it is entered before main; root makes its mount namespace when
// the first capture starts.
[[maybe_unused]] const bool entered_before_main = [] {
    if (geteuid() != 0) {
        std::string reason;
        enter_private_mount_namespace(&reason);
    }
    return true;
}();

// Lays a fresh /dev over the old one, every entry of the old one bound into
// it, so that /dev/log can be made where only root could make it: for a
// user namespace on a machine without a log daemon.
bool rebuild_dev(std::string *reason)
{
    char old_dev[] = "/tmp/corvalune-dev-XXXXXX";
    if (mkdtemp(old_dev) == nullptr) {
        *reason = errno_text("mkdtemp");
        return false;
    }
    const std::string old = old_dev;
    if (mount("/dev", old_dev, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *reason = errno_text("binding /dev aside");
        rmdir(old_dev);
        return false;
    }
    bool made = mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == 0;
    if (!made)
        *reason = errno_text("mounting a tmpfs over /dev");
    DIR *dir = made ? opendir(old_dev) : nullptr;
    while (dir != nullptr) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string from = old + "/" + name;
        const std::string to = std::string("/dev/") + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = '\0';
                (void)!symlink(target, to.c_str());
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            mkdir(to.c_str(), 0755);
        } else {
            const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
        mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    if (dir != nullptr)
        closedir(dir);
    // The entries hold their own mounts: the old /dev's place can go.
    umount2(old_dev, MNT_DETACH);
    rmdir(old_dev);
    return made;
}

// Without a log daemon there is nothing at /dev/log to mount over: a
// placeholder file serves, and stays, since other test processes may have
// their own socket mounted on it. Processes outside a capture then find no
// socket there and their syslog() drops the line, as with no daemon.
bool make_dev_log(std::string *reason)
{
    if (access(dev_log, F_OK) == 0)
        return true;
    if (the_namespace().user_namespace && errno == ENOENT && !rebuild_dev(reason))
        return false;
    const int placeholder = open(dev_log, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (placeholder < 0) {
        *reason = errno_text("creating /dev/log");
        return false;
    }
    close(placeholder);
    return true;
}

SyslogMessage parse_datagram(const char *data, size_t size)
{
    SyslogMessage message;
    message.raw.assign(data, size);
    const std::string &raw = message.raw;
    // "<PRI>Mmm dd hh:mm:ss TAG: TEXT", as glibc formats it.
    if (raw.size() < 3 || raw[0] != '<') {
        message.text = raw;
        return message;
    }
    const size_t close = raw.find('>');
    if (close == std::string::npos) {
        message.text = raw;
        return message;
    }
    const int pri = atoi(raw.substr(1, close - 1).c_str());
    message.priority = LOG_PRI(pri);
    message.facility = pri & LOG_FACMASK;
    constexpr size_t timestamp_length = 16; // "Mmm dd hh:mm:ss "
    const size_t tag_start = close + 1 + timestamp_length;
    const size_t separator = raw.find(": ", tag_start);
    if (tag_start > raw.size() || separator == std::string::npos) {
        message.text = raw.substr(std::min(raw.size(), close + 1));
        return message;
    }
    message.tag = raw.substr(tag_start, separator - tag_start);
    message.text = raw.substr(separator + 2);
    return message;
}

} // namespace

void PrintTo(const SyslogMessage &message, std::ostream *os)
{
    static const char *const names[] = {"EMERG", "ALERT", "CRIT",  "ERR",
                                        "WARNING", "NOTICE", "INFO", "DEBUG"};
    if (message.priority >= 0 && message.priority < 8)
        *os << "LOG_" << names[message.priority];
    else
        *os << "priority " << message.priority;
    *os << " \"" << message.text << "\"";
}

SyslogMessage syslog_line(int priority, std::string text)
{
    SyslogMessage message;
    message.priority = priority;
    message.facility = LOG_USER;
    message.text = std::move(text);
    return message;
}

SyslogCapture::SyslogCapture()
{
    start();
}

SyslogCapture::~SyslogCapture()
{
    stop();
}

void SyslogCapture::start()
{
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        skip_reason_ = errno_text("socket");
        return;
    }
    // Room for bursts; the reader thread drains the socket all the time, so
    // the sender never waits on the short datagram queue either.
    const int buffer = 1 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));

    // Our socket is laid over /dev/log in this process's private view of the
    // mounts only: the lines of other processes (parallel tests, a log
    // daemon's clients) never mix into the capture, and the process and the
    // programs it starts log into it.
    if (!enter_private_mount_namespace(&skip_reason_))
        return;
    if (!make_dev_log(&skip_reason_))
        return;
    char dir[] = "/tmp/corvalune-syslog-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        skip_reason_ = errno_text("mkdtemp");
        return;
    }
    private_dir_ = dir;
    socket_path_ = private_dir_ + "/log";
    sockaddr_un address;
    make_address(socket_path_, &address);
    if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        skip_reason_ = errno_text("binding the private log socket");
        return;
    }
    if (mount(socket_path_.c_str(), dev_log, nullptr, MS_BIND, nullptr) != 0) {
        skip_reason_ = errno_text("bind-mounting over /dev/log");
        return;
    }
    mounted_ = true;

    if (pipe2(wake_, O_CLOEXEC) != 0) {
        skip_reason_ = errno_text("pipe2");
        return;
    }
    // glibc keeps its log connection open between calls: drop it so the next
    // syslog() connects to this socket.
    closelog();
    thread_ = std::thread(&SyslogCapture::reader, this);
    ready_ = true;
}

void SyslogCapture::stop()
{
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!write(wake_[1], &byte, 1);
        thread_.join();
    }
    // Let the next syslog() connect afresh rather than to this socket.
    closelog();
    if (mounted_)
        umount2(dev_log, MNT_DETACH);
    if (socket_ >= 0)
        close(socket_);
    if (!private_dir_.empty()) {
        unlink(socket_path_.c_str());
        rmdir(private_dir_.c_str());
    }
    for (int fd : wake_) {
        if (fd >= 0)
            close(fd);
    }
}

void SyslogCapture::reader()
{
    std::vector<char> buffer(65536);
    const std::string prefix = marker_prefix;
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const ssize_t n = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            continue;
        std::string_view datagram(buffer.data(), static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        if (datagram.substr(0, prefix.size()) == prefix) {
            marker_seen_ = std::strtoull(std::string(datagram.substr(prefix.size())).c_str(),
                                         nullptr, 10);
            synced_.notify_all();
        } else {
            messages_.push_back(parse_datagram(buffer.data(), static_cast<size_t>(n)));
        }
    }
}

// Sends a numbered marker to the socket and waits until the reader has seen
// it: everything sent before it has then been collected, since syslog() has
// queued its datagram on the receiving socket before it returns, and that
// socket hands datagrams out in the order they were queued.
bool SyslogCapture::sync()
{
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0)
        return false;
    sockaddr_un address;
    make_address(socket_path_, &address);
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        number = ++marker_sent_;
    }
    const std::string marker = marker_prefix + std::to_string(number);
    const ssize_t sent = sendto(sender, marker.data(), marker.size(), 0,
                                reinterpret_cast<sockaddr *>(&address), sizeof(address));
    close(sender);
    if (sent < 0)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return synced_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return marker_seen_ >= number; });
}

std::vector<SyslogMessage> SyslogCapture::take()
{
    if (!ready_)
        return {};
    if (!sync())
        fprintf(stderr, "syslog capture: the reader did not catch up\n");
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SyslogMessage> taken;
    taken.swap(messages_);
    return taken;
}

} // namespace corvalune_test
