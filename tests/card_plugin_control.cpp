// User controls on a real sound card: the kernel's loopback card ("Loopback")
// of the ALSA rig.  Elements are created, reused and read through libasound;
// other clients of the card are this test's own control handle, amixer and
// alsactl.  Every test uses its own element indexes, so no two tests share an
// element, and removes what it made.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "plugin_control.h"
#include "support/alsa_config.h"
#include "support/alsa_error_capture.h"
#include "support/band_names.h"
#include "support/card.h"
#include "support/loopback_recording.h"
#include "support/pcm_config.h"
#include "support/process.h"
#include "support/syslog_capture.h"
#include "support/user_controls.h"

using corvalune_test::AlsaErrorCapture;
using corvalune_test::config_child;
using corvalune_test::config_node;
using corvalune_test::ConfigPtr;
using corvalune_test::ControlClient;
using corvalune_test::Element;
using corvalune_test::ElementState;
using corvalune_test::kGainMax;
using corvalune_test::kGainMin;
using corvalune_test::kGainStep;
using corvalune_test::load_config;
using corvalune_test::open_pcm;
using corvalune_test::PcmPtr;
using corvalune_test::syslog_line;
using corvalune_test::SyslogCapture;
using corvalune_test::SyslogMessage;
using corvalune_test::UserControls;

// Counts the heap allocations the process makes while counting is on, for
// the reader's promise to allocate nothing; every call goes on to glibc's own
// allocator. Under AddressSanitizer, whose allocator must serve every call,
// its allocation hook counts them instead.
namespace {
std::atomic<bool> counting_allocations{false};
std::atomic<long> allocations{0};
} // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));

namespace {
void count_allocation(const volatile void *, size_t)
{
    if (counting_allocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
// The sanitizer takes the two hooks together or neither.
void ignore_free(const volatile void *) {}
[[maybe_unused]] const int allocation_hook_installed =
    __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free);
} // namespace
#else
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);

