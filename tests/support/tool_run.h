// The built programs of tools/ run as users run them, on files in a scratch
// folder, and the sound files they read and write, for the suites of
// corvalune-eq and corvalune-measure (which link libsndfile through the
// tools' library).
#ifndef CORVALUNE_TESTS_SUPPORT_TOOL_RUN_H
#define CORVALUNE_TESTS_SUPPORT_TOOL_RUN_H

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace corvalune_test {

struct run_result {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A fresh folder under the test's temporary folder, removed with its files.
class scratch_dir {
public:
    // prefix: the start of the folder's name ("corvalune-eq-").
    explicit scratch_dir(const std::string &prefix)
    {
        std::string pattern = testing::TempDir() + prefix + "XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~scratch_dir()
    {
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs program with args, stdout and stderr collected through files in dir.
inline run_result run_program(const std::string &program, const std::vector<std::string> &args,
                              const scratch_dir &dir)
{
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Expects r to be a refusal by corvalune-eq: this exit status, message in
// what it said on standard error (which starts with the program's name),
// nothing on standard output and no file at out.
inline void expect_refused(const run_result &r, int status, const char *message,
                           const std::string &out)
{
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(r.err.rfind("corvalune-eq: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(out));
}

template <typename Sample> sf_count_t sf_write(SNDFILE *f, const Sample *s, sf_count_t n)
{
    if constexpr (std::is_same_v<Sample, int16_t>)
        return sf_writef_short(f, s, n);
    else if constexpr (std::is_same_v<Sample, int32_t>)
        return sf_writef_int(f, s, n);
    else
        return sf_writef_float(f, s, n);
}

template <typename Sample> sf_count_t sf_read(SNDFILE *f, Sample *s, sf_count_t n)
{
    if constexpr (std::is_same_v<Sample, int16_t>)
        return sf_readf_short(f, s, n);
    else if constexpr (std::is_same_v<Sample, int32_t>)
        return sf_readf_int(f, s, n);
    else
        return sf_readf_float(f, s, n);
}

// A sound file of format (SF_FORMAT_WAV | SF_FORMAT_PCM_16, ...) holding
// the interleaved samples. Call under ASSERT_NO_FATAL_FAILURE where the test
// must stop when the file cannot be written.
template <typename Sample>
void write_file(const std::string &path, int format, uint32_t rate, uint32_t channels,
                const std::vector<Sample> &samples)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(samples.size() / channels);
    EXPECT_EQ(sf_write(f, samples.data(), frames), frames);
    sf_close(f);
}

// The interleaved samples of a sound file, its layout in info; none when
// the file cannot be opened.
template <typename Sample>
std::vector<Sample> read_file(const std::string &path, SF_INFO &info)
{
    info = SF_INFO{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<Sample> v(static_cast<std::size_t>(info.frames) * info.channels);
    sf_read(f, v.data(), info.frames);
    sf_close(f);
    return v;
}

} // namespace corvalune_test

#endif
