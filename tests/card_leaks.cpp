// Leak checks on the real card (the rig's loopback): a PCM of type corvalune
// with all eleven controls opened, prepared, fed a few periods and closed a
// thousand times, and every refused open, each under valgrind's memcheck.
// Nothing the plugin allocates may be lost, and the card keeps the elements
// it had after the first open.
//
// Each leak test runs its work in a child: this program again, under
// valgrind, with CORVALUNE_LEAK_CHILD set and only that test selected. In the
// sanitizer build, where valgrind cannot run, the work runs in this process
// and LeakSanitizer checks it.
//
// The refused opens are also the table of bad configurations in doc/DEVELOPING.md:
// each case's message and code are checked here, and the table must list
// them exactly as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "support/alsa_error_capture.h"
#include "support/bad_configurations.h"
#include "support/pcm_config.h"
#include "support/process.h"
#include "support/rig_controls.h"
#include "support/syslog_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVALUNE_LEAKS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALUNE_LEAKS_UNDER_ASAN 1
#endif
#endif
#ifdef CORVALUNE_LEAKS_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace corvalune_test;

namespace {

// Element index of this suite's controls, apart from those of other suites.
constexpr unsigned kIndex = 40;
constexpr unsigned kSubdevice = 6;

bool in_child()
{
    return std::getenv("CORVALUNE_LEAK_CHILD") != nullptr;
}

int cycles()
{
    const char *text = std::getenv("CORVALUNE_LEAK_CYCLES");
    return text != nullptr ? std::atoi(text) : 1000;
}

#ifndef CORVALUNE_LEAKS_UNDER_ASAN
std::string current_test()
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// This program, for a child: by its /proc link, which holds also where the
// link's text would name a path outside a chroot.
std::string self_path()
{
    return "/proc/" + std::to_string(getpid()) + "/exe";
}

// What valgrind's memcheck said about a child.
struct memcheck_report {
    long definitely_lost = 0;
    long indirectly_lost = 0;
    long errors = -1;
    std::string summary;                  // the leak and error summary lines
    std::vector<std::string> plugin_loss; // loss records with a frame of the plugin
};

memcheck_report read_memcheck_log(const std::string &path)
{
    memcheck_report report;
    std::ifstream in(path);
    std::string line;
    std::string record;
    bool in_record = false;
    const std::regex lost(R"(==\d+==\s+(definitely|indirectly) lost: ([\d,]+) bytes)");
    const std::regex errors(R"(==\d+== ERROR SUMMARY: ([\d,]+) errors)");
    const auto number = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), ','), text.end());
        return std::stol(text);
    };
    const auto end_record = [&] {
        if (in_record && (record.find("corvalune") != std::string::npos ||
                          record.find("plugin_control_") != std::string::npos ||
                          record.find("eq_new_eq_state") != std::string::npos))
            report.plugin_loss.push_back(record);
        in_record = false;
        record.clear();
    };
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.find("are definitely lost in loss record") != std::string::npos ||
            line.find("are indirectly lost in loss record") != std::string::npos) {
            end_record();
            in_record = true;
        } else if (in_record && line.find("== ") != std::string::npos &&
                   line.find(" at 0x") == std::string::npos &&
                   line.find(" by 0x") == std::string::npos) {
            end_record();
        }
        if (in_record)
            record += line + "\n";
        if (std::regex_search(line, m, lost)) {
            (m[1] == "definitely" ? report.definitely_lost : report.indirectly_lost) =
                number(m[2]);
            report.summary += line + "\n";
        } else if (line.find("in use at exit") != std::string::npos ||
                   line.find("no leaks are possible") != std::string::npos ||
                   line.find("possibly lost") != std::string::npos ||
                   line.find("still reachable") != std::string::npos) {
            report.summary += line + "\n";
        } else if (std::regex_search(line, m, errors)) {
            report.errors = number(m[1]);
            report.summary += line + "\n";
        }
    }
    end_record();
    return report;
}

#endif

