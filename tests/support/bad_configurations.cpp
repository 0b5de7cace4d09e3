#include "support/bad_configurations.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "support/alsa_error_capture.h"
#include "support/syslog_capture.h"

#include <cerrno>

#include <alsa/asoundlib.h>

namespace corvalune_test {

std::vector<BadConfiguration> bad_configurations(const std::string &slave)
{
    const std::string kParseFailure =
        "Unable to parse mixer control for alsa plugin Tarnel Corvalune: ";
    const auto one_control = [&](const std::string &definition) {
        return slave + "controls [ { " + definition + " } ]\n";
    };
    const bool card = true;
    const auto invalid = [] { return -EINVAL; };
    const auto missing = [] { return -ENOENT; };
    const int no_card = snd_card_get_index("NoSuchCard");
    // One character more than an element identifier holds.
    const std::string kLongName = "Corvalune Band 5 freq 1 kHz and then some mo";
    return {
        {"unknown key", slave + "volume 3", invalid, {"Unknown field volume"}, {}},
        {"no slave", "controls [ ]", invalid, {"No slave defined for Tarnel Corvalune"}, {}},
        {"slave that cannot be opened", "slave.pcm { type hw card 7 }", missing,
         {"Unable to create external alsa plugin under_test: No such file or directory"}, {}},
        {"controls that are not a compound", slave + "controls \"Corvalune Enabled\"",
         invalid, {"Invalid field controls: expected a compound of control definitions"}, {}},
        {"count other than 1 or 2", one_control("name \"Corvalune Enabled\" count 3"), invalid,
         {kParseFailure + "Invalid argument"}, {"Invalid count 3"}},
        {"name that is not a string", one_control("name 5"), invalid,
         {kParseFailure + "Invalid argument"}, {"field name is not a string"}},
        {"index that is not an integer", one_control("name \"Corvalune Enabled\" index \"1\""),
         invalid, {kParseFailure + "Invalid argument"}, {"field index is not an integer"}},
        {"unknown key in a control", one_control("name \"Corvalune Enabled\" volume 1"), invalid,
         {kParseFailure + "Invalid argument"}, {"Unknown field volume"}},
        {"control without a name", one_control("card 0"), invalid,
         {kParseFailure + "Invalid argument"}, {"Missing control name"}},
        {"card that does not exist", one_control("name \"Corvalune Enabled\" card \"NoSuchCard\""),
         [] { return snd_card_get_index("NoSuchCard"); }, {kParseFailure + snd_strerror(no_card)},
         {"Cannot get index for NoSuchCard"}},
        {"card neither a number nor a name", one_control("name \"Corvalune Enabled\" card 1.5"),
         invalid, {kParseFailure + "Invalid argument"}, {"Invalid field card"}},
        // libasound counts definition levels only below its own PCMs: the
        // plugin stops a slave chain that leads back to itself.
        {"slave chain that leads back to itself", "slave.pcm \"under_test\"", invalid,
         {"Too many definition levels (looped?) in the slave chain of under_test"}, {}},
        {"empty control name", one_control("name \"\""), invalid,
         {kParseFailure + "Invalid argument"}, {"Empty control name"}},
        {"control name longer than an element's", one_control("name \"" + kLongName + "\""),
         invalid, {kParseFailure + "Invalid argument"},
         {"Control name too long (44 characters, at most 43): " + kLongName}},
        {"card beyond the range of card numbers",
         one_control("name \"Corvalune Enabled\" card -4294967295"), invalid,
         {kParseFailure + "Invalid argument"}, {"Invalid card number -4294967295"}},
        {"index beyond the range of element indexes",
         one_control("name \"Corvalune Enabled\" index 4294967296"), invalid,
         {kParseFailure + "Invalid argument"}, {"Invalid index 4294967296"}},
        {"slave without a card", "slave.pcm { type null }\ncontrols [ { name \"Corvalune Enabled\" } ]",
         invalid, {"No card defined for pcm stream"}, {}},
        {"card without a control device", one_control("name \"Corvalune Enabled\" card 7"),
         missing, {"Cannot open plugin control for hw:7: No such file or directory"},
         {"Cannot get card index for 7"}},
        {"unknown control name", one_control("name \"Corvalune Volume\""), invalid,
         {"Unknown control name Corvalune Volume"}, {}, card},
        {"switch name in other letter case", one_control("name \"corvalune enabled\""), invalid,
         {"Unknown control name corvalune enabled"}, {}, card},
        {"band with another band's label", one_control("name \"Corvalune Band 3 freq 500 Hz\""),
         invalid, {"Unable to match frequency 500 Hz with band 3"}, {}, card},
        {"band without a digit", one_control("name \"Corvalune Band x freq 63 Hz\""), invalid,
         {"Unable to parse x as an integer",
          "Unable to parse band index for control Corvalune Band x freq 63 Hz"},
         {}, card},
        // The kernel refuses an element set whose last index would pass the
        // largest index, as it does for index -1.
        {"switch the kernel refuses", one_control("name \"Corvalune Enabled\" index -1"), invalid,
         {"Unable to add boolean element to alsa plugin Tarnel Corvalune: Invalid argument"}, {},
         card},
        {"band the kernel refuses", one_control("name \"Corvalune Band 5 freq 1 kHz\" index -1"),
         invalid,
         {"Unable to add integer element to alsa plugin Tarnel Corvalune: Invalid argument"}, {},
         card},
    };
}

void expect_reported(const BadConfiguration &c, SyslogCapture &log, AlsaErrorCapture &reports)
{
    std::vector<SyslogMessage> expected;
    for (const std::string &text : c.syslog)
        expected.push_back(syslog_line(LOG_ERR, text));
    EXPECT_EQ(log.take(), expected);
    std::vector<std::string> said;
    for (const AlsaErrorReport &r : reports.take())
        said.push_back(r.message);
    EXPECT_EQ(said, c.reports);
}

} // namespace corvalune_test
