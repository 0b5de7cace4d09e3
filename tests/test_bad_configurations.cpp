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
#include "support/under_asan.h"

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
    EXPECT_EQ(bad_configurations(kNullSlave).size(), 24u);
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "unknown key", "no slave", "slave that cannot be opened",
                          "controls that are not a compound", "count other than 1 or 2",
                          "name that is not a string", "index that is not an integer",
                          "unknown key in a control", "control without a name",
                          "card that does not exist", "card neither a number nor a name",
                          "slave chain that leads back to itself", "empty control name",
                          "control name longer than an element's",
                          "card beyond the range of card numbers",
                          "index beyond the range of element indexes", "slave without a card", "card without a control device"}));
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


// Slave chains that lead back to a corvalune PCM through other plugins:
// libasound's own plug starts counting definition levels afresh below every
// external plugin, so only the plugin's guard ends them. Each is refused
// with one line that names the PCM where the chain looped.
struct LoopingChain {
    const char *label;
    std::string body;  // the definition of pcm.under_test after its type
    std::string extra; // the rest of the configuration
    std::string line;
};

TEST(BadConfigurations, SlaveChainsThatLoopThroughOtherPluginsAreRefused)
{
    const std::string snippet =
        std::string("defaults.pcm.card 0\n</") + CORVALUNE_SOURCE_DIR + "/conf/60-corvalune.conf>\n";
    const std::string kLine = "Too many definition levels (looped?) in the slave chain of ";
    const LoopingChain chains[] = {
        {"through a plug", "slave.pcm \"around\"",
         "pcm.around { type plug slave.pcm \"under_test\" }\n", kLine + "under_test"},
        {"through an inline plug", "slave.pcm { type plug slave.pcm \"under_test\" }", "",
         kLine + "under_test"},
        {"through two corvalune PCMs", "slave.pcm \"second\"",
         module_type_block() + "pcm.second { type corvalune slave.pcm \"under_test\" }\n",
         kLine + "under_test"},
        {"through the shipped PCM naming itself as its slave", "slave.pcm \"mine\"",
         snippet + "pcm.mine \"corvalune:SLAVE=mine\"\n", kLine + "under_test"},
    };
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    for (const LoopingChain &c : chains) {
        SCOPED_TRACE(c.label);
        capture.take();
        const opened_pcm opened = open_corvalune(c.body, SND_PCM_STREAM_PLAYBACK, c.extra);
        EXPECT_EQ(opened.err, -EINVAL);
        EXPECT_EQ(opened.pcm, nullptr);
        EXPECT_EQ(capture.take(), (std::vector<SyslogMessage>{syslog_line(LOG_ERR, c.line)}));
    }
}

} // namespace
