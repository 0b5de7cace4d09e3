// The "preamp" key of a corvalune PCM on any machine: a definition softvol
// would refuse refuses the open, with its line in the system log; one whose
// element cannot be made (no card behind the PCM, a card that is not there)
// leaves the open to succeed with a warning, softvol then making its own.
// The element itself, adopted by softvol while another program plays, is
// the rig's (card_to_card.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <syslog.h>

#include "support/pcm_config.h"
#include "support/syslog_capture.h"

using namespace corvalune_test;

namespace {

const char kSlave[] = "slave.pcm { type null }\n";
const char kControl[] = "control { name \"Corvalune Preamp Playback Volume\" card 7 count 1 }\n";

struct preamp_case {
    const char *label;
    std::string preamp; // the key's value
    int code;
    SyslogMessage logged;
};

TEST(PluginPreamp, BadDefinitionsAreRefusedAndElementsNotMadeAreWarnedAbout)
{
    const std::string message_of_limits =
        "Invalid preamp for Tarnel Corvalune: it needs a control, min_dB below 0, max_dB above "
        "it (90 at most) and a resolution of 3 to 1024";
    const preamp_case cases[] = {
        {"not a compound", "3", -EINVAL,
         syslog_line(LOG_ERR, "Invalid field preamp: expected a compound")},
        {"unknown key", std::string("{ ") + kControl + " volume 3 }", -EINVAL,
         syslog_line(LOG_ERR, "Invalid field preamp.volume")},
        {"min_dB not a number", std::string("{ ") + kControl + " min_dB \"low\" }", -EINVAL,
         syslog_line(LOG_ERR, "Invalid field preamp.min_dB")},
        {"no control", "{ min_dB -24.0 }", -EINVAL, syslog_line(LOG_ERR, message_of_limits)},
        {"min_dB not below 0", std::string("{ ") + kControl + " min_dB 0.0 }", -EINVAL,
         syslog_line(LOG_ERR, message_of_limits)},
        {"a switch's resolution", std::string("{ ") + kControl + " resolution 2 }", -EINVAL,
         syslog_line(LOG_ERR, message_of_limits)},
        {"control without a name", "{ control { card 7 } }", -EINVAL,
         syslog_line(LOG_ERR, "Unable to parse the preamp control for alsa plugin Tarnel "
                              "Corvalune: Invalid argument")},
        {"card not there", std::string("{ ") + kControl + " min_dB -24.0 resolution 49 }", 0,
         syslog_line(LOG_WARNING, "Unable to make the preamp element Corvalune Preamp Playback "
                                  "Volume for alsa plugin Tarnel Corvalune: No such file or "
                                  "directory")},
        {"no card behind the PCM",
         "{ control { name \"Corvalune Preamp Playback Volume\" count 1 } }", 0,
         syslog_line(LOG_WARNING, "Unable to make the preamp element Corvalune Preamp Playback "
                                  "Volume for alsa plugin Tarnel Corvalune: Invalid argument")},
    };
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    for (const preamp_case &c : cases) {
        SCOPED_TRACE(c.label);
        capture.take();
        const opened_pcm opened = open_corvalune(std::string(kSlave) + "preamp " + c.preamp);
        EXPECT_EQ(opened.err, c.code);
        EXPECT_EQ(opened.pcm != nullptr, c.code == 0);
        const std::vector<SyslogMessage> logged = capture.take();
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), c.logged);
    }
}

} // namespace
