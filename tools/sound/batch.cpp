/*
 * Runs one conversion callback over a list of inputs on several threads and reports to standard
 * error. The workers, the calling thread among them, draw indexes from a shared atomic counter;
 * each file ends as written, kept or failed, and that outcome feeds the counts and the progress
 * line. One mutex guards the counts, the claimed output names and the terminal line. The summary
 * is printed after the workers have been joined, and its failure count is the result.
 */
#include "sound/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corvalune::tool {

namespace {

using clock_type = std::chrono::steady_clock;

enum class file_outcome { written, kept, failed };

// What the workers share: the next input to take, the counts so far, and
// standard error, which one of them writes at a time.
class batch_run {
public:
    batch_run(const batch_request &request, const char *program)
        : request_(request), program_(program), terminal_(isatty(STDERR_FILENO) == 1),
          start_(clock_type::now())
    {
    }

    void work()
    {
        // The atomic increment gives each index to one worker; a worker that draws an index past
        // the end stops.
        for (std::size_t i; (i = next_++) < request_.inputs.size();)
            finish(one_file(i));
    }

    std::size_t summarize()
    {
        const std::lock_guard lock(mutex_);
        clear_progress();
        const double seconds =
            std::chrono::duration<double>(clock_type::now() - start_).count();
        std::fprintf(stderr, "%s: %zu file%s: %zu written, %zu kept, %zu failed, in %.1f s\n",
                     program_, request_.inputs.size(), request_.inputs.size() == 1 ? "" : "s",
                     counts_[0], counts_[1], counts_[2], seconds);
        return counts_[2];
    }

private:
    file_outcome one_file(std::size_t i)
    {
        const std::string &input = request_.inputs[i];
        const std::string output = batch_output_name(input, request_.dir, request_.type);
        struct stat st {};
        if (!request_.force && stat(output.c_str(), &st) == 0) {
            say(output + ": exists, kept (--force replaces it)");
            return file_outcome::kept;
        }
        // A claim stays even when the conversion fails, so a second input of the same output name
        // is refused whatever became of the first.
        if (!claim(output)) {
            say(input + ": failed: " + output + " is the output of another INPUT too");
            return file_outcome::failed;
        }
        // Workers call this concurrently, so the callback must allow that. Catching here turns an
        // exception into one failed file, where escaping a thread would end the program.
        try {
            const std::string notes = request_.run(input, output);
            if (!notes.empty())
                say_raw(notes);
            return file_outcome::written;
        } catch (const std::exception &e) {
            say(std::string("failed: ") + e.what());
            return file_outcome::failed;
        }
    }

    // Two inputs of one name in different folders would write one output.
    bool claim(const std::string &output)
    {
        const std::lock_guard lock(mutex_);
        return claimed_.insert(output).second;
    }

    void say(const std::string &line) { say_raw(std::string(program_) + ": " + line + "\n"); }

    // The text must end in a newline, because the progress line is redrawn right behind it. The
    // lock covers erasing, printing and redrawing, so workers cannot mix their output.
    void say_raw(const std::string &text)
    {
        const std::lock_guard lock(mutex_);
        clear_progress();
        std::fputs(text.c_str(), stderr);
        show_progress();
    }

    void finish(file_outcome outcome)
    {
        const std::lock_guard lock(mutex_);
        // The enumerators' order is the index order that the summary prints.
        counts_[static_cast<int>(outcome)]++;
        done_++;
        clear_progress();
        show_progress();
    }

    // The progress line, on a terminal only: files done and, from the pace
    // so far, the time left.
    void show_progress()
    {
        if (!terminal_ || done_ == 0 || done_ == request_.inputs.size())
            return;
        const double seconds =
            std::chrono::duration<double>(clock_type::now() - start_).count();
        // With 3 of 12 files done in 6 s, this gives 6 / 3 * 9 = 18 s.
        const double left = seconds / done_ * (request_.inputs.size() - done_);
        std::fprintf(stderr, "%s: %zu of %zu files done, about %.0f s left", program_, done_,
                     request_.inputs.size(), left);
        std::fflush(stderr);
        shown_ = true;
    }

    // Like show_progress, this expects the caller to hold the mutex, which is not recursive.
    void clear_progress()
    {
        if (shown_)
            std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

    // Held by reference, so the request must outlive the run.
    const batch_request &request_;
    const char *program_;
    const bool terminal_;
    const clock_type::time_point start_;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::size_t counts_[3] = {};
    std::size_t done_ = 0;
    bool shown_ = false;
    std::set<std::string> claimed_;
};

} // namespace

std::string batch_output_name(const std::string &input, const std::string &dir,
                              const std::string &type)
{
    const std::size_t slash = input.rfind('/');
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    if (!type.empty()) {
        // Only the last extension goes: "a/x.tar.gz" with type "wav" becomes "x.tar.wav". A
        // leading dot is no extension, so ".x" becomes ".x.wav".
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0)
            name.erase(dot);
        name += "." + type;
    }
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::size_t run_batch(const batch_request &request, const char *program)
{
    // hardware_concurrency may return 0, which the clamp raises to 1. Three inputs never start
    // more than three jobs, and an empty list starts no extra thread.
    unsigned jobs = request.jobs ? request.jobs : std::thread::hardware_concurrency();
    jobs = std::clamp(jobs, 1u, kMaxBatchJobs);
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, request.inputs.size()));
    batch_run run(request, program);
    std::vector<std::thread> workers;
    for (unsigned j = 1; j < jobs; j++)
        workers.emplace_back([&run] { run.work(); });
    run.work();
    for (std::thread &worker : workers)
        worker.join();
    return run.summarize();
}

} // namespace corvalune::tool
