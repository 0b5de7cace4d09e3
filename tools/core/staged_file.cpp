#include "core/staged_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cli.h"

namespace corvalune::tool {

namespace {

// The temporary files that exist now, where a signal handler can find them:
// fixed storage, written only while every signal is blocked, so the handler
// never sees a half-written name.
struct pending_file {
    volatile sig_atomic_t used = 0;
    char path[PATH_MAX] = {};
};
// One per file a batch writes at once (-j), and a few more.
constexpr int kPendingFiles = 72;
pending_file pending_files[kPendingFiles];

// What each signal did before the handler took it over.
struct sigaction previous_actions[NSIG];
bool handlers_installed = false;
// Threads that stage files at once (a batch) take their slots one by one;
// the signal handler never takes it.
std::mutex slots_mutex;

// Signals whose default action does not end the program: nothing to clean
// up, and they stay as they are. SIGKILL and SIGSTOP cannot be caught.
bool leaves_program_running(int signal)
{
    switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
        return true;
    default:
        return false;
    }
}

// Removes every temporary file, then lets the signal do what it did before
// (end the program, as a rule). Only async-signal-safe calls: unlink,
// sigaction, raise. The signal stays blocked until the handler returns and
// is delivered again then, under the restored action.
extern "C" void remove_pending_files(int signal)
{
    const int saved_errno = errno;
    for (pending_file &file : pending_files)
        if (file.used)
            unlink(file.path);
    sigaction(signal, &previous_actions[signal], nullptr);
    raise(signal);
    errno = saved_errno;
}

void install_handlers()
{
    if (handlers_installed)
        return;
    handlers_installed = true;
    struct sigaction action {};
    action.sa_handler = remove_pending_files;
    sigfillset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; signal++) {
        if (leaves_program_running(signal))
            continue;
        // A signal the program was started with ignored (nohup's SIGHUP, a
        // background job's SIGINT) stays ignored; glibc's own real-time
        // signals refuse a handler.
        if (sigaction(signal, nullptr, &previous_actions[signal]) != 0 ||
            previous_actions[signal].sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
}

// Every signal blocked in this thread for the life of the object.
class signals_blocked {
public:
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t saved_;
};

[[noreturn]] void cannot_write(const std::string &target, int error)
{
    throw tool_error(target + ": cannot write it: " + std::strerror(error));
}

// The file a path names once its symbolic links are followed (as far as
// they lead; a dangling link gives the file it would name), so that a
// link's target is written through, as cp writes it, and the link stays.
std::string through_links(const std::string &path)
{
    std::string at = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        std::string to(PATH_MAX, '\0');
        const ssize_t n = readlink(at.c_str(), to.data(), to.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= to.size())
            return at;
        to.resize(static_cast<std::size_t>(n));
        const std::size_t slash = at.rfind('/');
        at = to[0] == '/' || slash == std::string::npos ? to : at.substr(0, slash + 1) + to;
    }
    return at;
}

} // namespace

staged_file::staged_file(std::string target)
    : target_(std::move(target)), written_(through_links(target_))
{
    const std::size_t slash = written_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : written_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? written_ : written_.substr(slash + 1);
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            cannot_write(target_, EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe (/dev/null, /dev/stdout) is written as it
            // is: it cannot be replaced, and must not be.
            fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0)
                cannot_write(target_, errno);
            path_ = target_;
            return;
        }
        // A file its owner made read-only stays as it is, as it would if it
        // were written in place.
        if (access(target_.c_str(), W_OK) != 0)
            cannot_write(target_, errno);
        mode_ = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode_ = 0666 & ~mask;
    }
    if (base.empty())
        cannot_write(target_, EISDIR);

    // ".NAME.XXXXXX" beside the target: hidden, and on the same file system,
    // so that the rename is atomic. A long name is shortened to leave room.
    std::string pattern = dir + "." + base.substr(0, 200) + ".XXXXXX";
    if (pattern.size() >= PATH_MAX)
        cannot_write(target_, ENAMETOOLONG);
    int error = 0;
    {
        const signals_blocked blocked;
        const std::lock_guard lock(slots_mutex);
        install_handlers();
        for (int i = 0; i < kPendingFiles && slot_ < 0; i++)
            if (!pending_files[i].used)
                slot_ = i;
        if (slot_ < 0) {
            error = EMFILE;
        } else {
            fd_ = mkostemp(pattern.data(), O_CLOEXEC);
            if (fd_ < 0) {
                error = errno;
                slot_ = -1;
            } else {
                std::memcpy(pending_files[slot_].path, pattern.c_str(), pattern.size() + 1);
                pending_files[slot_].used = 1;
            }
        }
    }
    if (fd_ < 0)
        cannot_write(target_, error);
    path_ = pattern;
}

staged_file::~staged_file()
{
    discard();
}

void staged_file::discard()
{
    if (slot_ >= 0) {
        const signals_blocked blocked;
        const std::lock_guard lock(slots_mutex);
        unlink(path_.c_str());
        pending_files[slot_].used = 0;
        slot_ = -1;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void staged_file::commit()
{
    if (fd_ < 0)
        cannot_write(target_, EBADF);
    if (slot_ < 0) {
        const int rc = close(fd_);
        fd_ = -1;
        if (rc != 0)
            cannot_write(target_, errno);
        return;
    }
    // On the disk before it takes the target's name: a crash right after the
    // rename must not leave an empty file there either.
    int error = 0;
    if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0)
        error = errno;
    if (close(fd_) != 0 && error == 0)
        error = errno;
    fd_ = -1;
    if (error != 0) {
        discard();
        cannot_write(target_, error);
    }
    {
        const signals_blocked blocked;
        const std::lock_guard lock(slots_mutex);
        if (rename(path_.c_str(), written_.c_str()) != 0) {
            error = errno;
            unlink(path_.c_str());
        }
        pending_files[slot_].used = 0;
        slot_ = -1;
    }
    if (error != 0)
        cannot_write(target_, error);
}

} // namespace corvalune::tool
