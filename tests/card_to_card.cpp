// corvalune-eq --to-card on a real sound card: the rig's dummy card carries
// the eleven controls as the plugin makes them (two members each), and the
// tool must write the gains onto every member and set the switch, through
// the control interface, readable by --from-card and by amixer alike. It
// creates nothing: a card without the controls, or with one missing, is
// reported by name and left as it was. "Corvalune Preamp", the softvol the
// ready PCM puts in front of the equalizer, gets the headroom the gains
// need, so that a full-scale tone at a raised band comes out unclipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/response.h"
#include "plugin_control.h"
#include "presets/presets.h"
#include "support/eq_card_controls.h"
#include "support/loopback_recording.h"
#include "support/pcm_config.h"
#include "support/process.h"

using namespace corvalune_test;

namespace {


// libasound's configuration, this tree's snippet with the ready PCM, and
// the module of this build behind its type, for the commands that follow.
std::string ready_pcm_env(const std::string &dir)
{
    const std::string conf = dir + "module.conf";
    std::ofstream(conf) << module_type_block();
    return "env ALSA_CONFIG_PATH=" +
           shell_quote("/usr/share/alsa/alsa.conf:" CORVALUNE_SOURCE_DIR
                       "/conf/60-corvalune.conf:" + conf) + " ";
}

// What --to-card says on a card without the preamp control.
std::string no_preamp_advice(int card, const char *peak, const char *level)
{
    const std::string n = std::to_string(card);
    return "corvalune-eq: card " + n + " has no 'Corvalune Preamp' control: these gains raise "
           "the level by up to " + peak + " dB,\nwhich clips loud passages. Put a softvol in "
           "front of the corvalune PCM and run\nthis again to set it:\n"
           "  pcm.corvalune_preamp { type softvol slave.pcm \"YOUR_CORVALUNE_PCM\"\n"
           "    control { name \"Corvalune Preamp Playback Volume\" card " + n + " count 1 }\n"
           "    min_dB -24.0 max_dB 0.0 resolution 49 }\n"
           "or lower the level by " + level + " dB before it (the ready PCM corvalune has this "
           "preamp).\n";
}

class ToCard : public corvalune_test::EqCardControls {
protected:
    ToCard() : EqCardControls(2) {}

    void SetUp() override
    {
        EqCardControls::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        EXPECT_EQ(client_->remove_if_present(kPreamp), 0);
    }

    void TearDown() override
    {
        if (client_) {
            EXPECT_EQ(client_->remove_if_present(kPreamp), 0);
        }
        EqCardControls::TearDown();
    }

    // The ready PCM opened once on this card over the null PCM: its softvol
    // makes "Corvalune Preamp" there (the other controls exist already).
    void make_preamp()
    {
        const std::string dir = testing::TempDir();
        const auto played = run_command(
            ready_pcm_env(dir) + "aplay -q -D " +
            shell_quote("corvalune:SLAVE=\"null\",CARD=" + std::to_string(card_)) +
            " -t raw -f S16_LE -r 48000 -c 2 -s 4800 /dev/zero");
        ASSERT_EQ(played.exit_code, 0) << played.output;
        ASSERT_TRUE(client_->state(kPreamp).exists);
    }

    std::string to_card() const { return "--to-card " + std::to_string(card_); }

    // Every member of every band, then of the switch.
    std::vector<long> card_values()
    {
        std::vector<long> values;
        for (size_t b = 0; b < kBands; b++)
            for (long v : client_->state(band_element(b)).values)
                values.push_back(v);
        for (long v : client_->state(kEnabled).values)
            values.push_back(v);
        return values;
    }

