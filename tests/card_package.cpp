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

TEST_F(Package, InstallsPlaysEqualizedAndRemovesCleanly)
{
    // Installing, and installing again over the installed version.
    for (int round = 0; round < 2; round++) {
        const auto installed = run_command("dpkg -i " + shell_quote(deb_));
        ASSERT_EQ(installed.exit_code, 0) << installed.output;
        ASSERT_EQ(package_status(), "installed");
    }

    const std::string module = "/usr/lib/" + triplet_ + "/alsa-lib/libasound_module_pcm_corvalune.so";
    const std::string snippet = "/usr/share/alsa/alsa.conf.d/60-corvalune.conf";
    const std::string link = "/etc/alsa/conf.d/60-corvalune.conf";
    for (const std::string &path :
         {module, snippet, link, std::string("/usr/bin/corvalune-eq"),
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
    EXPECT_EQ(fs::read_symlink(link), snippet);
    // bash-completion's own loader finds the completion by the command's name.
    const auto completion = run_command(
        "bash --norc --noprofile -c '. /usr/share/bash-completion/bash_completion && "
        "_completion_loader corvalune-eq; complete -p corvalune-eq'");
    EXPECT_EQ(completion.output, "complete -F _corvalune_eq corvalune-eq\n");
    // The link is a file of the package, so that removal takes it away.
    EXPECT_EQ(trimmed(run_command("dpkg -S " + link).output), "corvalune: " + link);
    const std::string listing = run_command("dpkg -L corvalune").output;

    const auto listed = run_command(kPlain + "aplay -L");
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_NE(listed.output.find(kListed), std::string::npos) << listed.output;
    // One entry: no corvalune:CARD=... per card, which would move the controls only.
    EXPECT_EQ(listed.output.find("corvalune:"), std::string::npos) << listed.output;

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

    // Removal leaves none of the package's files, and the PCM is gone.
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
    for (const std::string &p : {module, snippet, link, std::string("/usr/bin/corvalune-eq")})
        EXPECT_FALSE(exists(p)) << p;
    const auto after = run_command(kPlain + "aplay -L");
    EXPECT_EQ(after.output.find("corvalune"), std::string::npos) << after.output;

    // The controls stay on the card as its own elements, with their values.
    EXPECT_TRUE(client_->state(kEnabled).exists);
    EXPECT_EQ(client_->state(band_element(5)).values, std::vector<long>{-3});
}

} // namespace