extern "C" void *malloc(size_t size)
{
    if (counting_allocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    if (counting_allocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, size_t size)
{
    if (counting_allocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
#endif

using corvalune_test::run_command;
using corvalune_test::shell_quote;

namespace {

constexpr const char *loopback = "Loopback";
constexpr const char *enabled_name = "Corvalune Enabled";

std::string band_name(int band)
{
    return corvalune_test::band_control_name(static_cast<unsigned>(band));
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

std::string amixer_id(const Element &e)
{
    return "iface=MIXER,name='" + e.name + "',index=" + std::to_string(e.index) +
           ",device=" + std::to_string(e.device) + ",subdevice=" + std::to_string(e.subdevice);
}

// A fixture on the loopback card, with a syslog capture and a record of the
// elements each test may create, which are removed before and after it.
class CardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        card_ = corvalune_test::find_card(loopback);
        if (card_ < 0)
            GTEST_SKIP() << "no sound card \"" << loopback
                         << "\" on this machine: card tests run inside the ALSA rig "
                            "(scripts/alsa-vm)";
        client_ = std::make_unique<ControlClient>(card_);
        ASSERT_TRUE(client_->ok()) << snd_strerror(client_->open_error());
        capture_ = std::make_unique<SyslogCapture>();
        if (!capture_->ready())
            GTEST_SKIP() << "no syslog capture: " << capture_->skip_reason();
    }

    void TearDown() override
    {
        if (client_ == nullptr || !client_->ok())
            return;
        for (const Element &e : elements_) {
            client_->unlock(e);
            EXPECT_EQ(client_->remove_if_present(e), 0) << e.name << " " << e.index;
        }
    }

    // Claims an element for this test; whatever an earlier run left of it
    // goes first.
    Element element(const std::string &name, unsigned int index, unsigned int device = 0,
                    unsigned int subdevice = 0)
    {
        Element e{name, index, device, subdevice};
        elements_.push_back(e);
        client_->unlock(e);
        EXPECT_EQ(client_->remove_if_present(e), 0) << name << " " << index;
        return e;
    }

    // One definition of the element on this card, by number.
    std::string definition(const Element &e, const std::string &extra = "") const
    {
        // Written as a signed number, as configuration integers are: index
        // 4294967295 is "-1".
        std::string text =
            "{ name " + quoted(e.name) + " index " + std::to_string(static_cast<int>(e.index));
        if (e.device != 0)
            text += " device " + std::to_string(e.device);
        if (e.subdevice != 0)
            text += " subdevice " + std::to_string(e.subdevice);
        return text + " card " + std::to_string(card_) + " " + extra + " }";
    }

    std::vector<SyslogMessage> messages() { return capture_->take(); }

    int card_ = -1;
    std::unique_ptr<ControlClient> client_;
    std::unique_ptr<SyslogCapture> capture_;
    std::vector<Element> elements_;
};

/* The card of a definition */

TEST_F(CardTest, ParserTakesTheCardByIdOrByNumberInText)
{
    for (const std::string &card_text : {quoted(loopback), quoted(std::to_string(card_))}) {
        ConfigPtr tree =
            load_config("controls [ { name \"Corvalune Enabled\" card " + card_text + " } ]");
        ASSERT_TRUE(tree);
        snd_config_t *node = config_child(config_node(tree.get(), "controls"), 0);
        snd_ctl_elem_id_t *id = nullptr;
        ASSERT_EQ(snd_ctl_elem_id_malloc(&id), 0);
        int card = -5;
        int count = 0;
        AlsaErrorCapture errors;
        EXPECT_EQ(plugin_control_parse_control_id(node, id, &card, &count), 0) << card_text;
        EXPECT_TRUE(errors.take().empty());
        EXPECT_EQ(card, card_);
        EXPECT_STREQ(snd_ctl_elem_id_get_name(id), enabled_name);
        snd_ctl_elem_id_free(id);
    }
}

// Where the element goes: the definition's card when it names one (the PCM
// is not asked: a null PCM has no card), else the card of the PCM.
struct CardCase {
    const char *label;
    const char *card;    // the card clause; CARD stands for the loopback's number
    const char *pcm;     // the PCM handed to the loader
};

void PrintTo(const CardCase &c, std::ostream *os)
{
    *os << c.label;
}

class CardChoice : public CardTest, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardChoice, ElementLandsOnTheLoopbackCard)
{
    const CardCase &c = GetParam();
    const Element e = element(band_name(6), 100);
    std::string clause = c.card;
    const size_t at = clause.find("CARD");
    if (at != std::string::npos)
        clause.replace(at, 4, std::to_string(card_));
    PcmPtr pcm = open_pcm(c.pcm);
    ASSERT_TRUE(pcm) << c.pcm;
    UserControls controls;
    EXPECT_EQ(controls.load("{ name " + quoted(e.name) + " index 100 " + clause + " }",
                            pcm.get()),
              0);
    EXPECT_TRUE(messages().empty());
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_TRUE(client_->state(e).exists);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardChoice,
    ::testing::Values(CardCase{"id", "card \"Loopback\"", "null"},
                      CardCase{"number_in_text", "card \"CARD\"", "null"},
                      CardCase{"number", "card CARD", "null"},
                      CardCase{"card_of_the_pcm", "", "hw:Loopback,0"},
                      CardCase{"negative_card_is_the_pcm_s", "card -1", "hw:Loopback,0"}),
    [](const ::testing::TestParamInfo<CardCase> &info) { return std::string(info.param.label); });

TEST_F(CardTest, NamedCardIsUsedRatherThanThePcmsCard)
{
    const int dummy = corvalune_test::find_card("Dummy");
    if (dummy < 0)
        GTEST_SKIP() << "no second card \"Dummy\" here";
    ControlClient dummy_client(dummy);
    ASSERT_TRUE(dummy_client.ok());
    const Element e = element(band_name(7), 101);
    dummy_client.remove_if_present(e);
    PcmPtr pcm = open_pcm("hw:Loopback,0");
    ASSERT_TRUE(pcm);
    {
        UserControls controls;
        EXPECT_EQ(controls.load("{ name " + quoted(e.name) + " index 101 card \"Dummy\" }",
                                pcm.get()),
                  0);
    }
    EXPECT_TRUE(dummy_client.state(e).exists);
    EXPECT_FALSE(client_->state(e).exists);
    EXPECT_EQ(dummy_client.remove(e), 0);
}

/* Creation */

struct CreateCase {
    const char *label;
    int band;            // -1 for the boolean
    const char *extra;   // more of the definition
    unsigned int members;
    unsigned int index;
    unsigned int device = 0;
    unsigned int subdevice = 0;
};

void PrintTo(const CreateCase &c, std::ostream *os)
{
    *os << c.label;
}

class Creation : public CardTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(Creation, MakesTheElementOffOrAtZeroAndUnlocked)
{
    const CreateCase &c = GetParam();
    const bool boolean = c.band < 0;
    const Element e =
        element(boolean ? enabled_name : band_name(c.band), c.index, c.device, c.subdevice);
    PcmPtr pcm = open_pcm("hw:Loopback,0");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(e, c.extra), pcm.get()), 0);
    EXPECT_TRUE(messages().empty());
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_NE(controls[0]->ctl, nullptr);

    const ElementState state = client_->state(e);
    ASSERT_TRUE(state.exists);
    EXPECT_EQ(state.type, boolean ? SND_CTL_ELEM_TYPE_BOOLEAN : SND_CTL_ELEM_TYPE_INTEGER);
    EXPECT_EQ(state.members, c.members);
    if (!boolean) {
        EXPECT_EQ(state.min, kGainMin);
        EXPECT_EQ(state.max, kGainMax);
        EXPECT_EQ(state.step, kGainStep);
    }
    EXPECT_TRUE(state.readable);
    EXPECT_TRUE(state.writable);
    EXPECT_TRUE(state.user);
    EXPECT_FALSE(state.locked);
    EXPECT_FALSE(state.tlv);
    EXPECT_EQ(state.values, std::vector<long>(c.members, 0));

    // amixer sees the same element, and lists it by its configured name.
    const auto [status, output] =
        run_command("amixer -c " + std::to_string(card_) + " cget " + shell_quote(amixer_id(e)));
    ASSERT_EQ(status, 0) << output;
    const std::string zeros = c.members == 1 ? "0" : "0,0";
    const std::string offs = c.members == 1 ? "off" : "off,off";
    if (boolean) {
        EXPECT_NE(output.find("type=BOOLEAN,access=rw"), std::string::npos) << output;
        EXPECT_NE(output.find("values=" + std::to_string(c.members) + "\n"), std::string::npos)
            << output;
        EXPECT_NE(output.find(": values=" + offs + "\n"), std::string::npos) << output;
    } else {
        EXPECT_NE(output.find("type=INTEGER,access=rw"), std::string::npos) << output;
        EXPECT_NE(
            output.find("values=" + std::to_string(c.members) + ",min=" + std::to_string(kGainMin) +
                        ",max=" + std::to_string(kGainMax) + ",step=" + std::to_string(kGainStep)),
            std::string::npos)
            << output;
        EXPECT_NE(output.find(": values=" + zeros + "\n"), std::string::npos) << output;
    }
    const auto [listed, controls_output] = run_command("amixer -c Loopback controls");
    EXPECT_EQ(listed, 0);
    EXPECT_NE(controls_output.find("name='" + e.name + "',index=" + std::to_string(e.index)),
              std::string::npos)
        << controls_output;

    // Another client may change it while the PCM holding it is open, and the
    // next read sees the change.
    const std::string value = boolean ? "on" : "-- -6";
    const auto [set, set_output] =
        run_command("amixer -q -c " + std::to_string(card_) + " cset " +
                    shell_quote(amixer_id(e)) + " " + value);
    EXPECT_EQ(set, 0) << set_output;
    unsigned char flag = 0;
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
    EXPECT_EQ(controls.read(&flag, gains), 0);
    if (boolean)
        EXPECT_EQ(flag, 1);
    else
        EXPECT_EQ(gains[c.band], -6);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, Creation,
    ::testing::Values(CreateCase{"boolean_one_member", -1, "count 1", 1, 110},
                      CreateCase{"boolean_default_count", -1, "", 2, 111},
                      CreateCase{"band_default_count", 3, "", 2, 112},
                      CreateCase{"band_one_member", 0, "count 1", 1, 113},
                      CreateCase{"band_on_a_device_and_subdevice", 9, "", 2, 114, 1, 2}),
    [](const ::testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.label); });