    static std::vector<long> both_members(const std::vector<long> &gains, bool on)
    {
        std::vector<long> values;
        for (long g : gains)
            values.insert(values.end(), {g, g});
        values.insert(values.end(), {on ? 1L : 0L, on ? 1L : 0L});
        return values;
    }

};

struct written_case {
    const char *args;
    std::vector<long> gains;
    const char *gains_text;
    const char *peak, *level; // the designed response's highest point, the preamp it needs
};

TEST_F(ToCard, GainsAndSwitchReadBackThroughFromCardAndAmixer)
{
    const written_case cases[] = {
        {"--preset loudness", {6, 6, 0, 0, 0, -3, 0, 0, 4, 4}, "6,6,0,0,0,-3,0,0,4,4", "7.32",
         "7.5"},
        {"--gains -24,12,0,5,-1,0,0,3,2,-7", {-24, 12, 0, 5, -1, 0, 0, 3, 2, -7},
         "-24,12,0,5,-1,0,0,3,2,-7", "5.67", "6.0"},
    };
    for (const written_case &c : cases) {
        SCOPED_TRACE(c.args);
        const auto written = tool(to_card() + " " + c.args);
        ASSERT_EQ(written.exit_code, 0) << written.output;
        // No preamp on this card: the tool says what to put in front.
        EXPECT_EQ(written.output, no_preamp_advice(card_, c.peak, c.level));
        EXPECT_EQ(card_values(), both_members(c.gains, true));

        const auto read = tool("--from-card " + std::to_string(card_) + " --response");
        ASSERT_EQ(read.exit_code, 0) << read.output;
        EXPECT_NE(read.output.find("card " + std::to_string(card_) + " (" + c.gains_text +
                                   " dB, on), no preamp control"),
                  std::string::npos)
            << read.output;

        for (size_t b = 0; b < kBands; b++) {
            const auto amixer = run_command("amixer -c " + std::to_string(card_) +
                                            " cget name=" + shell_quote(band_element(b).name));
            ASSERT_EQ(amixer.exit_code, 0) << amixer.output;
            const std::string g = std::to_string(c.gains[b]);
            EXPECT_NE(amixer.output.find(": values=" + g + "," + g + "\n"), std::string::npos)
                << amixer.output;
        }
    }

    // --off switches the equalizer off and leaves the gains.
    const auto off = tool(to_card() + " --off");
    ASSERT_EQ(off.exit_code, 0) << off.output;
    EXPECT_EQ(card_values(), both_members(cases[1].gains, false));
    const auto amixer = run_command("amixer -c " + std::to_string(card_) +
                                    " cget name='Corvalune Enabled'");
    EXPECT_NE(amixer.output.find(": values=off,off\n"), std::string::npos) << amixer.output;
    // And with gains, writes them and keeps it off.
    const auto off_with_gains = tool(to_card() + " --preset bass --off");
    ASSERT_EQ(off_with_gains.exit_code, 0) << off_with_gains.output;
    EXPECT_EQ(card_values(), both_members({8, 6, 3, 0, 0, 0, 0, 0, 0, 0}, false));
}

TEST_F(ToCard, ACardWithoutTheControlsGetsNoneAndIsTold)
{
    remove_all();
    const auto r = tool(to_card() + " --preset loudness");
    EXPECT_EQ(r.exit_code, 1);
    const std::string n = std::to_string(card_);
    EXPECT_EQ(r.output, "corvalune-eq: card " + n +
                            " has no Corvalune controls, and --to-card creates none: they "
                            "appear when a corvalune PCM with them is opened once, e.g. aplay "
                            "-D 'corvalune:SLAVE=\"hw:" + n + "\",CARD=" + n + "' any.wav\n");
    EXPECT_FALSE(client_->state(kEnabled).exists);
    for (size_t b = 0; b < kBands; b++)
        EXPECT_FALSE(client_->state(band_element(b)).exists) << b;
}

// A missing element is named, and nothing is written to the others.
TEST_F(ToCard, AMissingControlIsNamedAndNothingIsWritten)
{
    struct missing_case {
        std::vector<Element> removed;
        const char *args;
        const char *named;
    };
    const missing_case cases[] = {
        {{band_element(3)}, "--preset loudness", "'Corvalune Band 3 freq 250 Hz'"},
        {{band_element(0), band_element(9)}, "--preset loudness",
         "'Corvalune Band 0 freq 31.5 Hz', 'Corvalune Band 9 freq 16 kHz'"},
        {{kEnabled}, "--off", "'Corvalune Enabled'"},
    };
    for (const missing_case &c : cases) {
        SCOPED_TRACE(c.named);
        for (const Element &e : c.removed)
            ASSERT_EQ(client_->remove(e), 0);
        const std::vector<long> before = card_values();
        const auto r = tool(to_card() + " " + c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find("corvalune-eq: card " + std::to_string(card_) + " lacks " +
                                c.named + "; nothing was written ("),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(card_values(), before);
        for (const Element &e : c.removed) {
            EXPECT_FALSE(client_->state(e).exists) << e.name;
            ASSERT_EQ(e.name == kEnabled.name
                          ? client_->add_boolean(e, 2)
                          : client_->add_integer(e, 2, kGainMin, kGainMax, kGainStep),
                      0);
        }
    }
}

// A card named by its ALSA id, --from-card alone, and a user to whom the
// control device is closed.
TEST_F(ToCard, CardsByIdFromCardAloneAndTheAudioGroup)
{
    const std::string n = std::to_string(card_);
    const auto written = tool("--to-card Dummy --preset loudness");
    ASSERT_EQ(written.exit_code, 0) << written.output;
    EXPECT_EQ(card_values(), both_members({6, 6, 0, 0, 0, -3, 0, 0, 4, 4}, true));
    for (const char *card : {"Dummy", "1"}) {
        SCOPED_TRACE(card);
        const auto read = tool(std::string("--from-card ") + card);
        EXPECT_EQ(read.exit_code, 0);
        EXPECT_EQ(read.output, "card " + n + " (6,6,0,0,0,-3,0,0,4,4 dB, on), no preamp control\n");
    }
    const auto unknown = tool("--from-card Nonesuch");
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.output.rfind("corvalune-eq: --from-card: 'Nonesuch' is not a card number "
                                   "(0 to 31)\n", 0),
              0u)
        << unknown.output;

    // nobody, in no group, as a user outside the audio group.
    const std::string node = "/dev/snd/controlC" + n;
    const auto mode = run_command("stat -c %a " + node);
    ASSERT_EQ(mode.exit_code, 0) << mode.output;
    ASSERT_EQ(run_command("chmod 0660 " + node).exit_code, 0);
    // (libasound's PulseAudio hook may say something of its own first.)
    for (const char *card : {"Dummy", "1"}) {
        SCOPED_TRACE(card);
        const auto refused = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                         shell_quote(CORVALUNE_EQ_PROGRAM) + " --from-card " +
                                         card);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.output.find("corvalune-eq: cannot open the controls of card " + n +
                                      " (hw:" + n + "): "),
                  std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find("; permission denied on " + node +
                                      ": the sound card's devices are open to the 'audio' group "
                                      "(add yourself with 'sudo adduser $USER audio', then log "
                                      "in again)\n"),
                  std::string::npos)
            << refused.output;
    }
    EXPECT_EQ(run_command("chmod " + mode.output.substr(0, mode.output.find('\n')) + " " + node)
                  .exit_code,
              0);
}

