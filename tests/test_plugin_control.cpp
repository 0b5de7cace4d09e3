// Control definitions, their parsing, the band control names and the band
// centre frequencies.  Definitions come from ALSA configuration text read by
// libasound; reports are taken from libasound's error reporter and from the
// system log socket.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <syslog.h>

#include "plugin_control.h"
#include "support/alsa_config.h"
#include "support/alsa_error_capture.h"
#include "support/numeric_locale.h"
#include "support/syslog_capture.h"
#include "support/user_controls.h"

using corvalune_test::AlsaErrorCapture;
using corvalune_test::AlsaErrorReport;
using corvalune_test::config_child;
using corvalune_test::config_node;
using corvalune_test::ConfigPtr;
using corvalune_test::load_config;
using corvalune_test::syslog_line;
using corvalune_test::SyslogCapture;
using corvalune_test::SyslogMessage;
using corvalune_test::UserControls;

namespace {

constexpr const char *parser_function = "plugin_control_parse_control_id";

// A test name from a case's label: letters and digits, the rest as '_'.
std::string test_name(const std::string &label)
{
    std::string name;
    for (char c : label)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    return test_name(info.param.label) + "_" + std::to_string(info.index);
}

std::string config_string(snd_config_t *node, const char *key)
{
    snd_config_t *child = config_node(node, key);
    const char *text = nullptr;
    if (child == nullptr || snd_config_get_string(child, &text) < 0)
        return "<none>";
    return text;
}

size_t list_length(snd_config_list configs)
{
    size_t n = 0;
    while (configs[n] != nullptr)
        ++n;
    return n;
}

/* The definition list */

TEST(ConfigList, NewListIsOneNullSlot)
{
    snd_config_list configs = plugin_control_new_config_list();
    ASSERT_NE(configs, nullptr);
    EXPECT_EQ(configs[0], nullptr);
    plugin_control_free_config_list(configs);
}

TEST(ConfigList, KeepsPrivateCopiesInOrder)
{
    ConfigPtr tree = load_config(R"(
        controls [
            { name "Corvalune Enabled" }
            { name "Corvalune Band 0 Gain 31.5 Hz" card 1 }
            { name "Corvalune Band 9 Gain 16 kHz" count 1 }
        ])");
    ASSERT_TRUE(tree);
    snd_config_t *controls = config_node(tree.get(), "controls");
    snd_config_t *originals[3];
    snd_config_list configs = plugin_control_new_config_list();
    for (int i = 0; i < 3; ++i) {
        originals[i] = config_child(controls, i);
        ASSERT_NE(originals[i], nullptr);
        configs = plugin_control_add_config(configs, originals[i]);
        ASSERT_EQ(list_length(configs), static_cast<size_t>(i + 1));
    }

    // Changing the original after the call leaves the copy as it was.
    snd_config_t *first_name = config_node(originals[0], "name");
    ASSERT_EQ(snd_config_set_string(first_name, "Changed afterwards"), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(configs[i], originals[i]);

    // The copies outlive the tree they were taken from.
    tree.reset();
    EXPECT_EQ(config_string(configs[0], "name"), "Corvalune Enabled");
    EXPECT_EQ(config_string(configs[1], "name"), "Corvalune Band 0 Gain 31.5 Hz");
    EXPECT_EQ(config_string(configs[2], "name"), "Corvalune Band 9 Gain 16 kHz");
    long card = 0;
    ASSERT_EQ(snd_config_get_integer(config_node(configs[1], "card"), &card), 0);
    EXPECT_EQ(card, 1);
    EXPECT_EQ(configs[3], nullptr);
    plugin_control_free_config_list(configs);
}

TEST(ConfigList, FreeingTheListLeavesTheSourceTreeIntact)
{
    ConfigPtr tree = load_config(R"(controls [ { name "Corvalune Enabled" index 2 } ])");
    ASSERT_TRUE(tree);
    snd_config_t *definition = config_child(config_node(tree.get(), "controls"), 0);
    snd_config_list configs = plugin_control_add_config(plugin_control_new_config_list(),
                                                        definition);
    plugin_control_free_config_list(configs);
    EXPECT_EQ(config_string(definition, "name"), "Corvalune Enabled");
    long index = 0;
    ASSERT_EQ(snd_config_get_integer(config_node(definition, "index"), &index), 0);
    EXPECT_EQ(index, 2);
}

TEST(ConfigList, NullListActsAsEmpty)
{
    ConfigPtr tree = load_config(R"(controls [ { name "Corvalune Enabled" } ])");
    ASSERT_TRUE(tree);
    snd_config_t *definition = config_child(config_node(tree.get(), "controls"), 0);
    snd_config_list configs = plugin_control_add_config(nullptr, definition);
    ASSERT_NE(configs, nullptr);
    ASSERT_NE(configs[0], nullptr);
    EXPECT_EQ(configs[1], nullptr);
    EXPECT_EQ(config_string(configs[0], "name"), "Corvalune Enabled");
    plugin_control_free_config_list(configs);
    // Nothing to free.
    plugin_control_free_config_list(nullptr);
}

/* Parsing one definition */

// The identifier's fields after a parse, and what was reported.
struct ParseResult {
    int rc = 0;
    int card = 0;
    int count = 0;
    snd_ctl_elem_iface_t iface = SND_CTL_ELEM_IFACE_LAST;
    std::string name;
    unsigned int index = 0;
    unsigned int device = 0;
    unsigned int subdevice = 0;
    unsigned int numid = 0;
    std::vector<AlsaErrorReport> reports; // those made by the parser itself
    std::vector<AlsaErrorReport> all_reports;
};

// Parses the definition with an identifier that starts out holding
// recognisable values, so that a write shows.
ParseResult parse(snd_config_t *definition)
{
    ParseResult result;
    snd_ctl_elem_id_t *raw_id = nullptr;
    EXPECT_EQ(snd_ctl_elem_id_malloc(&raw_id), 0);
    corvalune_test::ElemIdPtr id(raw_id);
    snd_ctl_elem_id_set_interface(id.get(), SND_CTL_ELEM_IFACE_SEQUENCER);
    snd_ctl_elem_id_set_name(id.get(), "untouched");
    snd_ctl_elem_id_set_index(id.get(), 91);
    snd_ctl_elem_id_set_device(id.get(), 92);
    snd_ctl_elem_id_set_subdevice(id.get(), 93);
    AlsaErrorCapture errors;
    result.rc = plugin_control_parse_control_id(definition, id.get(), &result.card, &result.count);
    result.all_reports = errors.take();
    for (const auto &report : result.all_reports) {
        if (report.function == parser_function)
            result.reports.push_back(report);
    }
    result.iface = snd_ctl_elem_id_get_interface(id.get());
    result.name = snd_ctl_elem_id_get_name(id.get());
    result.index = snd_ctl_elem_id_get_index(id.get());
    result.device = snd_ctl_elem_id_get_device(id.get());
    result.subdevice = snd_ctl_elem_id_get_subdevice(id.get());
    result.numid = snd_ctl_elem_id_get_numid(id.get());
    return result;
}

// One definition given as the body of the first entry of "controls".
struct Definition {
    ConfigPtr tree;
    snd_config_t *node = nullptr;
};

Definition definition(const std::string &body)
{
    Definition d;
    d.tree = load_config("controls [ { " + body + " } ]");
    if (d.tree)
        d.node = config_child(config_node(d.tree.get(), "controls"), 0);
    return d;
}

struct AcceptCase {
    const char *label;
    const char *body;
    snd_ctl_elem_iface_t iface;
    const char *name;
    unsigned int index;
    unsigned int device;
    unsigned int subdevice;
    int card;
    int count;
};

void PrintTo(const AcceptCase &c, std::ostream *os)
{
    *os << c.label;
}

class ParseAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ParseAccepts, GivesTheIdentityCardAndCount)
{
    const AcceptCase &c = GetParam();
    Definition d = definition(c.body);
    ASSERT_NE(d.node, nullptr);
    const ParseResult r = parse(d.node);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.all_reports.empty()) << "first report: "
                                       << ::testing::PrintToString(r.all_reports.front());
    EXPECT_EQ(r.iface, c.iface);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(r.subdevice, c.subdevice);
    EXPECT_EQ(r.numid, 0u);
    EXPECT_EQ(r.card, c.card);
    EXPECT_EQ(r.count, c.count);
}