/* Reuse */

TEST_F(CardTest, SecondLoadKeepsWhatAMixerSet)
{
    const Element band = element(band_name(5), 120);
    const Element flag_element = element(enabled_name, 120);
    const std::string definitions = definition(band) + definition(flag_element);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    {
        UserControls first;
        ASSERT_EQ(first.load(definitions, pcm.get()), 0);
    }
    ASSERT_EQ(client_->write(band, {-5, 4}), 0);
    ASSERT_EQ(client_->write(flag_element, {1, 0}), 0);
    // Locked by this test's client: a write or an unlock by the loader would
    // fail now, so success shows that it did neither.
    ASSERT_EQ(client_->lock(band), 0);
    ASSERT_EQ(client_->lock(flag_element), 0);

    UserControls second;
    EXPECT_EQ(second.load(definitions, pcm.get()), 0);
    EXPECT_TRUE(messages().empty());
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(client_->state(band).values, (std::vector<long>{-5, 4}));
    EXPECT_EQ(client_->state(flag_element).values, (std::vector<long>{1, 0}));
    EXPECT_TRUE(client_->state(band).locked);
    EXPECT_TRUE(client_->state(flag_element).locked);

    unsigned char flag = 0;
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
    EXPECT_EQ(second.read(&flag, gains), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(gains[5], -5);
}

TEST_F(CardTest, TwoDefinitionsOfOneElementEachHaveAHandle)
{
    const Element e = element(band_name(1), 121);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(e) + definition(e, "count 1"), pcm.get()), 0);
    EXPECT_TRUE(messages().empty());
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_NE(controls[0], controls[1]);
    ASSERT_NE(controls[0]->ctl, nullptr);
    ASSERT_NE(controls[1]->ctl, nullptr);
    EXPECT_NE(controls[0]->ctl, controls[1]->ctl);
    // The second found the first's element: its own count 1 did not apply.
    EXPECT_EQ(client_->state(e).members, 2u);
    ASSERT_EQ(client_->write(e, {8, 0}), 0);
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
    unsigned char flag = 0;
    EXPECT_EQ(controls.read(&flag, gains), 0);
    EXPECT_EQ(gains[1], 8);
}

// An element that exists is taken as it is, whatever its type.
TEST_F(CardTest, ExistingElementOfAnotherTypeIsAccepted)
{
    const Element e = element(band_name(2), 122);
    ASSERT_EQ(client_->add_boolean(e, 1), 0);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    EXPECT_EQ(controls.load(definition(e), pcm.get()), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(controls.size(), 1u);
    const ElementState state = client_->state(e);
    EXPECT_EQ(state.type, SND_CTL_ELEM_TYPE_BOOLEAN);
    EXPECT_EQ(state.members, 1u);
}

/* Refusals */

struct RefusalCase {
    const char *label;
    const char *name;
    std::vector<std::string> messages;
    unsigned int index = 130;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.label;
}

class Refusal : public CardTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, NameThatCannotBeCreated)
{
    const RefusalCase &c = GetParam();
    const Element e = element(c.name, c.index);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    EXPECT_EQ(controls.load(definition(e), pcm.get()), -EINVAL);
    std::vector<SyslogMessage> expected;
    for (const auto &text : c.messages)
        expected.push_back(syslog_line(LOG_ERR, text));
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(controls.size(), 0u);
    EXPECT_FALSE(client_->state(e).exists);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Refusal,
    ::testing::Values(
        RefusalCase{"unknown_name", "Corvalune Volume",
                    {"Unknown control name Corvalune Volume"}},
        RefusalCase{"enabled_in_lower_case", "corvalune enabled",
                    {"Unknown control name corvalune enabled"}},
        RefusalCase{"enabled_with_one_letter_changed", "Corvalune enabled",
                    {"Unknown control name Corvalune enabled"}},
        RefusalCase{"band_with_another_band_s_label", "Corvalune Band 3 freq 500 Hz",
                    {"Unable to match frequency 500 Hz with band 3"}},
        RefusalCase{"band_without_a_digit", "Corvalune Bandwidth",
                    {"Unable to parse i as an integer",
                     "Unable to parse band index for control Corvalune Bandwidth"}},
        // The kernel refuses an element set whose last index would pass the
        // largest index, as it does for index -1 here.
        RefusalCase{"kernel_refuses_the_boolean", "Corvalune Enabled",
                    {"Unable to add boolean element to alsa plugin Tarnel Corvalune: "
                     "Invalid argument"},
                    4294967295u},
        RefusalCase{"kernel_refuses_the_band", "Corvalune Band 5 freq 1 kHz",
                    {"Unable to add integer element to alsa plugin Tarnel Corvalune: "
                     "Invalid argument"},
                    4294967295u}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) {
        return std::string(info.param.label);
    });

// The third of five definitions fails: the first two stay in the list, the
// last two are not looked at, and the third's own code comes back.
struct ThirdFailsCase {
    const char *label;
    const char *third; // CARD stands for the loopback's number
    int (*expected_code)();
    const char *message_start;
};

void PrintTo(const ThirdFailsCase &c, std::ostream *os)
{
    *os << c.label;
}

int invalid_argument()
{
    return -EINVAL;
}

int missing_card_31()
{
    snd_ctl_t *ctl = nullptr;
    const int err = snd_ctl_open(&ctl, "hw:31", SND_CTL_NONBLOCK);
    if (err >= 0)
        snd_ctl_close(ctl);
    return err;
}

