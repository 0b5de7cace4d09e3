// Switches the process's numeric locale to one whose decimal separator is a
// comma, as an application running under such a locale would have it.
#ifndef CORVALUNE_TESTS_SUPPORT_NUMERIC_LOCALE_H
#define CORVALUNE_TESTS_SUPPORT_NUMERIC_LOCALE_H

#include <string>

namespace corvalune_test {

class DecimalCommaLocale {
public:
    // Takes an installed comma locale, or compiles de_DE.UTF-8 with localedef
    // into a private directory (LOCPATH) when none is installed.
    DecimalCommaLocale();
    // Puts the previous numeric locale back.
    ~DecimalCommaLocale();
    DecimalCommaLocale(const DecimalCommaLocale &) = delete;
    DecimalCommaLocale &operator=(const DecimalCommaLocale &) = delete;

    bool ready() const { return ready_; }
    const std::string &skip_reason() const { return skip_reason_; }
    const std::string &name() const { return name_; }

private:
    bool ready_ = false;
    std::string skip_reason_;
    std::string name_;
    std::string previous_;
    std::string private_dir_;
};

} // namespace corvalune_test

#endif