// A write the card refuses midway (another client holds the control
// locked) names the control and the ones written before it.
TEST_F(ToCard, ARefusedWriteSaysWhatWasWrittenBeforeIt)
{
    struct refused_case {
        Element locked;
        const char *written; // what the message says after the refusal
    };
    const refused_case cases[] = {
        {band_element(0), "; nothing was written"},
        {band_element(2), "; written before it: 'Corvalune Band 0 freq 31.5 Hz', "
                          "'Corvalune Band 1 freq 63 Hz'"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.locked.name);
        ASSERT_EQ(client_->lock(c.locked), 0);
        const auto r = tool(to_card() + " --preset loudness");
        EXPECT_EQ(client_->unlock(c.locked), 0);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, "corvalune-eq: cannot write '" + c.locked.name + "' on hw:" +
                                std::to_string(card_) + ": Operation not permitted" +
                                c.written + "\n");
    }
}

// Of several elements of one name the one at index 0 counts, as for the
// plugin's definitions without index, also when one at a higher index was
// made first and so stands first in the card's list.
TEST_F(ToCard, TheElementAtIndexZeroCountsWhateverTheOrderOfCreation)
{
    Element switch_2 = kEnabled, band_2 = band_element(5);
    switch_2.index = band_2.index = 2;
    ASSERT_EQ(client_->remove(kEnabled), 0);
    ASSERT_EQ(client_->remove(band_element(5)), 0);
    ASSERT_EQ(client_->add_boolean(switch_2, 2), 0);
    ASSERT_EQ(client_->add_integer(band_2, 2, kGainMin, kGainMax, kGainStep), 0);
    ASSERT_EQ(client_->add_boolean(kEnabled, 2), 0);
    ASSERT_EQ(client_->add_integer(band_element(5), 2, kGainMin, kGainMax, kGainStep), 0);

    const std::vector<long> band_2_before = client_->state(band_2).values;
    const std::vector<long> switch_2_before = client_->state(switch_2).values;

    const auto written = tool(to_card() + " --preset loudness");
    EXPECT_EQ(written.exit_code, 0) << written.output;
    EXPECT_EQ(card_values(), both_members({6, 6, 0, 0, 0, -3, 0, 0, 4, 4}, true));
    EXPECT_EQ(client_->state(band_2).values, band_2_before);
    EXPECT_EQ(client_->state(switch_2).values, switch_2_before);
    const auto read = tool("--from-card " + std::to_string(card_) + " --response");
    EXPECT_NE(read.output.find("(6,6,0,0,0,-3,0,0,4,4 dB, on)"), std::string::npos)
        << read.output;

    EXPECT_EQ(client_->remove(switch_2), 0);
    EXPECT_EQ(client_->remove(band_2), 0);
}