// Runs `work` where its leaks are checked: in a valgrind child (the parent
// then reads the child's log), or here under LeakSanitizer.
void run_leak_checked(const std::function<void()> &work)
{
    if (in_child()) {
        work();
        return;
    }
#ifdef CORVALUNE_LEAKS_UNDER_ASAN
    work();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (above)";
#else
    if (run_command("command -v valgrind").exit_code != 0)
        GTEST_SKIP() << "valgrind is not installed";
    const std::string log = testing::TempDir() + "corvalune_memcheck_" +
                            std::to_string(getpid()) + "_" +
                            testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    // --keep-debuginfo: the module is unloaded before the leak search, and
    // its frames would show as ??? without it.
    const std::string command =
        "CORVALUNE_LEAK_CHILD=1 valgrind --tool=memcheck --leak-check=full"
        " --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none"
        " --error-exitcode=99 --keep-debuginfo=yes --num-callers=40 --log-file=" +
        shell_quote(log) + " " + shell_quote(self_path()) + " --gtest_filter=" +
        shell_quote(current_test());
    const command_result child = run_command(command);
    std::string line;
    const memcheck_report report = read_memcheck_log(log);
    std::cout << "valgrind memcheck of " << current_test() << ":\n" << report.summary;
    for (std::istringstream lines(child.output); std::getline(lines, line);)
        if (line.rfind("corvalune: ", 0) == 0)
            std::cout << line << "\n";
    ASSERT_NE(child.exit_code, 99) << "memcheck found memory errors; see " << log;
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_GE(report.errors, 0) << "no memcheck summary in " << log;
    for (const std::string &record : report.plugin_loss)
        ADD_FAILURE() << "lost from the plugin:\n" << record;
    EXPECT_EQ(report.definitely_lost, 0) << "see " << log;
    EXPECT_EQ(report.indirectly_lost, 0) << "see " << log;
#endif
}

class CardLeaks : public testing::Test {
protected:
    void SetUp() override
    {
        if (snd_card_get_index("Loopback") < 0)
            GTEST_SKIP() << "no loopback card here: these tests run inside the ALSA rig";
        ASSERT_TRUE(controls_.ready());
    }

    LoopbackControls controls_;
};

// One open, prepare, three periods and close: "" or what failed.
std::string play_once(snd_config_t *config)
{
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open_lconf(&pcm, "under_test", SND_PCM_STREAM_PLAYBACK, 0, config);
    if (err < 0)
        return std::string("open: ") + snd_strerror(err);
    std::string failure;
    err = set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2, SND_PCM_ACCESS_RW_INTERLEAVED,
                        256);
    if (err < 0)
        failure = std::string("prepare: ") + snd_strerror(err);
    // The stream does not start before the buffer is full: the periods go
    // through the plugin into the card's buffer at once, however slowly the
    // program runs, and the close drops them.
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if (failure.empty() && (snd_pcm_sw_params_current(pcm, sw) < 0 ||
                            snd_pcm_sw_params_set_start_threshold(pcm, sw, 1024) < 0 ||
                            snd_pcm_sw_params(pcm, sw) < 0))
        failure = "software parameters";
    std::vector<int16_t> period(256 * 2);
    for (size_t i = 0; i < period.size(); ++i)
        period[i] = static_cast<int16_t>((i * 2654435761u) >> 17);
    // The buffer holds four periods: three go in at once.
    for (int n = 0; n < 3 && failure.empty(); ++n) {
        const snd_pcm_sframes_t done = snd_pcm_writei(pcm, period.data(), 256);
        if (done != 256)
            failure = "period: " + std::to_string(done);
    }
    snd_pcm_close(pcm);
    return failure;
}

