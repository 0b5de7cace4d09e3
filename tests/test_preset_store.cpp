// The user's own presets: the store under $XDG_CONFIG_HOME/corvalune/presets/
// as the mixer calls it, and corvalune-eq's --save-preset, --list-presets,
// --preset and --delete-preset over it, run as users run them. Each test
// has a configuration folder of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/cli.h"
#include "presets/preset_store.h"
#include "presets/presets.h"
#include "support/tool_run.h"

namespace {

using corvalune_test::run_program;
using corvalune_test::run_result;
using corvalune_test::scratch_dir;
using corvalune_test::slurp;
using namespace corvalune::tool;
namespace fs = std::filesystem;

// Sets (or, with nothing, unsets) an environment variable for the test's
// time, and puts back what was there.
class scoped_env {
public:
    scoped_env(const char *name, std::optional<std::string> value) : name_(name)
    {
        if (const char *old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~scoped_env() { set(old_); }
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

private:
    void set(const std::optional<std::string> &value)
    {
        if (value)
            setenv(name_, value->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char *name_;
    std::optional<std::string> old_;
};

// A scratch folder as the user's configuration folder.
class PresetStore : public testing::Test {
protected:
    PresetStore() : dir_("corvalune-presets-"), config_("XDG_CONFIG_HOME", dir_.file("config")) {}

    std::string store() const { return dir_.file("config") + "/corvalune/presets"; }
    std::string file(const std::string &name) const { return store() + "/" + name + ".preset"; }
    void write(const std::string &name, const std::string &text) const
    {
        fs::create_directories(store());
        std::ofstream(file(name)) << text;
    }
    run_result eq_tool(const std::vector<std::string> &args) const
    {
        return run_program(CORVALUNE_EQ_PROGRAM, args, dir_);
    }

    scratch_dir dir_;
    scoped_env config_;
};

constexpr band_gains kPhones = {3, 2, 0, -1, 0, 0, 1, -2, -4, 6};

TEST(PresetStoreDir, FollowsXdgConfigHomeThenHome)
{
    struct dir_case {
        std::optional<std::string> xdg, home;
        const char *expected; // nullptr: refused
    };
    const dir_case cases[] = {
        {"/x/conf", "/home/u", "/x/conf/corvalune/presets"},
        {std::nullopt, "/home/u", "/home/u/.config/corvalune/presets"},
        {"", "/home/u", "/home/u/.config/corvalune/presets"},
        // A relative XDG_CONFIG_HOME does not count.
        {"conf", "/home/u", "/home/u/.config/corvalune/presets"},
        {std::nullopt, std::nullopt, nullptr},
    };
    for (const dir_case &c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        const scoped_env xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
        if (c.expected) {
            EXPECT_EQ(user_preset_dir(), fs::path(c.expected));
            continue;
        }
        try {
            user_preset_dir();
            ADD_FAILURE() << "no folder refused";
        } catch (const tool_error &e) {
            EXPECT_STREQ(e.what(),
                         "cannot find the user's presets: neither HOME nor XDG_CONFIG_HOME is set");
        }
    }
}

TEST_F(PresetStore, SavedPresetsAreListedLoadedAndDeleted)
{
    save_user_preset("zeta", kPhones, "for the HD 600");
    save_user_preset("alpha", named_preset_gains("bass"));
    EXPECT_EQ(slurp(file("zeta")),
              "# A corvalune-eq preset: ten band gains in dB, 31.5 Hz first.\n"
              "description = for the HD 600\n"
              "gains = 3,2,0,-1,0,0,1,-2,-4,6\n");

    std::vector<listed_preset> listed = all_presets();
    ASSERT_EQ(listed.size(), presets().size() + 2);
    for (std::size_t i = 0; i < presets().size(); i++) {
        EXPECT_EQ(listed[i].name, presets()[i].name);
        EXPECT_TRUE(listed[i].builtin);
        EXPECT_EQ(listed[i].gains, preset_gains(presets()[i]));
    }
    const listed_preset &alpha = listed[presets().size()], &zeta = listed.back();
    EXPECT_EQ(alpha.name, "alpha");
    EXPECT_FALSE(alpha.builtin);
    EXPECT_EQ(alpha.gains, named_preset_gains("bass"));
    EXPECT_EQ(alpha.description, "");
    EXPECT_EQ(zeta.name, "zeta");
    EXPECT_EQ(zeta.gains, kPhones);
    EXPECT_EQ(zeta.description, "for the HD 600");
    EXPECT_EQ(listed_description(zeta), "yours: for the HD 600; preamp -6.0 dB");
    EXPECT_EQ(named_preset_gains("zeta"), kPhones);

    // Saving again replaces it.
    save_user_preset("zeta", {});
    EXPECT_EQ(named_preset_gains("zeta"), band_gains{});

    delete_user_preset("alpha");
    EXPECT_FALSE(fs::exists(file("alpha")));
    listed = all_presets();
    ASSERT_EQ(listed.size(), presets().size() + 1);
    EXPECT_EQ(listed.back().name, "zeta");
    try {
        named_preset_gains("alpha");
        ADD_FAILURE() << "a deleted preset was found";
    } catch (const usage_error &e) {
        EXPECT_STREQ(e.what(), "--preset: unknown preset 'alpha' (see corvalune-eq --list-presets)");
    }
}

TEST_F(PresetStore, BadNamesAndBuiltInNamesAreRefusedBeforeAnyFile)
{
    struct refused_case {
        std::string name;
        const char *message;
    };
    const refused_case cases[] = {
        {"", "'': a preset needs a name"},
        {"a/b", "'a/b': a preset's name takes only letters, digits and '-', '_', '.', '+'"},
        {"../up", "'../up': a preset's name takes only letters, digits and '-', '_', '.', '+'"},
        {"two words", "'two words': a preset's name takes only letters, digits and '-', '_', "
                      "'.', '+'"},
        {".hidden", "'.hidden': a preset's name cannot start with '.'"},
        {"-x", "'-x': a preset's name cannot start with '-'"},
        {std::string(65, 'a'), "a preset's name takes at most 64 characters"},
        {"bass", "'bass' is a built-in preset: give yours another name"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            save_user_preset(c.name, kPhones);
            ADD_FAILURE() << "saved";
        } catch (const usage_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(store())) << "a refused name made the folder";
    }
    const band_gains loud = {13, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_THROW(save_user_preset("loud", loud), usage_error);
    EXPECT_THROW(save_user_preset("two", kPhones, "line\nbreak"), usage_error);
    EXPECT_FALSE(fs::exists(store()));

    // Deleting: a built-in one cannot be, one that is not there is no preset.
    const std::pair<const char *, const char *> deletions[] = {
        {"flat", "'flat' is a built-in preset: it cannot be deleted"},
        {"mine", "no preset of yours is named 'mine'"},
        {"../mine", "'../mine': a preset's name takes only letters"},
    };
    for (const auto &[name, message] : deletions) {
        SCOPED_TRACE(name);
        try {
            delete_user_preset(name);
            ADD_FAILURE() << "deleted";
        } catch (const usage_error &e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST_F(PresetStore, AMalformedFileIsNamedWithItsLine)
{
    struct malformed_case {
        const char *text;
        const char *fault; // after "FILE"
    };
    const malformed_case cases[] = {
        {"# mine\n\ngains = 1,2\n", ":3: expected 10 comma-separated values (one per band), got 2"},
        {"gains = 1,2,3,4,5,6,7,8,9,x\n",
         ":1: 'x' for band 9 (16 kHz) is not a number"},
        {"gains = 1,2,3,4,5,6,7,8,9,13\n",
         ":1: 13 dB for band 9 (16 kHz) is outside -24..12 dB (--unlimited lifts the limit)"},
        {"description = ok\nvolume = 3\n",
         ":2: expected 'gains = LIST' or 'description = TEXT'"},
        {"gains 1,2,3,4,5,6,7,8,9,10\n", ":1: expected 'gains = LIST' or 'description = TEXT'"},
        {"gains = 0,0,0,0,0,0,0,0,0,0\ngains = 0,0,0,0,0,0,0,0,0,0\n", ":2: a second 'gains' line"},
        {"description = no gains\n", ": no 'gains = LIST' line"},
    };
    for (const malformed_case &c : cases) {
        SCOPED_TRACE(c.text);
        write("broken", c.text);
        const std::string expected = file("broken") + c.fault;
        for (int call = 0; call < 2; call++) {
            try {
                if (call == 0)
                    all_presets();
                else
                    named_preset_gains("broken");
                ADD_FAILURE() << "accepted";
            } catch (const tool_error &e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
    // Blank lines, comments, blanks around '=' and several description lines.
    write("broken", "  # by hand\n\ndescription = one\n gains=  1, 2,3,4,5,6,7,8,9,10 \n"
                    "description =two\n");
    EXPECT_EQ(named_preset_gains("broken"), (band_gains{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(all_presets().back().description, "one two");
}

TEST_F(PresetStore, AFileOfABuiltInNameIsRefusedNotShadowing)
{
    write("bass", "gains = 0,0,0,0,0,0,0,0,0,0\n");
    try {
        all_presets();
        ADD_FAILURE() << "listed";
    } catch (const tool_error &e) {
        EXPECT_EQ(e.what(), file("bass") + ": 'bass' is a built-in preset's name: rename the file");
    }
    EXPECT_EQ(named_preset_gains("bass"), preset_gains(named_preset("bass")));
    // Files that no preset name reaches are not presets.
    fs::remove(file("bass"));
    write(".hidden", "gains = 0,0,0,0,0,0,0,0,0,0\n");
    std::ofstream(store() + "/notes.txt") << "not a preset\n";
    EXPECT_EQ(all_presets().size(), presets().size());
}

// corvalune-eq over the store: each source of gains saved, listed next to
// the built-in ones, used by --preset and deleted.
TEST_F(PresetStore, CorvaluneEqSavesListsUsesAndDeletes)
{
    std::ofstream(dir_.file("tilt.csv")) << "20,3\n1000,0\n20000,-3\n";
    struct save_case {
        std::vector<std::string> args;
        const char *name, *gains;
    };
    const save_case saves[] = {
        {{"--gains", "3,2,0,-1,0,0,1,-2,-4,6", "--description", "HD 600"}, "phones",
         "3,2,0,-1,0,0,1,-2,-4,6"},
        {{"--preset", "loudness"}, "loud", "6,6,0,0,0,-3,0,0,4,4"},
        {{"--preset", "phones"}, "phones2", "3,2,0,-1,0,0,1,-2,-4,6"},
    };
    for (const save_case &c : saves) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--save-preset", c.name});
        const run_result r = eq_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("saved preset ") + c.name + " (" + c.gains + " dB)\n");
    }
    const run_result fit = eq_tool({"--fit", dir_.file("tilt.csv"), "--save-preset", "tilt"});
    ASSERT_EQ(fit.status, 0) << fit.err;
    EXPECT_NE(fit.out.find("saved preset tilt ("), std::string::npos) << fit.out;

    const run_result list = eq_tool({"--list-presets"});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::size_t first_own = list.out.find("\nloud ");
    ASSERT_NE(first_own, std::string::npos) << list.out;
    EXPECT_LT(list.out.find("\nv-shape "), first_own) << "the built-in ones come first";
    EXPECT_NE(list.out.find("\nphones     3,2,0,-1,0,0,1,-2,-4,6   yours: HD 600; preamp -6.0 dB\n"),
              std::string::npos)
        << list.out;
    EXPECT_LT(list.out.find("\nphones "), list.out.find("\nphones2 "));
    EXPECT_LT(list.out.find("\nphones2 "), list.out.find("\ntilt "));

    const run_result used = eq_tool({"--preset", "phones", "--response"});
    ASSERT_EQ(used.status, 0) << used.err;
    EXPECT_EQ(used.out.rfind("Designed response at 48000 Hz, preset phones "
                             "(3,2,0,-1,0,0,1,-2,-4,6 dB)\n", 0),
              0u)
        << used.out;

    EXPECT_EQ(eq_tool({"--delete-preset", "phones"}).status, 0);
    EXPECT_FALSE(fs::exists(file("phones")));
    EXPECT_TRUE(fs::exists(file("phones2")));

    struct refused_case {
        std::vector<std::string> args;
        const char *message;
    };
    const refused_case refusals[] = {
        {{"--preset", "phones", "-r"}, "unknown preset 'phones'"},
        {{"--delete-preset", "phones"}, "no preset of yours is named 'phones'"},
        {{"--gains", "0,0,0,0,0,0,0,0,0,0", "--save-preset", "flat"},
         "'flat' is a built-in preset: give yours another name"},
        {{"--gains", "0,0,0,0,0,0,0,0,0,0", "--save-preset", "a/b"},
         "'a/b': a preset's name takes only"},
        {{"--save-preset", "x"}, "no gains given"},
        {{"--preset", "bass", "--description", "x", "-r"},
         "--description applies to --save-preset"},
        {{"--preset", "bass", "--save-preset", "x", "--to-card", "0"},
         "--save-preset takes no files, no --to-card and no --response"},
    };
    for (const refused_case &c : refusals) {
        SCOPED_TRACE(c.message);
        const run_result r = eq_tool(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(file("x")));
}

} // namespace