// The switch alone needs no band controls.
TEST_F(ToCard, OffNeedsOnlyTheSwitch)
{
    for (size_t b = 0; b < kBands; b++)
        ASSERT_EQ(client_->remove(band_element(b)), 0);
    ASSERT_EQ(client_->write(kEnabled, {1, 1}), 0);
    const auto r = tool(to_card() + " --off");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(client_->state(kEnabled).values, (std::vector<long>{0, 0}));
}

// Gains the card's controls cannot hold are refused before anything is written.
TEST_F(ToCard, GainsTheControlsCannotHoldAreRefused)
{
    struct refused_case {
        const char *args;
        const char *message;
    };
    const refused_case cases[] = {
        {"--gains 0,1.5,0,0,0,0,0,0,0,0",
         "'Corvalune Band 1 freq 63 Hz' on hw:CARD takes whole dB from -24 to 12, not 1.5"},
        {"--unlimited --gains 0,0,0,0,0,0,0,0,0,13",
         "'Corvalune Band 9 freq 16 kHz' on hw:CARD takes whole dB from -24 to 12, not 13"},
        {"--unlimited --gains -25,0,0,0,0,0,0,0,0,0",
         "'Corvalune Band 0 freq 31.5 Hz' on hw:CARD takes whole dB from -24 to 12, not -25"},
    };
    const std::vector<long> before = card_values();
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string message = c.message;
        message.replace(message.find("CARD"), 4, std::to_string(card_));
        const auto r = tool(to_card() + " " + c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, "corvalune-eq: " + message + "; nothing was written\n");
        EXPECT_EQ(card_values(), before);
    }
}

// The preamp's level as amixer shows it, in dB, with the control's scale.
std::string amixer_preamp(int card)
{
    return run_command("amixer -c " + std::to_string(card) + " sget 'Corvalune Preamp'").output;
}