constexpr auto MIXER = SND_CTL_ELEM_IFACE_MIXER;

INSTANTIATE_TEST_SUITE_P(
    Definitions, ParseAccepts,
    ::testing::Values(
        AcceptCase{"name only: mixer, 0, 0, 0, no card, two members",
                   R"(name "Corvalune Enabled")", MIXER, "Corvalune Enabled", 0, 0, 0, -1, 2},
        AcceptCase{"every key",
                   R"(comment "third band" card 3 iface CARD name "Corvalune Band 3 Gain 250 Hz"
                      index 4 device 5 subdevice 6 count 1)",
                   SND_CTL_ELEM_IFACE_CARD, "Corvalune Band 3 Gain 250 Hz", 4, 5, 6, 3, 1},
        AcceptCase{"interface spelled out", R"(interface PCM name "Corvalune Enabled")",
                   SND_CTL_ELEM_IFACE_PCM, "Corvalune Enabled", 0, 0, 0, -1, 2},
        AcceptCase{"interface as a number", R"(iface 5 name "Corvalune Enabled")",
                   SND_CTL_ELEM_IFACE_TIMER, "Corvalune Enabled", 0, 0, 0, -1, 2},
        AcceptCase{"negative device and subdevice become 0, index unchanged",
                   R"(name "Corvalune Enabled" index 7 device -5 subdevice -1)", MIXER,
                   "Corvalune Enabled", 7, 0, 0, -1, 2},
        AcceptCase{"card -1 is no card", R"(card -1 name "Corvalune Enabled")", MIXER,
                   "Corvalune Enabled", 0, 0, 0, -1, 2},
        AcceptCase{"any negative card is no card", R"(card -7 name "Corvalune Enabled")",
                   MIXER, "Corvalune Enabled", 0, 0, 0, -7, 2},
        AcceptCase{"an integer card has no range test", R"(card 40 name "Corvalune Enabled")",
                   MIXER, "Corvalune Enabled", 0, 0, 0, 40, 2},
        AcceptCase{"one member", R"(name "Corvalune Enabled" count 1)", MIXER,
                   "Corvalune Enabled", 0, 0, 0, -1, 1},
        AcceptCase{"two members", R"(count 2 name "Corvalune Enabled")", MIXER,
                   "Corvalune Enabled", 0, 0, 0, -1, 2},
        AcceptCase{"a name given twice: the later one",
                   R"(name "Corvalune Band 1 Gain 63 Hz" name "Corvalune Enabled")", MIXER,
                   "Corvalune Enabled", 0, 0, 0, -1, 2},
        AcceptCase{"a comment of any type is ignored",
                   R"(comment { by "someone" lines [ 1 2 ] } name "Corvalune Enabled"
                      comment 12)",
                   MIXER, "Corvalune Enabled", 0, 0, 0, -1, 2}),
    case_name<AcceptCase>);

