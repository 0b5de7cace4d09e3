// The bad configurations of doc/DEVELOPING.md that need no sound card, on any
// machine: each refused open with its code, its lines in the system log and
// libasound's reports, and nothing lost (LeakSanitizer checks it in the
// sanitizer build). The rows that get as far as a card's control device run
// in the rig (card_leaks.cpp).
#include <gtest/gtest.h>

#include <syslog.h>

#include "support/alsa_error_capture.h"
#include "support/bad_configurations.h"
#include "support/pcm_config.h"
#include "support/syslog_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVALUNE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALUNE_UNDER_ASAN 1
#endif
#endif
#ifdef CORVALUNE_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace corvalune_test;

namespace {

// A slave with no card: the rows that need none are refused over it as on
// the card.
const char kNullSlave[] = "slave.pcm { type null }\n";

std::vector<BadConfiguration> card_free_rows()
{
    std::vector<BadConfiguration> rows;
    for (BadConfiguration &c : bad_configurations(kNullSlave))
        if (!c.needs_card)
            rows.push_back(std::move(c));
    return rows;
}

TEST(BadConfigurations, TheCardFreeRowsAreThoseBeforeTheControlDevice)
{
    std::vector<std::string> labels;
    for (const BadConfiguration &c : card_free_rows())
        labels.push_back(c.label);
    EXPECT_EQ(bad_configurations(kNullSlave).size(), 19u);
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "unknown key", "no slave", "slave that cannot be opened",
                          "controls that are not a compound", "count other than 1 or 2",
                          "name that is not a string", "index that is not an integer",
                          "unknown key in a control", "control without a name",
                          "card that does not exist", "card neither a number nor a name",
                          "slave without a card", "card without a control device"}));
}

TEST(BadConfigurations, CardFreeRowsAreRefusedWithTheirMessagesAndLoseNothing)
{
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    for (const BadConfiguration &c : card_free_rows()) {
        SCOPED_TRACE(c.label);
        for (int i = 0; i < 3; ++i) {
            capture.take();
            AlsaErrorCapture reports;
            const opened_pcm opened = open_corvalune(c.body);
            EXPECT_EQ(opened.err, c.code());
            EXPECT_EQ(opened.pcm, nullptr);
            expect_reported(c, capture, reports);
        }
    }
    snd_config_update_free_global();
#ifdef CORVALUNE_UNDER_ASAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (above)";
#endif
}

} // namespace