TEST_F(ToCard, PreampGetsTheHeadroomTheGainsNeedOrWhatIsGiven)
{
    const std::string n = std::to_string(card_);
    // Without the control a level given cannot be set, and nothing is written.
    const std::vector<long> untouched = card_values();
    auto r = tool(to_card() + " --preset bass --preamp -6");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "corvalune-eq: card " + n + " has no 'Corvalune Preamp' control (the "
                        "ready PCM corvalune makes it); nothing was written\n");
    EXPECT_EQ(card_values(), untouched);

    ASSERT_NO_FATAL_FAILURE(make_preamp());
    // The softvol's own control: 49 steps of 0.5 dB from -24 dB, at 0 dB first.
    const auto made = client_->state(kPreamp);
    EXPECT_EQ(made.min, 0);
    EXPECT_EQ(made.max, 48);
    EXPECT_TRUE(made.tlv);
    EXPECT_EQ(made.values, std::vector<long>{48});
    EXPECT_NE(amixer_preamp(card_).find("[0.00dB]"), std::string::npos) << amixer_preamp(card_);

    struct preamp_case {
        const char *args;
        const char *said;
        long value;      // the control's step: (dB + 24) / 0.5
        const char *db;  // as amixer shows it
    };
    const preamp_case cases[] = {
        {"--preset bass",
         "card N: Corvalune Preamp at -8.5 dB (the gains' designed response peaks at +8.34 dB)\n",
         31, "[-8.50dB]"},
        {"--preset flat",
         "card N: Corvalune Preamp at 0.0 dB (the gains' designed response peaks at +0.00 dB)\n",
         48, "[0.00dB]"},
        {"--preset voice --preamp -6.3", "card N: Corvalune Preamp at -6.5 dB\n", 35,
         "[-6.50dB]"},
        {"--preset bass --preamp keep", "card N: Corvalune Preamp kept at -6.5 dB\n", 35,
         "[-6.50dB]"},
        // Off plays at the source's level; on again, the gains' headroom.
        {"--off", "card N: Corvalune Preamp at 0.0 dB (the equalizer is off)\n", 48, "[0.00dB]"},
        {"--preset bass",
         "card N: Corvalune Preamp at -8.5 dB (the gains' designed response peaks at +8.34 dB)\n",
         31, "[-8.50dB]"},
        {"--off --preamp keep", "card N: Corvalune Preamp kept at -8.5 dB\n", 31, "[-8.50dB]"},
        {"--off --preamp -24", "card N: Corvalune Preamp at -24.0 dB\n", 0, "[-24.00dB]"},
        {"--gains 0,0,0,0,0,0,0,0,0,0 --preamp 0", "card N: Corvalune Preamp at 0.0 dB\n", 48,
         "[0.00dB]"},
    };
    for (const preamp_case &c : cases) {
        SCOPED_TRACE(c.args);
        r = tool(to_card() + " " + c.args);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        std::string said = c.said;
        if (!said.empty())
            said.replace(said.find('N'), 1, n);
        EXPECT_EQ(r.output, said);
        EXPECT_EQ(client_->state(kPreamp).values, std::vector<long>{c.value});
        EXPECT_NE(amixer_preamp(card_).find(c.db), std::string::npos) << amixer_preamp(card_);
    }

    // A level the control cannot reach is refused before anything is written.
    ASSERT_EQ(tool(to_card() + " --preset bass --preamp -8.5").exit_code, 0);
    const std::vector<long> before = card_values();
    r = tool(to_card() + " --preset loudness --preamp -30");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "corvalune-eq: 'Corvalune Preamp' on hw:" + n +
                            " reaches from -24 to 0 dB, not -30; nothing was written\n");
    EXPECT_EQ(card_values(), before);
    EXPECT_EQ(client_->state(kPreamp).values, std::vector<long>{31});

    // --from-card reports it.
    r = tool("--from-card " + n + " --response");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("card " + n + " (8,6,3,0,0,0,0,0,0,0 dB, on), preamp -8.5 dB"),
              std::string::npos)
        << r.output;
}