struct Report {
    const char *message; // as formatted
    const char *format;  // as it stands in the source
};

struct RefuseCase {
    const char *label;
    const char *body;
    int rc;
    std::vector<Report> reports;
};

void PrintTo(const RefuseCase &c, std::ostream *os)
{
    *os << c.label;
}

class ParseRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(ParseRefuses, ReportsTheFaultAndLeavesTheIdentifier)
{
    const RefuseCase &c = GetParam();
    Definition d = definition(c.body);
    ASSERT_NE(d.node, nullptr);
    const ParseResult r = parse(d.node);
    EXPECT_EQ(r.rc, c.rc) << snd_strerror(r.rc);
    ASSERT_EQ(r.reports.size(), c.reports.size());
    for (size_t i = 0; i < c.reports.size(); ++i) {
        const AlsaErrorReport &report = r.reports[i];
        EXPECT_EQ(report.message, c.reports[i].message);
        EXPECT_EQ(report.err, 0);
        // The report names the place it was made, as libasound's own do.
        EXPECT_TRUE(report.file.ends_with("plugin_control.cpp")) << report.file;
        EXPECT_NE(source_line(report).find(std::string("SNDERR(\"") + c.reports[i].format),
                  std::string::npos)
            << report.file << ":" << report.line << " holds: " << source_line(report);
    }
    EXPECT_EQ(r.name, "untouched");
    EXPECT_EQ(r.iface, SND_CTL_ELEM_IFACE_SEQUENCER);
    EXPECT_EQ(r.index, 91u);
    EXPECT_EQ(r.device, 92u);
    EXPECT_EQ(r.subdevice, 93u);
}

