// corvalune-eq --to-card and --off on the command line: what they refuse
// before any card is touched, and a card that is not there.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

using corvalune_test::run_command;
using corvalune_test::shell_quote;

namespace {

struct refused_case {
    const char *args;
    int exit_code;
    const char *message;
};

TEST(ToCardCommandLine, RefusedWithTheReason)
{
    const refused_case cases[] = {
        {"--off --preset loudness --response", 2, "--off applies to --to-card"},
        {"--to-card 0", 2, "no gains given: use --gains, --preset or --from-card"},
        {"--to-card 0 --preset loudness in.wav out.wav", 2,
         "--to-card takes no files and no --response"},
        {"--to-card 0 --preset loudness --response", 2,
         "--to-card takes no files and no --response"},
        {"--to-card x --off", 2, "--to-card: 'x' is not a card number (0 to 31)"},
        {"--to-card 32 --off", 2, "--to-card: '32' is not a card number (0 to 31)"},
        {"--preamp -6 --preset loudness --response", 2, "--preamp applies to --to-card"},
        {"--to-card 0 --preset loudness --preamp 3", 2,
         "--preamp: '3' is neither a level in dB of 0 or below nor 'keep'"},
        {"--to-card 0 --preset loudness --preamp quiet", 2,
         "--preamp: 'quiet' is neither a level in dB of 0 or below nor 'keep'"},
        {"--to-card 29 --preset loudness", 1,
         "cannot open the controls of card 29 (hw:29): No such file or directory"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run_command(shell_quote(CORVALUNE_EQ_PROGRAM) + " " + c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
        std::string expected = std::string("corvalune-eq: ") + c.message + "\n";
        if (c.exit_code == 2)
            expected += "Try 'corvalune-eq --help' for more information.\n";
        EXPECT_EQ(r.output, expected);
    }
}

TEST(ToCardCommandLine, HelpNamesTheOptions)
{
    const auto r = run_command(shell_quote(CORVALUNE_EQ_PROGRAM) + " --help");
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("  -t, --to-card=N "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("      --off "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("      --preamp=DB|keep "), std::string::npos) << r.output;
}

} // namespace