// The ready PCM on the loopback card: a full-scale tone at the raised 63 Hz
// band clips with the preamp at 0 dB and comes out below full scale once
// --to-card has set the headroom the bass preset needs.
class ReadyPcmPreamp : public testing::Test {
protected:
    void SetUp() override
    {
        if (find_card("Loopback") != 0)
            GTEST_SKIP() << "needs the loopback card as card 0: card tests run inside the ALSA "
                            "rig (scripts/alsa-vm)";
        dir_ = testing::TempDir() + "corvalune_preamp_" + std::to_string(getpid()) + "/";
        ASSERT_EQ(run_command("mkdir -p " + shell_quote(dir_)).exit_code, 0);
        client_ = std::make_unique<ControlClient>(0);
        ASSERT_TRUE(client_->ok());
        remove_controls();
    }

    void TearDown() override
    {
        if (client_)
            remove_controls();
        if (!dir_.empty())
            run_command("rm -rf " + shell_quote(dir_));
    }

    void remove_controls()
    {
        EXPECT_EQ(client_->remove_if_present(kPreamp), 0);
        EXPECT_EQ(remove_plugin_elements(*client_), 0);
    }

    command_result tool(const std::string &args)
    {
        return run_command(shell_quote(CORVALUNE_EQ_PROGRAM) + " " + args);
    }

    // in.raw: a sine of `amplitude` (of full scale) in both channels, S32_LE
    // at 48 kHz.
    void write_tone(double hz, double amplitude, double seconds)
    {
        std::vector<int32_t> tone(2 * static_cast<size_t>(48000 * seconds));
        for (size_t n = 0; n < tone.size() / 2; n++)
            tone[2 * n] = tone[2 * n + 1] = static_cast<int32_t>(
                std::lround(2147483647.0 * amplitude * std::sin(2 * M_PI * hz * n / 48000.0)));
        std::ofstream(dir_ + "in.raw", std::ios::binary)
            .write(reinterpret_cast<const char *>(tone.data()),
                   static_cast<std::streamsize>(tone.size() * 4));
    }

    // The recording of in.raw played through the ready PCM, as S32_LE samples.
    std::vector<int32_t> play_and_record()
    {
        const std::string format = " -t raw -f S32_LE -r 48000 -c 2 ";
        const auto capture = record_while(
            "arecord -q -D hw:Loopback,1,0" + format + "-d 120", dir_ + "out.raw", [&] {
                const auto played = run_command(ready_pcm_env(dir_) + "aplay -q -D corvalune" +
                                                format + dir_ + "in.raw");
                EXPECT_EQ(played.exit_code, 0) << played.output;
            });
        std::vector<int32_t> samples(capture.size() / 4);
        std::memcpy(samples.data(), capture.data(), samples.size() * 4);
        return samples;
    }

    std::string dir_;
    std::unique_ptr<ControlClient> client_;
};

struct level {
    size_t at_full_scale = 0;
    double peak = 0; // of full scale
};

level level_of(const std::vector<int32_t> &samples)
{
    level l;
    for (int32_t s : samples) {
        if (s == INT32_MAX || s == INT32_MIN)
            l.at_full_scale++;
        l.peak = std::max(l.peak, std::fabs(s / 2147483648.0));
    }
    return l;
}

TEST_F(ReadyPcmPreamp, AFullScaleToneAtARaisedBandDoesNotClip)
{
    // The first play makes the controls, the preamp at 0 dB.
    const auto first = run_command(ready_pcm_env(dir_) +
                                   "aplay -q -D corvalune -t raw -f S32_LE -r 48000 -c 2 "
                                   "-s 4800 /dev/zero");
    ASSERT_EQ(first.exit_code, 0) << first.output;
    ASSERT_TRUE(client_->state(kPreamp).exists);

    // One second of a full-scale 63 Hz sine in both channels.
    write_tone(63, 1.0, 1.0);

    // The preamp left at 0 dB: the band's +8 dB clip the tone.
    auto set = tool("--to-card 0 --preset bass --preamp 0");
    ASSERT_EQ(set.exit_code, 0) << set.output;
    const level clipped = level_of(play_and_record());
    EXPECT_GT(clipped.at_full_scale, 1000u);

    set = tool("--to-card 0 --preset bass");
    ASSERT_EQ(set.exit_code, 0) << set.output;
    EXPECT_EQ(set.output, "card 0: Corvalune Preamp at -8.5 dB (the gains' designed response "
                          "peaks at +8.34 dB)\n");
    const level headroom = level_of(play_and_record());
    EXPECT_EQ(headroom.at_full_scale, 0u);
    // The tone is there, close below full scale: -8.5 dB, then about +8.3 dB at 63 Hz.
    EXPECT_GT(headroom.peak, 0.9);
    EXPECT_LT(headroom.peak, 1.0);
    std::cout << "corvalune: full-scale 63 Hz tone through the bass preset: "
              << clipped.at_full_scale << " samples at full scale with the preamp at 0 dB, "
              << headroom.at_full_scale << " at -8.5 dB (peak " << headroom.peak
              << " of full scale)\n";
}