INSTANTIATE_TEST_SUITE_P(
    Definitions, ParseRefuses,
    ::testing::Values(
        RefuseCase{"card neither integer nor string: a real",
                   R"(card 1.5 name "Corvalune Enabled")", -EINVAL,
                   {{"Invalid field card", "Invalid field %s"}}},
        RefuseCase{"card neither integer nor string: a compound",
                   R"(name "Corvalune Enabled" card { id 0 })", -EINVAL,
                   {{"Invalid field card", "Invalid field %s"}}},
        RefuseCase{"card names no card", R"(card "NoSuchCard" name "Corvalune Enabled")",
                   -ENODEV, {{"Cannot get index for NoSuchCard", "Cannot get index for %s"}}},
        RefuseCase{"card number in text of a card that is not there",
                   R"(card "31" name "Corvalune Enabled")", -ENOENT,
                   {{"Cannot get index for 31", "Cannot get index for %s"}}},
        RefuseCase{"card number in text beyond the card range",
                   R"(card "99" name "Corvalune Enabled")", -EINVAL,
                   {{"Cannot get index for 99", "Cannot get index for %s"}}},
        RefuseCase{"empty card", R"(card "" name "Corvalune Enabled")", -EINVAL,
                   {{"Cannot get index for ", "Cannot get index for %s"}}},
        RefuseCase{"interface unknown: no report of the parser's own",
                   R"(iface SPEAKER name "Corvalune Enabled")", -EINVAL, {}},
        RefuseCase{"interface number out of range", R"(interface 42 name "Corvalune Enabled")",
                   -EINVAL, {}},
        RefuseCase{"name an integer", R"(name 5)", -EINVAL,
                   {{"field name is not a string", "field %s is not a string"}}},
        RefuseCase{"index a string", R"(name "Corvalune Enabled" index "1")", -EINVAL,
                   {{"field index is not an integer", "field %s is not an integer"}}},
        RefuseCase{"device a string", R"(name "Corvalune Enabled" device "hw")", -EINVAL,
                   {{"field device is not an integer", "field %s is not an integer"}}},
        RefuseCase{"subdevice a real", R"(name "Corvalune Enabled" subdevice 0.5)", -EINVAL,
                   {{"field subdevice is not an integer", "field %s is not an integer"}}},
        RefuseCase{"count a string", R"(name "Corvalune Enabled" count "2")", -EINVAL,
                   {{"field count is not an integer", "field %s is not an integer"}}},
        RefuseCase{"count 0", R"(name "Corvalune Enabled" count 0)", -EINVAL,
                   {{"Invalid count 0", "Invalid count %ld"}}},
        RefuseCase{"count 3", R"(name "Corvalune Enabled" count 3)", -EINVAL,
                   {{"Invalid count 3", "Invalid count %ld"}}},
        RefuseCase{"count -1", R"(count -1 name "Corvalune Enabled")", -EINVAL,
                   {{"Invalid count -1", "Invalid count %ld"}}},
        RefuseCase{"an unknown key in a valid definition",
                   R"(name "Corvalune Enabled" volume 3)", -EINVAL,
                   {{"Unknown field volume", "Unknown field %s"}}},
        RefuseCase{"keys are compared with their case", R"(Name "Corvalune Enabled")", -EINVAL,
                   {{"Unknown field Name", "Unknown field %s"}}},
        RefuseCase{"an unknown key and no name: only the unknown key", R"(volume 3)", -EINVAL,
                   {{"Unknown field volume", "Unknown field %s"}}},
        RefuseCase{"no name", R"(index 1 card -1)", -EINVAL,
                   {{"Missing control name", "Missing control name"}}},
        RefuseCase{"empty definition", "", -EINVAL,
                   {{"Missing control name", "Missing control name"}}},
        RefuseCase{"the walk stops at the first fault", R"(count 5 name 3 volume 1)", -EINVAL,
                   {{"Invalid count 5", "Invalid count %ld"}}}),
    case_name<RefuseCase>);

// libasound reports a refused interface itself; the parser adds nothing.
TEST(ParseRefusesInterface, OnlyLibasoundReports)
{
    Definition d = definition(R"(iface SPEAKER name "Corvalune Enabled")");
    ASSERT_NE(d.node, nullptr);
    const ParseResult r = parse(d.node);
    EXPECT_EQ(r.rc, -EINVAL);
    EXPECT_TRUE(r.reports.empty());
    ASSERT_FALSE(r.all_reports.empty());
    EXPECT_EQ(r.all_reports[0].function, "snd_config_get_ctl_iface");
}