TEST_F(CardLeaks, ThousandCyclesWithElevenControlsLoseNothing)
{
    run_leak_checked([&] {
        auto config = load_config(module_type_block() + "pcm.under_test {\n type corvalune\n" +
                                  loopback_playback_body(kSubdevice, kIndex) + "}\n");
        ASSERT_EQ(play_once(config.get()), "");
        const unsigned elements = controls_.element_count();
        // The equalizer runs only while the switch is on.
        ASSERT_EQ(controls_.set_enabled(kIndex, true), 0);
        ASSERT_EQ(controls_.set_band(kIndex, 5, 6), 0);
        const int n = cycles();
        int failures = 0;
        for (int i = 1; i < n; ++i) {
            const std::string failure = play_once(config.get());
            if (!failure.empty() && failures++ < 5)
                ADD_FAILURE() << "cycle " << i << ": " << failure;
        }
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(controls_.element_count(), elements);
        std::cout << "corvalune: " << n << " cycles of open, prepare, 3 periods and close, "
                  << failures << " failed; " << elements << " elements on the card after the "
                  << "first open, " << controls_.element_count() << " after the last\n";
        config.reset();
        snd_config_update_free_global();
    });
}

/* The refused opens */

std::string play_slave()
{
    return "slave.pcm { type hw card Loopback device 0 subdevice " + std::to_string(kSubdevice) +
           " }\n";
}

std::vector<BadConfiguration> bad_configurations()
{
    return corvalune_test::bad_configurations(play_slave());
}

ConfigPtr bad_config(const BadConfiguration &c)
{
    return load_config(module_type_block() + "pcm.under_test {\n type corvalune\n" + c.body +
                       "\n}\n");
}

int open_code(snd_config_t *config)
{
    snd_pcm_t *pcm = nullptr;
    const int err = snd_pcm_open_lconf(&pcm, "under_test", SND_PCM_STREAM_PLAYBACK, 0, config);
    if (err == 0)
        snd_pcm_close(pcm);
    else if (pcm != nullptr)
        ADD_FAILURE() << "a refused open left a handle";
    return err;
}

TEST_F(CardLeaks, BadConfigurationsAreRefusedWithTheirMessages)
{
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    for (const BadConfiguration &c : bad_configurations()) {
        SCOPED_TRACE(c.label);
        auto config = bad_config(c);
        capture.take();
        AlsaErrorCapture reports;
        const unsigned before = controls_.element_count();
        EXPECT_EQ(open_code(config.get()), c.code());
        expect_reported(c, capture, reports);
        EXPECT_EQ(controls_.element_count(), before) << "a refused open left an element";
    }
}

TEST_F(CardLeaks, BadConfigurationsLoseNothing)
{
    run_leak_checked([&] {
        const unsigned before = controls_.element_count();
        for (const BadConfiguration &c : bad_configurations()) {
            auto config = bad_config(c);
            for (int i = 0; i < 10; ++i)
                ASSERT_EQ(open_code(config.get()), c.code()) << c.label;
        }
        EXPECT_EQ(controls_.element_count(), before);
        snd_config_update_free_global();
    });
}

// The table in doc/DEVELOPING.md lists every bad configuration as this suite sees
// it: the definition, the messages, and snd_pcm_open's code.
std::string table_row(const BadConfiguration &c)
{
    std::string body = c.body;
    std::replace(body.begin(), body.end(), '\n', ' ');
    while (!body.empty() && body.back() == ' ')
        body.pop_back();
    const auto join = [](const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines)
            text += (text.empty() ? "" : "<br>") + ("\"" + line + "\"");
        return text.empty() ? std::string("—") : text;
    };
    const int err = c.code();
    return "| " + std::string(c.label) + " | `" + body + "` | " + join(c.syslog) + " | " +
           join(c.reports) + " | " + std::to_string(err) + " (" + snd_strerror(err) + ") |";
}

TEST_F(CardLeaks, ReadmeListsEveryBadConfiguration)
{
    std::ifstream in(std::string(CORVALUNE_SOURCE_DIR) + "/doc/DEVELOPING.md");
    std::stringstream readme;
    readme << in.rdbuf();
    for (const BadConfiguration &c : bad_configurations())
        EXPECT_NE(readme.str().find(table_row(c)), std::string::npos)
            << "doc/DEVELOPING.md lacks the row:\n" << table_row(c);
}

} // namespace