// The peak of the left channel in each tenth of a second, in dB of full
// scale.
std::vector<double> peaks_per_tenth(const std::vector<int32_t> &samples)
{
    std::vector<double> peaks;
    for (size_t at = 0; at + 2 * 4800 <= samples.size(); at += 2 * 4800) {
        double peak = 1e-12;
        for (size_t i = at; i < at + 2 * 4800; i += 2)
            peak = std::max(peak, std::fabs(samples[i] / 2147483648.0));
        peaks.push_back(20 * std::log10(peak));
    }
    return peaks;
}

// The first program to open the ready PCM after the card came up (no
// Corvalune element on it yet) plays on while corvalune-eq sets a preset:
// the preamp it sets must reach the sound within a second, with that player
// still holding the PCM open.
TEST_F(ReadyPcmPreamp, ThePreampMovesWhileTheFirstPlayerPlays)
{
    // A 1 kHz tone at half of full scale, where the bass preset is near 0 dB.
    write_tone(1000, 0.5, 3.0);
    const std::string format = " -t raw -f S32_LE -r 48000 -c 2 ";
    using clock = std::chrono::steady_clock;
    double set_at = 0; // seconds from the capture's start to the tool's exit
    command_result set;
    const auto capture = record_while(
        "arecord -q -D hw:Loopback,1,0" + format + "-d 120", dir_ + "out.raw", [&] {
            const auto start = clock::now();
            background_command player("exec " + ready_pcm_env(dir_) + "aplay -q -D corvalune" +
                                      format + dir_ + "in.raw");
            EXPECT_TRUE(stream_runs("/proc/asound/Loopback/pcm0p/sub0/status"));
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            set = tool("--to-card 0 --preset bass");
            set_at = std::chrono::duration<double>(clock::now() - start).count();
            const auto played = player.wait();
            EXPECT_EQ(played.exit_code, 0) << played.output;
        });
    ASSERT_EQ(set.exit_code, 0) << set.output;
    ASSERT_EQ(set.output, "card 0: Corvalune Preamp at -8.5 dB (the gains' designed response "
                          "peaks at +8.34 dB)\n");

    std::vector<int32_t> samples(capture.size() / 4);
    std::memcpy(samples.data(), capture.data(), samples.size() * 4);
    const std::vector<double> peaks = peaks_per_tenth(samples);
    // The tenths that hold the tone, and its level at its start and end.
    std::vector<size_t> loud;
    for (size_t t = 0; t < peaks.size(); t++)
        if (peaks[t] > -40)
            loud.push_back(t);
    ASSERT_GT(loud.size(), 20u) << "the tone is missing from the recording";
    const double before = peaks[loud[1]], after = peaks[loud[loud.size() - 2]];
    namespace tool = corvalune::tool;
    const tool::band_gains bass = tool::preset_gains(tool::named_preset("bass"));
    const double expected = -8.5 + tool::designed_response(48000, bass).db_at(1000);
    EXPECT_NEAR(after - before, expected, 0.6) << "before " << before << " dB, after " << after;

    // Where the level fell, from the tool's exit: the capture started before
    // the player, so the recording's clock is never behind the test's.
    size_t fell = loud.front();
    while (fell <= loud.back() && peaks[fell] > before + expected / 2)
        fell++;
    const double late = (fell + 1) * 0.1 - set_at;
    EXPECT_LT(late, 1.0) << "the level fell " << late << " s after corvalune-eq had set it";
    std::cout << "corvalune: the preamp set while the first player played: the tone went from "
              << before << " to " << after << " dB of full scale (expected " << expected
              << " dB), at most " << late << " s after corvalune-eq exited\n";
}

