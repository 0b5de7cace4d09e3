// Sound servers started by the card tests as a desktop starts them, over the
// rig's cards: PulseAudio, or PipeWire with WirePlumber (and pipewire-pulse)
// on a D-Bus session bus of their own. Each runs as root in a scratch home of
// its own (HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME), with libasound reading the
// configuration files given, and is stopped when the object ends.
#ifndef CORVALUNE_TESTS_SUPPORT_SOUND_SERVER_H
#define CORVALUNE_TESTS_SUPPORT_SOUND_SERVER_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace corvalune_test {

// A scratch home: the folders a server and its clients share.
class server_home {
public:
    // alsa_config_path: ALSA_CONFIG_PATH for the server and its clients.
    explicit server_home(const std::string &alsa_config_path);
    ~server_home();
    server_home(const server_home &) = delete;
    server_home &operator=(const server_home &) = delete;

    const std::string &dir() const { return dir_; }
    // XDG_CONFIG_HOME, where pipewire.conf.d and WirePlumber's files go.
    std::string config_home() const { return dir_ + "/config"; }
    // "env NAME=VALUE ... " for commands that must see this home.
    std::string env() const;
    // Writes text to the file at path (under the home), making its folders.
    void write_file(const std::string &path, const std::string &text) const;

private:
    std::string dir_;
    std::string alsa_config_path_;
};

// PulseAudio with this startup script, logging at debug level to a file.
class pulseaudio_server {
public:
    pulseaudio_server(const server_home &home, const std::string &script_path);
    ~pulseaudio_server();
    pulseaudio_server(const pulseaudio_server &) = delete;
    pulseaudio_server &operator=(const pulseaudio_server &) = delete;

    // Whether it answers pactl within 60 s (its log and output when not).
    testing::AssertionResult ready();
    std::string log() const;
    // Stops it as a user's Ctrl-C would and waits for it.
    void stop();

private:
    const server_home &home_;
    std::unique_ptr<background_command> daemon_;
};

// PipeWire and WirePlumber, and pipewire-pulse when asked, on a session bus
// of their own. PipeWire reads pipewire.conf.d under the home's
// XDG_CONFIG_HOME; WirePlumber reads its files there too, where this object
// puts a configuration without the ALSA monitor and without node suspension,
// so that only the nodes of pipewire.conf.d exist and they stay open.
class pipewire_server {
public:
    pipewire_server(const server_home &home, bool with_pulse);
    ~pipewire_server();
    pipewire_server(const pipewire_server &) = delete;
    pipewire_server &operator=(const pipewire_server &) = delete;

    // Whether the node of this name exists within 60 s, and pipewire-pulse
    // answers pactl when it runs.
    testing::AssertionResult ready(const std::string &node_name);
    // The servers' own output (PipeWire's, WirePlumber's, pipewire-pulse's).
    std::string log() const;
    void stop();

private:
    const server_home &home_;
    bool with_pulse_;
    std::vector<std::unique_ptr<background_command>> processes_; // in starting order
};

} // namespace corvalune_test

#endif
