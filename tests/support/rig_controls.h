// The eleven equalizer controls on the rig's loopback card, for the leak and
// stress suites: their configuration text, and a control handle of the
// test's own to count, read, write, remove and recreate them.
#ifndef CORVALUNE_TESTS_SUPPORT_RIG_CONTROLS_H
#define CORVALUNE_TESTS_SUPPORT_RIG_CONTROLS_H

#include <cstdint>
#include <memory>
#include <string>

#include <alsa/asoundlib.h>

#include "support/band_names.h"
#include "support/card.h"

namespace corvalune_test {

// A "controls" block of all eleven controls at element index `index`, with
// one member each, on the PCM's own card.
std::string eleven_controls_block(unsigned index = 0);

// The definition body of a corvalune PCM over playback subdevice
// `subdevice` of the loopback card, with the eleven controls.
std::string loopback_playback_body(unsigned subdevice, unsigned index = 0);

// The test's own handle on the loopback card's control device.
class LoopbackControls {
public:
    LoopbackControls();
    ~LoopbackControls();
    LoopbackControls(const LoopbackControls &) = delete;
    LoopbackControls &operator=(const LoopbackControls &) = delete;

    bool ready() const { return client_ && client_->ok(); }
    int card() const { return card_; }

    // Elements on the card, whoever made them.
    unsigned element_count();
    // Writes member 0 of the switch or of band `band`'s control; 0 or the
    // negative code.
    int set_enabled(unsigned index, bool on);
    int set_band(unsigned index, unsigned band, long gain);
    // Member 0, or nothing when the read fails.
    bool enabled(unsigned index, bool *on);
    bool band(unsigned index, unsigned band, long *gain);
    // Removes all eleven at `index`; 0 or the first failure's code.
    int remove_all(unsigned index);
    // Creates all eleven at `index` as the plugin does (one member each,
    // bands -24 to 12 dB at 0, the switch off), unlocked for every client.
    int create_all(unsigned index);

private:
    int card_ = -1;
    std::unique_ptr<ControlClient> client_;
};

} // namespace corvalune_test

#endif