// What alsamixer shows of the preamp, run in a tmux session as a user
// runs it in a terminal: its playback view of the card, moved until the
// item in focus is the preamp (other suites may leave elements of their
// own on the rig's cards, so the number of steps varies). The screen's
// text, and whether the preamp came into focus.
struct alsamixer_screen {
    bool at_preamp = false;
    std::string text;
};

// The name of the item in focus on alsamixer's screen, as its "Item:" line
// shows it, or "" when there is none.
std::string focused_item(const std::string &screen)
{
    const std::size_t at = screen.find("Item: ");
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + 6;
    const std::size_t end = screen.find_first_of("[\n", from);
    std::string name = screen.substr(from, end == std::string::npos ? end : end - from);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

alsamixer_screen alsamixer_at_preamp(const std::string &dir, int card)
{
    // tmux's socket lives beside the test's files, in a folder of its own.
    const std::string tmux = "env TERM=xterm-256color TMUX_TMPDIR=" + shell_quote(dir) + " tmux ";
    alsamixer_screen screen;
    if (run_command(tmux + "new-session -d -s preamp -x 160 -y 40 'alsamixer -c " +
                    std::to_string(card) + " -V playback'")
            .exit_code != 0)
        return screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The items come in the mixer's order: the plugin's by name, the preamp
    // after every band and switch of any index ("Corvalune 031 Hz" and
    // "Corvalune Enabled" sort before it), the card's own in a group before
    // or after them. Eight steps right at a time while the focus is before
    // the preamp, then one step left at a time until it is on it.
    const std::string preamp = "Corvalune Preamp";
    bool seen_plugin = false, back = false;
    for (int i = 0; i < 200 && !screen.at_preamp; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        screen.text = run_command(tmux + "capture-pane -p -t preamp").output;
        const std::string item = focused_item(screen.text);
        screen.at_preamp = item == preamp;
        if (screen.at_preamp)
            break;
        const bool plugin = item.rfind("Corvalune ", 0) == 0;
        seen_plugin = seen_plugin || plugin;
        const bool before = plugin ? item < preamp : !seen_plugin;
        if (back && before)
            break; // passed over it both ways: not there
        back = back || !before;
        run_command(tmux + "send-keys -t preamp " +
                    (back ? std::string("Left") : std::string("-N 8 Right")));
    }
    run_command(tmux + "kill-session -t preamp");
    return screen;
}

TEST_F(ReadyPcmPreamp, AlsamixerShowsThePreampInDecibels)
{
    if (run_command("command -v tmux").exit_code != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/test installs it)";
    const auto first = run_command(ready_pcm_env(dir_) +
                                   "aplay -q -D corvalune -t raw -f S32_LE -r 48000 -c 2 "
                                   "-s 4800 /dev/zero");
    ASSERT_EQ(first.exit_code, 0) << first.output;
    ASSERT_EQ(tool("--to-card 0 --preset bass").exit_code, 0);
    const alsamixer_screen screen = alsamixer_at_preamp(dir_, 0);
    ASSERT_TRUE(screen.at_preamp) << "alsamixer never showed the preamp:\n" << screen.text;
    const std::size_t item = screen.text.find("Item: Corvalune Preamp");
    std::cout << "corvalune: alsamixer: "
              << screen.text.substr(item, screen.text.find("  ", item) - item) << "\n";
    EXPECT_NE(screen.text.find("Item: Corvalune Preamp [dB gain: -8.50]"), std::string::npos)
        << screen.text;
}

} // namespace