class ThirdOfFive : public CardTest, public ::testing::WithParamInterface<ThirdFailsCase> {};

TEST_P(ThirdOfFive, KeepsTheFirstTwo)
{
    const ThirdFailsCase &c = GetParam();
    const int code = c.expected_code();
    ASSERT_LT(code, 0);
    const Element one = element(enabled_name, 140);
    const Element two = element(band_name(0), 140);
    const Element four = element(band_name(4), 140);
    const Element five = element(band_name(8), 140);
    std::string third = c.third;
    const size_t at = third.find("CARD");
    if (at != std::string::npos)
        third.replace(at, 4, std::to_string(card_));
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    EXPECT_EQ(controls.load(definition(one) + definition(two) + third + definition(four) +
                                definition(five),
                            pcm.get()),
              code);
    const auto logged = messages();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].priority, LOG_ERR);
    EXPECT_EQ(logged[0].text.rfind(c.message_start, 0), 0u) << logged[0].text;
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_STREQ(snd_ctl_elem_info_get_name(controls[0]->info), enabled_name);
    EXPECT_EQ(snd_ctl_elem_info_get_name(controls[1]->info), band_name(0));
    EXPECT_TRUE(client_->state(one).exists);
    EXPECT_TRUE(client_->state(two).exists);
    EXPECT_FALSE(client_->state(four).exists);
    EXPECT_FALSE(client_->state(five).exists);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ThirdOfFive,
    ::testing::Values(ThirdFailsCase{"unknown_name",
                                     "{ name \"Corvalune Volume\" index 140 card CARD }",
                                     invalid_argument, "Unknown control name Corvalune Volume"},
                      ThirdFailsCase{"card_not_there",
                                     "{ name \"Corvalune Band 2 freq 125 Hz\" index 140 card 31 }",
                                     missing_card_31, "Cannot open plugin control for hw:31: "}),
    [](const ::testing::TestParamInfo<ThirdFailsCase> &info) {
        return std::string(info.param.label);
    });

/* Reading */

struct FlagCase {
    const char *label;
    const char *extra;
    std::vector<long> members;
    unsigned char flag;
};

void PrintTo(const FlagCase &c, std::ostream *os)
{
    *os << c.label;
}

class FlagRead : public CardTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagRead, FromMemberZeroOnly)
{
    const FlagCase &c = GetParam();
    const Element e = element(enabled_name, 150);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(e, c.extra), pcm.get()), 0);
    ASSERT_EQ(client_->write(e, c.members), 0);
    unsigned char flag = 7;
    int32_t gains[PLUGIN_CONTROL_N_BANDS];
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        gains[b] = 50 + b;
    EXPECT_EQ(controls.read(&flag, gains), 0);
    EXPECT_EQ(flag, c.flag);
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        EXPECT_EQ(gains[b], 50 + b);
    EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Members, FlagRead,
    ::testing::Values(FlagCase{"on_off", "", {1, 0}, 1}, FlagCase{"off_on", "", {0, 1}, 0},
                      FlagCase{"on_on", "", {1, 1}, 1}, FlagCase{"off_off", "", {0, 0}, 0},
                      FlagCase{"one_member_on", "count 1", {1}, 1},
                      FlagCase{"one_member_off", "count 1", {0}, 0}),
    [](const ::testing::TestParamInfo<FlagCase> &info) { return std::string(info.param.label); });

TEST_F(CardTest, BandsReadIntoTheirSlotsOthersKeepTheCallersValues)
{
    const Element low = element(band_name(2), 151);
    const Element high = element(band_name(9), 151);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(low) + definition(high, "count 1"), pcm.get()), 0);
    ASSERT_EQ(client_->write(low, {kGainMin, 11}), 0);
    ASSERT_EQ(client_->write(high, {kGainMax}), 0);
    unsigned char flag = 7;
    int32_t gains[PLUGIN_CONTROL_N_BANDS];
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        gains[b] = 50 + b;
    EXPECT_EQ(controls.read(&flag, gains), 0);
    EXPECT_EQ(flag, 7); // no "Corvalune Enabled" control: the caller's value
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b) {
        const int32_t expected = b == 2 ? kGainMin : b == 9 ? kGainMax : 50 + b;
        EXPECT_EQ(gains[b], expected) << "band " << b;
    }
}

TEST_F(CardTest, LaterControlForTheSameSlotWins)
{
    const Element first_band = element(band_name(4), 152);
    const Element second_band = element(band_name(4), 153);
    const Element first_flag = element(enabled_name, 152);
    const Element second_flag = element(enabled_name, 153);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls forward, backward;
    ASSERT_EQ(forward.load(definition(first_band) + definition(second_band) +
                               definition(first_flag) + definition(second_flag),
                           pcm.get()),
              0);
    ASSERT_EQ(backward.load(definition(second_band) + definition(first_band) +
                                definition(second_flag) + definition(first_flag),
                            pcm.get()),
              0);
    ASSERT_EQ(client_->write(first_band, {-3, 0}), 0);
    ASSERT_EQ(client_->write(second_band, {7, 0}), 0);
    ASSERT_EQ(client_->write(first_flag, {1, 1}), 0);
    ASSERT_EQ(client_->write(second_flag, {0, 0}), 0);
    unsigned char flag = 9;
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
    EXPECT_EQ(forward.read(&flag, gains), 0);
    EXPECT_EQ(gains[4], 7);
    EXPECT_EQ(flag, 0);
    flag = 9;
    EXPECT_EQ(backward.read(&flag, gains), 0);
    EXPECT_EQ(gains[4], -3);
    EXPECT_EQ(flag, 1);
}

