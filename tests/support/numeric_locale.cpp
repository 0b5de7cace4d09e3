#include "support/numeric_locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvalune_test {

namespace {

bool decimal_point_is_comma()
{
    const lconv *conv = localeconv();
    return conv != nullptr && strcmp(conv->decimal_point, ",") == 0;
}

bool try_locale(const char *name)
{
    return setlocale(LC_NUMERIC, name) != nullptr && decimal_point_is_comma();
}

} // namespace

DecimalCommaLocale::DecimalCommaLocale()
{
    const char *current = setlocale(LC_NUMERIC, nullptr);
    previous_ = current != nullptr ? current : "C";

    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (try_locale(name)) {
            name_ = name;
            ready_ = true;
            return;
        }
    }

    // None installed: compile one from the locale sources that glibc's
    // locales package ships, into a directory of our own.
    char dir[] = "/tmp/corvalune-locale-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        skip_reason_ = "no decimal-comma locale installed and no temporary directory";
        return;
    }
    private_dir_ = dir;
    const std::string command = "localedef -i de_DE -f UTF-8 " + private_dir_ +
                                "/de_DE.UTF-8 >/dev/null 2>&1";
    if (system(command.c_str()) != 0) {
        skip_reason_ = "no decimal-comma locale installed, and localedef could not build "
                       "de_DE.UTF-8 (install the locales package)";
        return;
    }
    setenv("LOCPATH", private_dir_.c_str(), 1);
    if (!try_locale("de_DE.UTF-8")) {
        skip_reason_ = "the locale compiled by localedef does not load";
        return;
    }
    name_ = "de_DE.UTF-8 (compiled)";
    ready_ = true;
}

DecimalCommaLocale::~DecimalCommaLocale()
{
    setlocale(LC_NUMERIC, previous_.c_str());
    if (!private_dir_.empty()) {
        unsetenv("LOCPATH");
        const std::string command = "rm -rf '" + private_dir_ + "'";
        (void)!system(command.c_str());
    }
}

} // namespace corvalune_test
