// The Debian package as a user gets it: installed with dpkg into the rig's
// root (a throw-away overlay there), used with no ALSA_CONFIG_PATH and no
// ~/.asoundrc, so that only the system's configuration and the package's own
// snippet count, then removed. The package is the one scripts/package built
// into the build directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/card.h"
#include "support/engine_replay.h"
#include "support/loopback_recording.h"
#include "support/plugin_elements.h"
#include "support/process.h"

using namespace corvalune_test;

namespace {

namespace fs = std::filesystem;

// Commands see the system's configuration only.
const std::string kPlain = "env -u ALSA_CONFIG_PATH HOME=/root ";

std::string package_file()
{
    const fs::path dir = fs::path(CORVALUNE_BINARY_DIR) / "package";
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("corvalune_") && name.ends_with(".deb"))
            return entry.path();
    }
    return "";
}

std::string package_status()
{
    return run_command("dpkg-query -W -f='${db:Status-Status}' corvalune 2>/dev/null").output;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

const char *const kManDbSwitch = "/var/lib/man-db/auto-update";
const char *const kManDbSwitchAside = "/var/lib/man-db/auto-update.corvalune-test";

const char *const kSnippet = "/usr/share/alsa/alsa.conf.d/60-corvalune.conf";
const char *const kLink = "/etc/alsa/conf.d/60-corvalune.conf";

const char *const kListed = "corvalune\n    Ten-band equalizer with mixer controls (Corvalune)\n";

// Removes the package and the twelve controls on card 0 whatever happens,
// so that the suites after this one see the rig as before.
class Package : public testing::Test {
protected:
    void SetUp() override
    {
        // dpkg changes the root: only where that is thrown away afterwards.
        const char *in_rig = std::getenv("CORVALUNE_ALSA_VM");
        if (!in_rig || std::string(in_rig) != "1")
            GTEST_SKIP() << "installs a package: runs inside the ALSA rig only (scripts/alsa-vm)";
        if (corvalune_test::find_card("Loopback") != 0)
            GTEST_SKIP() << "no loopback card as card 0: card tests run inside the ALSA rig "
                            "(scripts/alsa-vm)";
        deb_ = package_file();
        if (deb_.empty())
            GTEST_SKIP() << "no package in " CORVALUNE_BINARY_DIR "/package: build it with "
                            "scripts/package (scripts/test does)";
        ASSERT_NE(package_status(), "installed") << "corvalune is installed on this root";
        ASSERT_FALSE(exists("/root/.asoundrc"));
        ASSERT_EQ(run_command("test -w /var/lib/dpkg/status").exit_code, 0)
            << "the dpkg database is not writable here";
        triplet_ = trimmed(run_command("dpkg-architecture -qDEB_HOST_MULTIARCH").output);
        ASSERT_FALSE(triplet_.empty());
        dir_ = testing::TempDir() + "corvalune_package_" + std::to_string(getpid()) + "/";
        ASSERT_EQ(run_command("mkdir -p " + shell_quote(dir_)).exit_code, 0);
        client_ = std::make_unique<ControlClient>(0);
        ASSERT_TRUE(client_->ok());
        remove_controls();
        // man-db's trigger would rebuild its index of every page on the
        // root, minutes in the emulated guest; its switch is this file.
        if (exists(kManDbSwitch)) {
            ASSERT_EQ(std::rename(kManDbSwitch, kManDbSwitchAside), 0);
        }
    }

    void TearDown() override
    {
        // Whatever state a failed step left it in.
        if (!package_status().empty())
            run_command("dpkg --purge corvalune");
        if (client_)
            remove_controls();
        if (!dir_.empty())
            run_command("rm -rf " + shell_quote(dir_));
        if (exists(kManDbSwitchAside))
            std::rename(kManDbSwitchAside, kManDbSwitch);
    }

    void remove_controls()
    {
        EXPECT_EQ(client_->remove_if_present(kPreamp), 0);
        EXPECT_EQ(remove_plugin_elements(*client_), 0);
    }

    // Plays `in` (S32_LE, 48 kHz, stereo) through the ready PCM while the
    // loopback's other end records, and returns the recording.
    std::vector<unsigned char> play_and_record(const std::string &in)
    {
        const std::string format = " -t raw -f S32_LE -r 48000 -c 2 ";
        corvalune_test::background_command recorder(
            "exec arecord -q -D hw:Loopback,1,0" + format + "-d 120 " + dir_ + "out.raw");
        wait_running("/proc/asound/Loopback/pcm1c/sub0/status");
        const auto played = run_command(kPlain + "aplay -q -D corvalune" + format + in);
        EXPECT_EQ(played.exit_code, 0) << played.output;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        recorder.interrupt();
        recorder.wait();
        std::ifstream file(dir_ + "out.raw", std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    static void wait_running(const std::string &path)
    {
        ASSERT_TRUE(corvalune_test::stream_runs(path));
    }

    std::string deb_, triplet_, dir_;
    std::unique_ptr<ControlClient> client_;
};

// Noise, a different sequence and level in each of the two channels.
std::vector<int32_t> stereo_noise(size_t frames)
{
    std::vector<int32_t> samples(frames * 2);
    for (unsigned c = 0; c < 2; c++) {
        uint32_t seed = 777 + 131 * c;
        for (size_t n = 0; n < frames; n++) {
            seed = seed * 1664525u + 1013904223u;
            const double unit = (static_cast<double>(seed >> 8) / (1u << 24) - 0.5) * 0.4 / (1 + c);
            samples[2 * n + c] = static_cast<int32_t>(unit * 2147483647.0);
        }
    }
    return samples;
}

// Every file of the package in its place, the link owned by the package,
// the completion found by bash-completion's loader, and the PCM listed.
void expect_installed(const std::string &triplet)
{
    const std::string module = "/usr/lib/" + triplet + "/alsa-lib/libasound_module_pcm_corvalune.so";
    for (const std::string &path :
         {module, std::string(kSnippet), std::string(kLink), std::string("/usr/bin/corvalune-eq"),
          std::string("/usr/share/doc/corvalune/copyright"),
          std::string("/usr/share/doc/corvalune/changelog.gz"),
          std::string("/usr/share/doc/corvalune/README.md.gz"),
          std::string("/usr/share/doc/corvalune/examples/corvalune.pa"),
          std::string("/usr/share/doc/corvalune/examples/corvalune-pipewire.conf"),
          std::string("/usr/share/man/man1/corvalune-eq.1.gz"),
          std::string("/usr/bin/corvalune-mixer"),
          std::string("/usr/share/man/man1/corvalune-mixer.1.gz"),
          std::string("/usr/share/bash-completion/completions/corvalune-eq"),
          std::string("/usr/share/man/man7/corvalune.7.gz")})
        EXPECT_TRUE(exists(path)) << path;
    EXPECT_EQ(fs::read_symlink(kLink), kSnippet);
    // bash-completion's own loader finds the completion by the command's name.
    const auto completion = run_command(
        "bash --norc --noprofile -c '. /usr/share/bash-completion/bash_completion && "
        "_completion_loader corvalune-eq; complete -p corvalune-eq'");
    EXPECT_EQ(completion.output, "complete -F _corvalune_eq corvalune-eq\n");
    // The link is a file of the package, so that removal takes it away.
    EXPECT_EQ(trimmed(run_command(std::string("dpkg -S ") + kLink).output),
              std::string("corvalune: ") + kLink);

    const auto listed = run_command(kPlain + "aplay -L");
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_NE(listed.output.find(kListed), std::string::npos) << listed.output;
    // One entry: no corvalune:CARD=... per card, which would move the controls only.
    EXPECT_EQ(listed.output.find("corvalune:"), std::string::npos) << listed.output;
}

// Removal leaves none of the files dpkg listed, and the PCM is gone.
void expect_removed(const std::string &listing, const std::string &triplet)
{
    const auto removed = run_command("dpkg -r corvalune");
    ASSERT_EQ(removed.exit_code, 0) << removed.output;
    // With no configuration files to keep, dpkg forgets the package.
    EXPECT_EQ(package_status(), "");
    std::istringstream lines(listing);
    std::string path;
    int files = 0;
    while (std::getline(lines, path)) {
        if (path.empty() || path == "/." || fs::is_directory(path))
            continue;
        files++;
        EXPECT_FALSE(exists(path)) << path << " is left";
    }
    EXPECT_GE(files, 10) << listing;
    const std::string module = "/usr/lib/" + triplet + "/alsa-lib/libasound_module_pcm_corvalune.so";
    for (const std::string &p :
         {module, std::string(kSnippet), std::string(kLink), std::string("/usr/bin/corvalune-eq")})
        EXPECT_FALSE(exists(p)) << p;
    const auto after = run_command(kPlain + "aplay -L");
    EXPECT_EQ(after.output.find("corvalune"), std::string::npos) << after.output;
}

TEST_F(Package, InstallsPlaysEqualizedAndRemovesCleanly)
{
    // Installing, and installing again over the installed version.
    for (int round = 0; round < 2; round++) {
        const auto installed = run_command("dpkg -i " + shell_quote(deb_));
        ASSERT_EQ(installed.exit_code, 0) << installed.output;
        ASSERT_EQ(package_status(), "installed");
    }
    expect_installed(triplet_);
    const std::string listing = run_command("dpkg -L corvalune").output;
    // The first play makes the eleven controls on card 0, the default card.
    const size_t frames = 48000, margin = 14400;
    const std::vector<int32_t> input = stereo_noise(frames + margin);
    const std::string in = dir_ + "in.raw";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(input.data()),
               static_cast<std::streamsize>(input.size() * 4));
    const auto first = run_command(kPlain + "aplay -q -D corvalune -t raw -f S32_LE -r 48000 -c 2 -d 1 " + in);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const auto enabled = client_->state(kEnabled);
    EXPECT_TRUE(enabled.exists && enabled.type == SND_CTL_ELEM_TYPE_BOOLEAN) << kEnabled.name;
    for (size_t b = 0; b < kBands; b++) {
        const auto band = client_->state(band_element(b));
        EXPECT_TRUE(band.exists && band.type == SND_CTL_ELEM_TYPE_INTEGER && band.min == kGainMin &&
                    band.max == kGainMax)
            << band_element(b).name;
    }

    // The first play made the preamp too, at 0 dB.
    EXPECT_NE(run_command("amixer -c 0 sget 'Corvalune Preamp'").output.find("[0.00dB]"),
              std::string::npos);

    // A preset put on them with the installed tool shapes the capture
    // exactly as the engine equalizes the same samples; the preamp stays at
    // 0 dB, where softvol passes the samples unchanged.
    const auto preset =
        run_command(kPlain + "corvalune-eq --to-card 0 --preset loudness --preamp 0");
    ASSERT_EQ(preset.exit_code, 0) << preset.output;
    const band_gain_array loudness = {6, 6, 0, 0, 0, -3, 0, 0, 4, 4};
    std::vector<int32_t> expected(input.size());
    EngineReplay(SND_PCM_FORMAT_S32_LE, 2, 48000)
        .block(loudness, true, input.data(), expected.data(), input.size() / 2);
    expected.resize(frames * 2);
    ASSERT_NE(expected, std::vector<int32_t>(input.begin(), input.begin() + frames * 2));

    const auto capture = play_and_record(in);
    std::vector<int32_t> recorded(capture.size() / 4);
    std::memcpy(recorded.data(), capture.data(), recorded.size() * 4);
    auto at = std::search(recorded.begin(), recorded.end(), expected.begin(), expected.begin() + 128);
    ASSERT_NE(at, recorded.end()) << "the equalized samples are not in the recording";
    ASSERT_GE(recorded.end() - at, static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at))
        << "the recording departs from the engine's samples";

    // The installed tool reads the card back.
    const auto version = run_command("corvalune-eq --version");
    EXPECT_EQ(version.exit_code, 0) << version.output;
    EXPECT_EQ(version.output.find("corvalune-eq (corvalune) "), 0u) << version.output;
    const auto response = run_command("corvalune-eq --from-card 0 --response");
    EXPECT_EQ(response.exit_code, 0) << response.output;
    EXPECT_NE(response.output.find("card 0 (6,6,0,0,0,-3,0,0,4,4 dB, on)"), std::string::npos)
        << response.output;

    expect_removed(listing, triplet_);

    // The controls stay on the card as its own elements, with their values.
    EXPECT_TRUE(client_->state(kEnabled).exists);
    EXPECT_EQ(client_->state(band_element(5)).values, std::vector<long>{-3});
}


// cmake --install and the documented removal through install_manifest.txt,
// with the system's configuration only: the link in /etc/alsa/conf.d goes
// with the rest, and the ALSA programs read their configuration as before.
class CmakeInstall : public testing::Test {
protected:
    void SetUp() override
    {
        const char *in_rig = std::getenv("CORVALUNE_ALSA_VM");
        if (!in_rig || std::string(in_rig) != "1")
            GTEST_SKIP() << "installs into the root: runs inside the ALSA rig only "
                            "(scripts/alsa-vm)";
        ASSERT_FALSE(exists(kLink)) << "a snippet is already linked on this root";
    }

    void TearDown() override
    {
        if (exists(kManifest))
            run_command("xargs rm -f < " + shell_quote(kManifest) + "; rm -f " +
                        shell_quote(kManifest));
        std::remove(kLink);
    }

    static constexpr const char *kLink = "/etc/alsa/conf.d/60-corvalune.conf";
    const std::string kManifest = std::string(CORVALUNE_BINARY_DIR) + "/install_manifest.txt";
};

TEST_F(CmakeInstall, RemovalThroughTheManifestLeavesEveryAlsaProgramWorking)
{
    const command_result installed =
        run_command("cmake --install " + shell_quote(CORVALUNE_BINARY_DIR) + " 2>&1");
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    ASSERT_TRUE(exists(kLink));
    const command_result listed = run_command(kPlain + "aplay -L 2>&1");
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_NE(listed.output.find(kListed), std::string::npos) << listed.output;

    const command_result removed = run_command("xargs rm < " + shell_quote(kManifest) + " 2>&1");
    ASSERT_EQ(removed.exit_code, 0) << removed.output;
    EXPECT_FALSE(exists(kLink)) << "the removal left the link behind";
    const std::string state = testing::TempDir() + "corvalune_asound_state";
    for (const std::string &program :
         {std::string("aplay -L"), std::string("arecord -L"), std::string("amixer -c 0 info"),
          "alsactl -f " + shell_quote(state) + " store 0"}) {
        SCOPED_TRACE(program);
        const command_result after = run_command(kPlain + program + " 2>&1");
        EXPECT_EQ(after.exit_code, 0) << after.output;
        EXPECT_EQ(after.output.find("No such file or directory"), std::string::npos)
            << after.output;
        EXPECT_EQ(after.output.find(kListed), std::string::npos) << after.output;
    }
    std::remove(state.c_str());
}

} // namespace