// Another client removes the element: the read fails with the read's code,
// the control keeps giving the value it last read, the controls after it are
// read, and the failure is logged at the start of the spell only. Reads work
// again once the element is there again; a new spell is logged again.
TEST_F(CardTest, RemovedElementKeepsItsLastValueAndIsLoggedOncePerSpell)
{
    const Element flag_element = element(enabled_name, 154);
    const Element band = element(band_name(6), 154);
    const Element after = element(band_name(7), 154);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(flag_element) + definition(band) + definition(after),
                            pcm.get()),
              0);
    ASSERT_EQ(client_->write(flag_element, {1, 1}), 0);
    ASSERT_EQ(client_->write(band, {-5, 0}), 0);
    ASSERT_EQ(client_->write(after, {3, 3}), 0);
    unsigned char flag = 0;
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
    ASSERT_EQ(controls.read(&flag, gains), 0);

    for (int spell = 0; spell < 2; ++spell) {
        ASSERT_EQ(client_->remove(band), 0);
        for (int period = 0; period < 3; ++period) {
            flag = 0;
            for (auto &gain : gains)
                gain = 40;
            const int rc = controls.read(&flag, gains);
            ASSERT_LT(rc, 0);
            std::vector<SyslogMessage> expected;
            if (period == 0)
                expected.push_back(syslog_line(LOG_ERR, "Unable to read control handle " +
                                                            band.name + ": " + snd_strerror(rc)));
            EXPECT_EQ(messages(), expected) << "period " << period;
            EXPECT_EQ(flag, 1);
            EXPECT_EQ(gains[6], spell == 0 ? -5 : -9);
            EXPECT_EQ(gains[7], 3);
            EXPECT_EQ(gains[5], 40);
        }

        ASSERT_EQ(client_->add_integer(band, 2, kGainMin, kGainMax, kGainStep), 0);
        ASSERT_EQ(client_->write(band, {-9, 0}), 0);
        EXPECT_EQ(controls.read(&flag, gains), 0);
        EXPECT_EQ(gains[6], -9);
        EXPECT_EQ(gains[7], 3);
        EXPECT_TRUE(messages().empty());
    }
}

// Elements that exist are accepted at load, whatever their names; the reader
// then says once that it cannot use the name, and the control counts as
// absent at every period.
struct ForeignCase {
    const char *label;
    const char *name;
    std::vector<std::string> messages;
};

void PrintTo(const ForeignCase &c, std::ostream *os)
{
    *os << c.label;
}

class ForeignElement : public CardTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignElement, LoadsAndCountsAsAbsentWithOneLine)
{
    const ForeignCase &c = GetParam();
    const Element e = element(c.name, 155);
    ASSERT_EQ(client_->add_integer(e, 1, 0, 100, 1), 0);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(e), pcm.get()), 0);
    EXPECT_TRUE(messages().empty());
    std::vector<SyslogMessage> expected;
    for (const auto &text : c.messages)
        expected.push_back(syslog_line(LOG_ERR, text));
    for (int period = 0; period < 3; ++period) {
        unsigned char flag = 0;
        int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
        EXPECT_EQ(controls.read(&flag, gains), -1);
        EXPECT_EQ(messages(), period == 0 ? expected : std::vector<SyslogMessage>{});
        EXPECT_EQ(gains[3], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ForeignElement,
    ::testing::Values(ForeignCase{"unknown_name", "Corvalune Volume",
                                  {"Unknown user control Corvalune Volume"}},
                      ForeignCase{"band_with_another_band_s_label", "Corvalune Band 3 freq 500 Hz",
                                  {"Unable to match frequency 500 Hz with band 3"}}),
    [](const ::testing::TestParamInfo<ForeignCase> &info) {
        return std::string(info.param.label);
    });

// The reader runs once per period on the audio path: it may not allocate.
TEST_F(CardTest, ReadingAllocatesNothing)
{
    std::string definitions;
    const Element flag_element = element(enabled_name, 156);
    definitions += definition(flag_element);
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        definitions += definition(element(band_name(b), 156), "count 1");
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definitions, pcm.get()), 0);
    ASSERT_EQ(controls.size(), 11u);
    ASSERT_EQ(client_->write(Element{band_name(3), 156}, {-4}), 0);
    unsigned char flag = 0;
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};

    // Counting sees the calls: one allocation of our own shows.
    allocations = 0;
    counting_allocations = true;
    void *volatile probe = malloc(16);
    free(probe);
    counting_allocations = false;
    ASSERT_EQ(allocations.load(), 1);

    allocations = 0;
    int rc = 0;
    counting_allocations = true;
    for (int period = 0; period < 100 && rc == 0; ++period)
        rc = controls.read(&flag, gains);
    counting_allocations = false;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(gains[3], -4);
}

/* Elements of other ranges */

struct RangeCase {
    const char *label;
    long min, max;
    long value;   // what the element holds
    int32_t gain; // what the engine gets
};

void PrintTo(const RangeCase &c, std::ostream *os)
{
    *os << c.label;
}

class ForeignRange : public CardTest, public ::testing::WithParamInterface<RangeCase> {};

// An element that another program made (or an older state file restored)
// with a range of its own is adopted unchanged, range and value, but the gain
// that reaches the engine stays within -24..12 dB.
TEST_P(ForeignRange, IsAdoptedButTheGainIsLimited)
{
    const RangeCase &c = GetParam();
    const Element e = element(band_name(5), 170);
    ASSERT_EQ(client_->add_integer(e, 2, c.min, c.max, 1), 0);
    ASSERT_EQ(client_->write(e, {c.value, c.value}), 0);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(e), pcm.get()), 0);
    unsigned char flag = 0;
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
    EXPECT_EQ(controls.read(&flag, gains), 0);
    EXPECT_EQ(gains[5], c.gain);
    EXPECT_TRUE(messages().empty());
    const ElementState state = client_->state(e);
    EXPECT_EQ(state.min, c.min);
    EXPECT_EQ(state.max, c.max);
    EXPECT_EQ(state.values, (std::vector<long>{c.value, c.value}));
}