// A definition that is a plain value, not a compound, is refused instead of
// reaching libasound's child iterator, which would abort the process.
struct PlainCase {
    const char *text;
    const char *message;
};

void PrintTo(const PlainCase &c, std::ostream *os)
{
    *os << c.text;
}

class ParseRefusesPlainValue : public ::testing::TestWithParam<PlainCase> {};

TEST_P(ParseRefusesPlainValue, SaysItMustBeACompound)
{
    ConfigPtr tree = load_config(GetParam().text);
    ASSERT_TRUE(tree);
    snd_config_t *node = config_child(config_node(tree.get(), "controls"), 0);
    ASSERT_NE(node, nullptr);
    const ParseResult r = parse(node);
    EXPECT_EQ(r.rc, -EINVAL);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].message, GetParam().message);
    EXPECT_EQ(r.name, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Definitions, ParseRefusesPlainValue,
    ::testing::Values(PlainCase{R"(controls [ "Corvalune Enabled" ])",
                                "Control definition 0 must be a compound"},
                      PlainCase{R"(controls { enable "Corvalune Enabled" })",
                                "Control definition enable must be a compound"},
                      PlainCase{R"(controls { band 3 })",
                                "Control definition band must be a compound"}));

TEST(ParseDeathTest, AllOutputsAreRequired)
{
    Definition d = definition(R"(name "Corvalune Enabled")");
    ASSERT_NE(d.node, nullptr);
    int card = 0;
    int count = 0;
    snd_ctl_elem_id_t *id = nullptr;
    ASSERT_EQ(snd_ctl_elem_id_malloc(&id), 0);
    EXPECT_DEATH(plugin_control_parse_control_id(d.node, nullptr, &card, &count),
                 "ctl_id && cardp && cchannels");
    EXPECT_DEATH(plugin_control_parse_control_id(d.node, id, nullptr, &count),
                 "ctl_id && cardp && cchannels");
    EXPECT_DEATH(plugin_control_parse_control_id(d.node, id, &card, nullptr),
                 "ctl_id && cardp && cchannels");
    snd_ctl_elem_id_free(id);
}

/* Band control names */

TEST(BandLabels, TheTenLabelsInBandOrder)
{
    const char *const expected[] = {"31.5 Hz", "63 Hz", "125 Hz", "250 Hz", "500 Hz",
                                    "1 kHz",   "2 kHz", "4 kHz",  "8 kHz",  "16 kHz"};
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        EXPECT_STREQ(band_labels[b], expected[b]) << "band " << b;
}

// The names the configurations spell follow the layout the check reads:
// the prefix, the digit at position 15, the label from position 22 on.
TEST(BandTable, EveryBandsNameGivesItsBand)
{
    for (unsigned b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b) {
        char name[64];
        plugin_control_band_name(name, sizeof name, b);
        const std::string text = name;
        EXPECT_EQ(text.rfind("Corvalune Band", 0), 0u) << text;
        EXPECT_EQ(text[15], static_cast<char>('0' + b)) << text;
        EXPECT_EQ(text.substr(22), band_labels[b]) << text;
        EXPECT_TRUE(plugin_control_has_band_prefix(name)) << text;
        EXPECT_EQ(plugin_control_band_of_name(name), static_cast<int>(b)) << text;
        // One character more or less after the label names no band.
        EXPECT_EQ(plugin_control_band_of_name((text + " ").c_str()), PLUGIN_CONTROL_NO_BAND);
        EXPECT_EQ(plugin_control_band_of_name(text.substr(0, text.size() - 1).c_str()),
                  PLUGIN_CONTROL_NO_BAND);
    }
    EXPECT_FALSE(plugin_control_has_band_prefix("Corvalune Enabled"));
    EXPECT_EQ(plugin_control_band_of_name("Corvalune Band"), PLUGIN_CONTROL_NO_BAND);
}

struct BandCase {
    std::string name;
    int result;
    uint32_t band;
    std::vector<SyslogMessage> messages;
};

void PrintTo(const BandCase &c, std::ostream *os)
{
    *os << "\"" << c.name << "\"";
}

class BandIndex : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandIndex, ChecksTheDigitAndTheLabel)
{
    const BandCase &c = GetParam();
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    constexpr uint32_t untouched = 0xdead;
    uint32_t band = untouched;
    EXPECT_EQ(plugin_control_get_band_index(c.name.c_str(), &band), c.result);
    EXPECT_EQ(band, c.result == 1 ? c.band : untouched);
    EXPECT_EQ(capture.take(), c.messages);
}