namespace {

// One command line of the README's sh blocks, its comment taken off.
struct readme_command {
    int line = 0;
    std::string text;
};

std::vector<readme_command> readme_commands()
{
    std::ifstream readme(CORVALUNE_SOURCE_DIR "/README.md");
    std::vector<readme_command> commands;
    std::string text;
    bool in_sh = false;
    for (int line = 1; std::getline(readme, text); line++) {
        if (text.starts_with("```")) {
            in_sh = !in_sh && text == "```sh";
            continue;
        }
        if (!in_sh)
            continue;
        // A comment begins at a '#' after two spaces; the commands hold none.
        if (const size_t at = text.find("  #"); at != std::string::npos)
            text.erase(at);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        if (!text.empty())
            commands.push_back({line, text});
    }
    return commands;
}

// The README's commands that this test does not run, each with the test
// that does: the developers' commands, the package build and the
// interactive programs.
const std::vector<std::pair<std::string, std::string>> kRunElsewhere = {
    {"scripts/demo", "the CTest test demo"},
    {"scripts/test", "CI, which runs it"},
    {"scripts/package", "scripts/test, which builds the package this test installs"},
    {"corvalune-mixer -c 0", "tests/card_mixer.cpp, in tmux"},
};

} // namespace

// Every command of the README, as a user types it after reading so far, on
// the installed package: each line in turn in a shell, in a folder with the
// files the README names, with sudo as root's plain command.
TEST_F(Package, ReadmeCommandsRunAsWritten)
{
    const std::vector<readme_command> commands = readme_commands();
    ASSERT_GE(commands.size(), 20u) << "the README's sh blocks were not found";
    for (const auto &elsewhere : kRunElsewhere) {
        const std::string &text = elsewhere.first;
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                                [&](const readme_command &c) { return c.text == text; }))
            << "'" << text << "' is no longer in the README; take it off the list";
    }
    const std::string home = dir_ + "home/", work = dir_ + "work/";
    ASSERT_EQ(run_command("mkdir -p " + shell_quote(home) + " " + shell_quote(work)).exit_code, 0);
    // The files the commands name: two seconds of music in the formats the
    // README uses, and a headphone correction as a CSV of frequency and gain.
    const std::string make_files =
        "cd " + shell_quote(work) + " && ln -s " + shell_quote(CORVALUNE_BINARY_DIR) +
        " build && sox -n -r 48000 -c 2 -b 16 music.wav synth 2 sine 200-4000 vol 0.3 && "
        "cp music.wav in.wav && sox music.wav in.flac && "
        "awk 'BEGIN { print \"frequency,raw\"; for (f = 20; f <= 20000; f *= 1.1) "
        "printf \"%.1f,%.2f\\n\", f, 4 * exp(-((log(f / 3000)) ^ 2)) - 2 }' > headphones.csv";
    const auto made = run_command(make_files);
    ASSERT_EQ(made.exit_code, 0) << made.output;

    const std::string shell = "cd " + shell_quote(work) + " && env -u ALSA_CONFIG_PATH HOME=" +
                              shell_quote(home) + " XDG_CONFIG_HOME= timeout ";
    for (const readme_command &c : commands) {
        const auto elsewhere = std::find_if(kRunElsewhere.begin(), kRunElsewhere.end(),
                                            [&](const auto &e) { return e.first == c.text; });
        if (elsewhere != kRunElsewhere.end())
            continue;
        // apt reads its whole package cache, a minute in the emulated guest.
        const char *limit = c.text.starts_with("sudo apt ") ? "240" : "60";
        const auto ran = run_command(shell + limit + " bash -c " +
                                     shell_quote("sudo() { \"$@\"; }; " + c.text));
        EXPECT_EQ(ran.exit_code, 0) << "README.md:" << c.line << ": " << c.text << "\n"
                                    << ran.output;
    }
    // The README's command for another card made the controls on card 1.
    ControlClient dummy(1);
    ASSERT_TRUE(dummy.ok());
    EXPECT_EQ(dummy.remove_if_present(kPreamp), 0);
    EXPECT_EQ(remove_plugin_elements(dummy), 0);
}