INSTANTIATE_TEST_SUITE_P(
    CardTest, ForeignRange,
    ::testing::Values(RangeCase{"percent_at_60", 0, 100, 60, 12},
                      RangeCase{"percent_at_12", 0, 100, 12, 12},
                      RangeCase{"percent_at_0", 0, 100, 0, 0},
                      RangeCase{"deep_cut_at_minus_90", -100, 0, -90, -24},
                      RangeCase{"deep_cut_at_minus_24", -100, 0, -24, -24},
                      RangeCase{"deep_cut_at_minus_25", -100, 0, -25, -24},
                      RangeCase{"wide_at_13", -1000, 1000, 13, 12},
                      RangeCase{"wide_at_minus_5", -1000, 1000, -5, -5},
                      // 2^32 + 5: a plain 32-bit cast would leave +5 dB.
                      RangeCase{"beyond_32_bits", 0, 1L << 40, (1L << 32) + 5, 12}),
    [](const ::testing::TestParamInfo<RangeCase> &info) { return std::string(info.param.label); });

// The same through the audio: a stream over the loopback card, with the
// switch and two band elements made beforehand by another client (0..100
// holding 60, -100..0 holding -90), is equalized at +12 dB and -24 dB in
// those bands, sample for sample as the engine does with those gains.
TEST_F(CardTest, ForeignRangesReachTheAudioWithinTheBandRange)
{
    const Element on = element(enabled_name, 171);
    const Element boost = element(band_name(5), 171);
    const Element cut = element(band_name(2), 171);
    ASSERT_EQ(client_->add_boolean(on, 1), 0);
    ASSERT_EQ(client_->write(on, {1}), 0);
    ASSERT_EQ(client_->add_integer(boost, 1, 0, 100, 1), 0);
    ASSERT_EQ(client_->write(boost, {60}), 0);
    ASSERT_EQ(client_->add_integer(cut, 1, -100, 0, 1), 0);
    ASSERT_EQ(client_->write(cut, {-90}), 0);

    char dir[] = "/tmp/corvalune-ranges-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = dir, config = folder + "/eq.conf", in = folder + "/in.raw";
    std::ofstream(config) << corvalune_test::module_type_block()
                          << "pcm.ranged {\n type corvalune\n"
                             " slave.pcm { type hw card Loopback device 0 subdevice 0 }\n"
                             " controls [ "
                          << definition(on) << definition(boost) << definition(cut) << " ]\n}\n";
    const unsigned rate = 48000, channels = 2;
    const size_t frames = rate, padding = rate * 3 / 10; // a margin the loopback may cut
    const auto input =
        corvalune_test::channel_noise(SND_PCM_FORMAT_S16_LE, channels, frames + padding);
    corvalune_test::write_bytes(in, input);
    auto expected = corvalune_test::engine_output(SND_PCM_FORMAT_S16_LE, channels, rate,
                                                  {0, 0, -24, 0, 0, 12, 0, 0, 0, 0}, input);
    expected.resize(frames * channels * 2);

    const std::string format = " -t raw -f S16_LE -r 48000 -c 2 ";
    const auto recording = corvalune_test::record_while(
        "arecord -q -D hw:Loopback,1,0" + format + "-d 120", folder + "/out.raw", [&] {
            const auto played = run_command("env ALSA_CONFIG_PATH=" +
                                            shell_quote("/usr/share/alsa/alsa.conf:" + config) +
                                            " aplay -q -D ranged" + format + shell_quote(in));
            EXPECT_EQ(played.exit_code, 0) << played.output;
        });
    run_command("rm -rf " + shell_quote(folder));
    EXPECT_TRUE(corvalune_test::recording_holds(recording, expected, channels * 2));
    // Adopted as they were.
    EXPECT_EQ(client_->state(boost).values, std::vector<long>{60});
    EXPECT_EQ(client_->state(cut).max, 0);
}

/* Settings kept across a reboot */