// Valid names of every band: positions 14 and 16 to 21 may hold anything.
std::vector<BandCase> valid_band_names()
{
    std::vector<BandCase> cases;
    for (uint32_t b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b) {
        const std::string digit(1, static_cast<char>('0' + b));
        cases.push_back({"Corvalune Band " + digit + " Gain " + band_labels[b], 1, b, {}});
    }
    cases.push_back({"Corvalune Band#7~!@$%^4 kHz", 1, 7, {}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Valid, BandIndex, ::testing::ValuesIn(valid_band_names()));

INSTANTIATE_TEST_SUITE_P(
    Invalid, BandIndex,
    ::testing::Values(
        BandCase{"Corvalune Band 3 Gain 500 Hz", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency 500 Hz with band 3")}},
        BandCase{"Corvalune Band 0 Gain 31,5 Hz", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency 31,5 Hz with band 0")}},
        BandCase{"Corvalune Band x Gain 31.5 Hz", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to parse x as an integer"),
                  syslog_line(LOG_ERR, "Unable to parse band index for control "
                                       "Corvalune Band x Gain 31.5 Hz")}},
        BandCase{"Corvalune Band - Gain 63 Hz", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to parse - as an integer"),
                  syslog_line(LOG_ERR, "Unable to parse band index for control "
                                       "Corvalune Band - Gain 63 Hz")}},
        BandCase{"Corvalune Band", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to parse  as an integer"),
                  syslog_line(LOG_ERR, "Unable to parse band index for control Corvalune Band")}},
        BandCase{"Corvalune Band ", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to parse  as an integer"),
                  syslog_line(LOG_ERR,
                              "Unable to parse band index for control Corvalune Band ")}},
        BandCase{"Corvalune Band 4", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency  with band 4")}},
        BandCase{"Corvalune Band 4 Gain", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency  with band 4")}},
        BandCase{"Corvalune Band 4 Gain ", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency  with band 4")}},
        BandCase{"Corvalune Band 3 Gain 250 Hz ", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency 250 Hz  with band 3")}},
        BandCase{"Corvalune Band 9 Gain 16 kHz boost", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency 16 kHz boost with band 9")}},
        BandCase{"Corvalune Band 5 Gain 1 kHzz", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency 1 kHzz with band 5")}},
        BandCase{"Corvalune Band 5 Gain 1 khz", 0, 0,
                 {syslog_line(LOG_ERR, "Unable to match frequency 1 khz with band 5")}}));

/* Loading and reading controls, where no card is involved */

TEST(UserControlList, NewListIsOneNullSlot)
{
    user_control_list list = plugin_control_new_user_control_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    plugin_control_free_user_control_list(list);
    // Nothing to free.
    plugin_control_free_user_control_list(nullptr);
}

TEST(LoadUserControls, NoDefinitionsLeavesTheListEmpty)
{
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    user_control_list list = plugin_control_new_user_control_list();
    user_control_list before = list;
    snd_config_list configs = plugin_control_new_config_list();
    // No PCM either: with nothing to load nothing may be asked of it.
    EXPECT_EQ(plugin_control_load_user_controls(configs, nullptr, &list), 0);
    EXPECT_EQ(list, before);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_TRUE(capture.take().empty());
    plugin_control_free_config_list(configs);
    plugin_control_free_user_control_list(list);
}

TEST(LoadUserControls, RefusedDefinitionIsReportedTwice)
{
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    corvalune_test::PcmPtr pcm = corvalune_test::open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    AlsaErrorCapture errors;
    EXPECT_EQ(controls.load(R"({ name "Corvalune Enabled" count 3 })", pcm.get()), -EINVAL);
    const auto reports = errors.take_from(parser_function);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Invalid count 3");
    EXPECT_EQ(capture.take(),
              std::vector<SyslogMessage>{syslog_line(
                  LOG_ERR,
                  "Unable to parse mixer control for alsa plugin Tarnel Corvalune: "
                  "Invalid argument")});
    EXPECT_EQ(controls.size(), 0u);
}

// A PCM whose slave has no card ("null"), and a definition naming none.
TEST(LoadUserControls, PcmWithoutCard)
{
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    corvalune_test::PcmPtr pcm = corvalune_test::open_pcm("null");
    ASSERT_TRUE(pcm);
    for (const char *definition : {R"({ name "Corvalune Enabled" })",
                                   R"({ name "Corvalune Enabled" card -1 })"}) {
        UserControls controls;
        EXPECT_EQ(controls.load(definition, pcm.get()), -EINVAL) << definition;
        EXPECT_EQ(capture.take(), std::vector<SyslogMessage>{syslog_line(
                                      LOG_ERR, "No card defined for pcm stream")})
            << definition;
        EXPECT_EQ(controls.size(), 0u);
    }
}

// Card 31 is within libasound's card range but is not there.
TEST(LoadUserControls, CardThatDoesNotExist)
{
    snd_ctl_t *ctl = nullptr;
    const int expected = snd_ctl_open(&ctl, "hw:31", SND_CTL_NONBLOCK);
    ASSERT_LT(expected, 0) << "a card 31 exists here";
    SyslogCapture capture;
    CORVALUNE_REQUIRE_SYSLOG(capture);
    corvalune_test::PcmPtr pcm = corvalune_test::open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    EXPECT_EQ(controls.load(R"({ name "Corvalune Enabled" card 31 })", pcm.get()), expected);
    EXPECT_EQ(capture.take(),
              std::vector<SyslogMessage>{syslog_line(
                  LOG_ERR, std::string("Cannot open plugin control for hw:31: ") +
                               snd_strerror(expected))});
    EXPECT_EQ(controls.size(), 0u);
}

TEST(ReadUserControls, EmptyListTouchesNothing)
{
    user_control_list list = plugin_control_new_user_control_list();
    unsigned char enabled = 7;
    int32_t gains[PLUGIN_CONTROL_N_BANDS];
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        gains[b] = 100 + b;
    EXPECT_EQ(plugin_control_read_user_control_values(&enabled, gains, list), 0);
    EXPECT_EQ(enabled, 7);
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        EXPECT_EQ(gains[b], 100 + b);
    plugin_control_free_user_control_list(list);
}

/* What the module shows */

TEST(ModuleSymbols, ExportsTheInterfaceAndHidesTheHelpers)
{
    void *module = dlopen(CORVALUNE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    for (const char *name :
         {"plugin_control_new_config_list", "plugin_control_add_config",
          "plugin_control_free_config_list", "plugin_control_new_user_control_list",
          "plugin_control_load_user_controls", "plugin_control_free_user_control_list",
          "plugin_control_read_user_control_values", "plugin_control_get_center_frequencies",
          "plugin_utils_new_pcm_settings", "plugin_utils_free_pcm_settings"})
        EXPECT_NE(dlsym(module, name), nullptr) << name;
    for (const char *name :
         {"band_labels", "plugin_control_parse_control_id", "plugin_control_get_band_index",
          "plugin_control_new_user_control", "plugin_control_add_user_control",
          "plugin_control_free_user_control"})
        EXPECT_EQ(dlsym(module, name), nullptr) << name;
    dlclose(module);
}

/* Centre frequencies */

const double expected_frequencies[PLUGIN_CONTROL_N_BANDS] = {
    31.5, 63.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 16000.0};

TEST(CenterFrequencies, ReadFromTheLabels)
{
    double frequencies[PLUGIN_CONTROL_N_BANDS];
    for (double &f : frequencies)
        f = -1.0;
    plugin_control_get_center_frequencies(frequencies);
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        EXPECT_EQ(frequencies[b], expected_frequencies[b]) << "band " << b;
}

TEST(CenterFrequencies, UnderADecimalCommaLocale)
{
    corvalune_test::DecimalCommaLocale locale;
    if (!locale.ready())
        GTEST_SKIP() << locale.skip_reason();
    // The locale really reads "31.5" as 31, as strtod in the application would.
    ASSERT_EQ(strtod("31.5", nullptr), 31.0) << locale.name();
    double frequencies[PLUGIN_CONTROL_N_BANDS];
    plugin_control_get_center_frequencies(frequencies);
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        EXPECT_EQ(frequencies[b], expected_frequencies[b]) << "band " << b;
}

TEST(CenterFrequenciesDeathTest, NeedsAnArray)
{
    EXPECT_DEATH(plugin_control_get_center_frequencies(nullptr), "band_frequencies");
}

} // namespace
