#include "support/sound_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "support/loopback_recording.h"

namespace corvalune_test {

namespace {

std::string text_of(const std::string &path)
{
    const auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Runs check (a command line) every 100 ms until it succeeds or 60 s pass.
bool succeeds_within_a_minute(const std::string &check)
{
    for (int i = 0; i < 600; i++) {
        if (run_command(check).exit_code == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// WirePlumber's own files, read after Debian's from XDG_CONFIG_HOME: no ALSA
// (or camera, or Bluetooth) monitor, so that only the nodes PipeWire's
// configuration makes exist, and no suspension of idle nodes, so that the
// PCM stays open between streams as the test expects. The second file takes
// the place of Debian's 90-enable-all.lua, less suspend-node.lua.
const char *const kWirePlumberMonitorsOff = "alsa_monitor.enabled = false\n"
                                            "v4l2_monitor.enabled = false\n"
                                            "libcamera_monitor.enabled = false\n";
const char *const kWirePlumberEnableAll = "load_module(\"metadata\")\n"
                                          "default_access.enable()\n"
                                          "alsa_monitor.enable()\n"
                                          "device_defaults.enable()\n"
                                          "stream_defaults.enable()\n"
                                          "load_script(\"intended-roles.lua\")\n";
const char *const kBluetoothOff = "bluez_monitor.enabled = false\n";

} // namespace

server_home::server_home(const std::string &alsa_config_path)
    : alsa_config_path_(alsa_config_path)
{
    std::string pattern = testing::TempDir() + "corvalune_server_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
        dir_ = pattern;
    run_command("mkdir -p " + shell_quote(dir_ + "/home") + " " + shell_quote(dir_ + "/run") +
                " " + shell_quote(config_home()) + " && chmod 700 " + shell_quote(dir_ + "/run"));
}

server_home::~server_home()
{
    if (!dir_.empty())
        run_command("rm -rf " + shell_quote(dir_));
}

std::string server_home::env() const
{
    return "env HOME=" + shell_quote(dir_ + "/home") +
           " XDG_RUNTIME_DIR=" + shell_quote(dir_ + "/run") +
           " XDG_CONFIG_HOME=" + shell_quote(config_home()) +
           " DBUS_SESSION_BUS_ADDRESS=" + shell_quote("unix:path=" + dir_ + "/run/bus") +
           " ALSA_CONFIG_PATH=" + shell_quote(alsa_config_path_) + " ";
}

void server_home::write_file(const std::string &path, const std::string &text) const
{
    const std::string full = dir_ + "/" + path;
    run_command("mkdir -p \"$(dirname " + shell_quote(full) + ")\"");
    std::ofstream(full) << text;
}

pulseaudio_server::pulseaudio_server(const server_home &home, const std::string &script_path)
    : home_(home)
{
    // As root PulseAudio warns that it is meant for a user session, and runs.
    daemon_ = std::make_unique<background_command>(
        "exec " + home_.env() + "pulseaudio -n -F " + shell_quote(script_path) +
        " --daemonize=no --realtime=no --high-priority=no --exit-idle-time=-1"
        " --log-level=debug --log-target=" +
        shell_quote("file:" + home_.dir() + "/pulseaudio.log"));
}

pulseaudio_server::~pulseaudio_server() { stop(); }

testing::AssertionResult pulseaudio_server::ready()
{
    if (succeeds_within_a_minute(home_.env() + "pactl info >/dev/null 2>&1"))
        return testing::AssertionSuccess();
    stop();
    return testing::AssertionFailure() << "PulseAudio did not answer pactl; its log:\n" << log();
}

std::string pulseaudio_server::log() const { return text_of(home_.dir() + "/pulseaudio.log"); }

void pulseaudio_server::stop()
{
    if (!daemon_)
        return;
    daemon_->interrupt();
    const command_result ended = daemon_->wait();
    if (!ended.output.empty())
        std::fprintf(stderr, "pulseaudio said: %s\n", ended.output.c_str());
    daemon_.reset();
}

pipewire_server::pipewire_server(const server_home &home, bool with_pulse)
    : home_(home), with_pulse_(with_pulse)
{
    home_.write_file("config/wireplumber/main.lua.d/51-corvalune-test.lua",
                     kWirePlumberMonitorsOff);
    home_.write_file("config/wireplumber/main.lua.d/90-enable-all.lua", kWirePlumberEnableAll);
    home_.write_file("config/wireplumber/bluetooth.lua.d/51-corvalune-test.lua", kBluetoothOff);
    const std::string env = home_.env();
    const std::string bus = home_.dir() + "/run/bus";
    const auto start = [&](const std::string &command, const std::string &log) {
        processes_.push_back(std::make_unique<background_command>(
            "exec " + env + command + " >" + shell_quote(home_.dir() + "/" + log) + " 2>&1"));
    };
    start("dbus-daemon --session --nofork --nopidfile --address=" +
              shell_quote("unix:path=" + bus),
          "dbus.log");
    succeeds_within_a_minute("test -S " + shell_quote(bus));
    start("pipewire", "pipewire.log");
    succeeds_within_a_minute("test -S " + shell_quote(home_.dir() + "/run/pipewire-0"));
    start("wireplumber", "wireplumber.log");
    if (with_pulse_)
        start("pipewire-pulse", "pipewire-pulse.log");
}

pipewire_server::~pipewire_server() { stop(); }

testing::AssertionResult pipewire_server::ready(const std::string &node_name)
{
    const std::string env = home_.env();
    // WirePlumber has taken the node on once it is the default sink.
    const bool node = succeeds_within_a_minute(
        env + "pw-metadata 0 default.audio.sink 2>/dev/null | grep -q -F " +
        shell_quote("\"name\":\"" + node_name + "\""));
    const bool pulse =
        !with_pulse_ || succeeds_within_a_minute(env + "pactl info >/dev/null 2>&1");
    if (node && pulse)
        return testing::AssertionSuccess();
    const std::string nodes = run_command(env + "pw-cli ls Node 2>&1").output;
    stop();
    return testing::AssertionFailure()
           << (node ? "pipewire-pulse did not answer pactl" : "no default sink " + node_name)
           << "; PipeWire's nodes:\n"
           << nodes << "\nthe servers' output:\n"
           << log();
}

std::string pipewire_server::log() const
{
    std::string text;
    for (const char *name : {"pipewire.log", "wireplumber.log", "pipewire-pulse.log"})
        text += std::string("--- ") + name + "\n" + text_of(home_.dir() + "/" + name);
    return text;
}

void pipewire_server::stop()
{
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it)
        (*it)->interrupt();
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it)
        (*it)->wait();
    processes_.clear();
}

} // namespace corvalune_test