// The way users keep mixer settings: alsactl stores the card's controls to a
// file and restores them, recreating user elements that are gone.
TEST_F(CardTest, AlsactlStoreAndRestoreCarryTheControls)
{
    const Element flag_element = element(enabled_name, 160);
    const Element bass = element(band_name(1), 160);
    const Element treble = element(band_name(8), 160);
    const std::string definitions = definition(flag_element, "count 1") + definition(bass) +
                                    definition(treble, "count 1");
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    const std::string card = std::to_string(card_);
    {
        UserControls controls;
        ASSERT_EQ(controls.load(definitions, pcm.get()), 0);
        for (const auto &[e, value] : std::vector<std::pair<Element, std::string>>{
                 {flag_element, "on"}, {bass, "-- -7,2"}, {treble, "-- 11"}}) {
            const auto [status, output] = run_command("amixer -q -c " + card + " cset " +
                                                      shell_quote(amixer_id(e)) + " " + value);
            ASSERT_EQ(status, 0) << output;
        }
    }

    char dir[] = "/tmp/corvalune-alsactl-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string state_file = std::string(dir) + "/asound.state";
    const auto [stored, store_output] =
        run_command("alsactl -f " + state_file + " store " + card);
    ASSERT_EQ(stored, 0) << store_output;

    for (const Element &e : {flag_element, bass, treble}) {
        ASSERT_EQ(client_->remove(e), 0);
        ASSERT_FALSE(client_->state(e).exists);
    }
    // -I: restore only. Without it alsactl also runs its generic card
    // initialisation when the stored numeric ids differ from the card's,
    // which they do once elements have come and gone.
    const auto [restored, restore_output] =
        run_command("alsactl -I -f " + state_file + " restore " + card);
    EXPECT_EQ(restored, 0) << restore_output;
    unlink(state_file.c_str());
    rmdir(dir);

    const ElementState bass_state = client_->state(bass);
    ASSERT_TRUE(bass_state.exists);
    EXPECT_EQ(bass_state.type, SND_CTL_ELEM_TYPE_INTEGER);
    EXPECT_EQ(bass_state.members, 2u);
    EXPECT_EQ(bass_state.min, kGainMin);
    EXPECT_EQ(bass_state.max, kGainMax);
    EXPECT_EQ(bass_state.step, kGainStep);

    // A new open adopts the restored elements with their values.
    UserControls controls;
    ASSERT_EQ(controls.load(definitions, pcm.get()), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(client_->state(bass).values, (std::vector<long>{-7, 2}));
    unsigned char flag = 0;
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
    EXPECT_EQ(controls.read(&flag, gains), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(gains[1], -7);
    EXPECT_EQ(gains[8], 11);
}

/* Elements of other types, in a band's or the switch's place */

struct TypedCase {
    const char *label;
    bool band;                 // in band 4's place, else in the switch's
    snd_ctl_elem_type_t type;
    bool readable;
    std::vector<long> members; // values written, as the type holds them
    int32_t gain;              // what band 4 then gets (for a band)
    unsigned char flag;        // what the switch then gives (for the switch)
    std::string message;       // the one line, said at the first read only
};

void PrintTo(const TypedCase &c, std::ostream *os)
{
    *os << c.label;
}

// Adds an element set of one of this type with two members, unlocked.
int add_typed(snd_ctl_t *ctl, const Element &e, const TypedCase &c)
{
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    corvalune_test::set_mixer_id(id, e);
    snd_ctl_elem_info_t *info;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_info_set_id(info, id);
    if (!c.readable)
        snd_ctl_elem_info_set_read_write(info, 0, 1);
    static const char *const items[] = {"Off", "On"};
    int err = -EINVAL;
    switch (c.type) {
    case SND_CTL_ELEM_TYPE_ENUMERATED:
        err = snd_ctl_add_enumerated_elem_set(ctl, info, 1, 2, 2, items);
        break;
    case SND_CTL_ELEM_TYPE_BYTES:
        err = snd_ctl_add_bytes_elem_set(ctl, info, 1, 2);
        break;
    case SND_CTL_ELEM_TYPE_INTEGER64:
        err = snd_ctl_add_integer64_elem_set(ctl, info, 1, 2, -100, 100, 1);
        break;
    case SND_CTL_ELEM_TYPE_INTEGER:
        err = snd_ctl_add_integer_elem_set(ctl, info, 1, 2, kGainMin, kGainMax, kGainStep);
        break;
    default:
        break;
    }
    if (err < 0)
        return err;
    snd_ctl_elem_value_t *value;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_id(value, id);
    for (unsigned m = 0; m < c.members.size(); ++m) {
        if (c.type == SND_CTL_ELEM_TYPE_ENUMERATED)
            snd_ctl_elem_value_set_enumerated(value, m, static_cast<unsigned>(c.members[m]));
        else if (c.type == SND_CTL_ELEM_TYPE_BYTES)
            snd_ctl_elem_value_set_byte(value, m, static_cast<unsigned char>(c.members[m]));
        else if (c.type == SND_CTL_ELEM_TYPE_INTEGER64)
            snd_ctl_elem_value_set_integer64(value, m, c.members[m]);
        else
            snd_ctl_elem_value_set_integer(value, m, c.members[m]);
    }
    err = snd_ctl_elem_write(ctl, value);
    if (err < 0)
        return err;
    return snd_ctl_elem_unlock(ctl, id);
}

class TypedElement : public CardTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedElement, IsReadAsItsTypeSaysOrCountsAsAbsent)
{
    const TypedCase &c = GetParam();
    const Element e = element(c.band ? band_name(4) : enabled_name, 157);
    ASSERT_EQ(add_typed(client_->handle(), e, c), 0);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(e), pcm.get()), 0);
    messages();
    std::vector<SyslogMessage> expected;
    if (!c.message.empty())
        expected.push_back(syslog_line(LOG_ERR, c.message));
    for (int period = 0; period < 3; ++period) {
        unsigned char flag = 0;
        int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
        const int rc = controls.read(&flag, gains);
        EXPECT_EQ(rc, c.message.empty() ? 0 : -1);
        EXPECT_EQ(messages(), period == 0 ? expected : std::vector<SyslogMessage>{})
            << "period " << period;
        EXPECT_EQ(gains[4], c.band ? c.gain : 0);
        EXPECT_EQ(flag, c.band ? 0 : c.flag);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, TypedElement,
    ::testing::Values(
        // Items 0 and 1 read as one 64-bit number would be +12 dB.
        TypedCase{"enumerated_band", true, SND_CTL_ELEM_TYPE_ENUMERATED, true, {0, 1}, 0, 0,
                  "Element Corvalune Band 4 freq 500 Hz is of type ENUMERATED: the control "
                  "counts as absent"},
        TypedCase{"bytes_band", true, SND_CTL_ELEM_TYPE_BYTES, true, {7, 1}, 0, 0,
                  "Element Corvalune Band 4 freq 500 Hz is of type BYTES: the control counts "
                  "as absent"},
        TypedCase{"integer64_band", true, SND_CTL_ELEM_TYPE_INTEGER64, true, {-7, 5}, -7, 0, ""},
        TypedCase{"integer64_band_beyond_the_range", true, SND_CTL_ELEM_TYPE_INTEGER64, true,
                  {90, 0}, kGainMax, 0, ""},
        TypedCase{"write_only_band", true, SND_CTL_ELEM_TYPE_INTEGER, false, {6, 6}, 0, 0,
                  "Element Corvalune Band 4 freq 500 Hz cannot be read: the control counts as "
                  "absent"},
        TypedCase{"enumerated_switch_on", false, SND_CTL_ELEM_TYPE_ENUMERATED, true, {1, 0}, 0, 1,
                  ""},
        TypedCase{"enumerated_switch_off", false, SND_CTL_ELEM_TYPE_ENUMERATED, true, {0, 1}, 0,
                  0, ""},
        TypedCase{"integer_switch", false, SND_CTL_ELEM_TYPE_INTEGER, true, {-3, 0}, 0, 1, ""},
        TypedCase{"bytes_switch", false, SND_CTL_ELEM_TYPE_BYTES, true, {1, 1}, 0, 0,
                  "Element Corvalune Enabled is of type BYTES: the control counts as absent"}),
    [](const ::testing::TestParamInfo<TypedCase> &info) {
        return std::string(info.param.label);
    });

