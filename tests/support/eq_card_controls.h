// The rig's dummy card ("Dummy") carrying the eleven controls as the plugin
// makes them, at index 0, written and read by the test's own control handle,
// for the suites that run corvalune-eq against a card. The controls are
// removed again at the end.
#ifndef CORVALUNE_TESTS_SUPPORT_EQ_CARD_CONTROLS_H
#define CORVALUNE_TESTS_SUPPORT_EQ_CARD_CONTROLS_H

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/plugin_elements.h"
#include "support/process.h"

namespace corvalune_test {

class EqCardControls : public testing::Test {
protected:
    // members: how many members each control has.
    explicit EqCardControls(unsigned members) : members_(members) {}

    void SetUp() override
    {
        card_ = find_card("Dummy");
        if (card_ < 0)
            GTEST_SKIP() << "no sound card \"Dummy\" on this machine: card tests run inside "
                            "the ALSA rig (scripts/alsa-vm)";
        client_ = std::make_unique<ControlClient>(card_);
        ASSERT_TRUE(client_->ok()) << snd_strerror(client_->open_error());
        remove_all();
        ASSERT_EQ(add_plugin_elements(*client_, members_), 0);
    }

    void TearDown() override
    {
        if (client_)
            remove_all();
    }

    void remove_all() { EXPECT_EQ(remove_plugin_elements(*client_), 0); }

#ifdef CORVALUNE_EQ_PROGRAM
    // corvalune-eq with these arguments (a shell command line).
    command_result tool(const std::string &args)
    {
        return run_command(shell_quote(CORVALUNE_EQ_PROGRAM) + " " + args);
    }
#endif

    int card_ = -1;
    std::unique_ptr<ControlClient> client_;

private:
    unsigned members_;
};

} // namespace corvalune_test

#endif