// An element removed and made anew by another program with a type the
// control cannot be read as: once the reads work again the control counts
// as absent, said once, and the band is no longer held at its last gain.
TEST_F(CardTest, ElementMadeAnewWithAnotherTypeCountsAsAbsent)
{
    const Element band = element(band_name(4), 160);
    PcmPtr pcm = open_pcm("null");
    ASSERT_TRUE(pcm);
    UserControls controls;
    ASSERT_EQ(controls.load(definition(band), pcm.get()), 0);
    ASSERT_EQ(client_->write(band, {-7, 0}), 0);
    unsigned char flag = 0;
    int32_t gains[PLUGIN_CONTROL_N_BANDS] = {};
    ASSERT_EQ(controls.read(&flag, gains), 0);
    ASSERT_EQ(gains[4], -7);
    ASSERT_EQ(client_->remove(band), 0);
    EXPECT_LT(controls.read(&flag, gains), 0);
    EXPECT_EQ(gains[4], -7);
    messages();

    const TypedCase enumerated{"", true, SND_CTL_ELEM_TYPE_ENUMERATED, true, {0, 1}, 0, 0, ""};
    ASSERT_EQ(add_typed(client_->handle(), band, enumerated), 0);
    for (int period = 0; period < 2; ++period) {
        int32_t fresh[PLUGIN_CONTROL_N_BANDS] = {};
        EXPECT_EQ(controls.read(&flag, fresh), -1);
        EXPECT_EQ(fresh[4], 0);
        std::vector<SyslogMessage> expected;
        if (period == 0)
            expected.push_back(syslog_line(LOG_ERR, "Element " + band.name +
                                                        " is of type ENUMERATED: the control "
                                                        "counts as absent"));
        EXPECT_EQ(messages(), expected);
    }
}

/* Opens of the whole PCM */

// The definitions of the switch and every band at one index on this card.
std::string all_definitions(int card, unsigned index)
{
    std::string text = "controls [ ";
    const auto one = [&](const std::string &name) {
        text += "{ name " + quoted(name) + " index " + std::to_string(index) + " card " +
                std::to_string(card) + " count 1 } ";
    };
    one(enabled_name);
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        one(band_name(b));
    return text + "]";
}

// Players started together on a card without the elements: whichever adds
// an element second finds it made by the first (the kernel's -EBUSY) and
// adopts it. No open of any round fails.
TEST_F(CardTest, PlayersOpeningAtOnceAllAdoptTheElementsTheOthersMade)
{
    constexpr unsigned kIndex = 158;
    constexpr int kRounds = 60, kPlayers = 4;
    std::vector<Element> made;
    made.push_back(element(enabled_name, kIndex));
    for (int b = 0; b < PLUGIN_CONTROL_N_BANDS; ++b)
        made.push_back(element(band_name(b), kIndex));
    const std::string body = "slave.pcm { type null }\n" + all_definitions(card_, kIndex);
    int failed_rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const Element &e : made)
            ASSERT_EQ(client_->remove_if_present(e), 0);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> players;
        for (int p = 0; p < kPlayers; ++p) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                char byte;
                // Every player waits for the same moment to open.
                const bool started = read(go[0], &byte, 1) == 0;
                snd_pcm_t *pcm = nullptr;
                ConfigPtr config = load_config(corvalune_test::module_type_block() +
                                               "pcm.under_test {\ntype corvalune\n" + body + "\n}\n");
                const int err = started && config
                                    ? snd_pcm_open_lconf(&pcm, "under_test",
                                                         SND_PCM_STREAM_PLAYBACK, 0, config.get())
                                    : -EIO;
                if (err == 0)
                    snd_pcm_close(pcm);
                _exit(err == 0 ? 0 : 1);
            }
            players.push_back(pid);
        }
        close(go[0]);
        close(go[1]); // all start
        int failed = 0;
        for (const pid_t pid : players) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++failed;
        }
        if (failed > 0)
            ++failed_rounds;
        for (const Element &e : made)
            EXPECT_TRUE(client_->state(e).exists) << e.name << " round " << round;
    }
    EXPECT_EQ(failed_rounds, 0) << "of " << kRounds << " rounds";
    for (const SyslogMessage &m : messages())
        EXPECT_NE(m.priority, LOG_ERR) << m.text;
}

// A refused open takes away the elements it added before the definition it
// refused; an element it found on the card stays, with its value.
TEST_F(CardTest, RefusedOpenRemovesTheElementsItMade)
{
    constexpr unsigned kIndex = 159;
    const Element found = element(band_name(1), kIndex);
    const Element made_switch = element(enabled_name, kIndex);
    const Element made_band = element(band_name(2), kIndex);
    ASSERT_EQ(client_->add_integer(found, 1, kGainMin, kGainMax, kGainStep), 0);
    ASSERT_EQ(client_->write(found, {-4}), 0);
    const unsigned before = client_->element_count();
    const auto opened = corvalune_test::open_corvalune(
        "slave.pcm { type null }\ncontrols [ " + definition(made_switch) + " " +
        definition(found) + " " + definition(made_band) + " " +
        "{ name \"Corvalune Volume\" card " + std::to_string(card_) + " } ]");
    EXPECT_EQ(opened.err, -EINVAL);
    EXPECT_EQ(messages(), std::vector<SyslogMessage>{
                              syslog_line(LOG_ERR, "Unknown control name Corvalune Volume")});
    EXPECT_FALSE(client_->state(made_switch).exists);
    EXPECT_FALSE(client_->state(made_band).exists);
    const ElementState kept = client_->state(found);
    EXPECT_TRUE(kept.exists);
    EXPECT_EQ(kept.values, std::vector<long>{-4});
    EXPECT_EQ(client_->element_count(), before);
}

} // namespace
