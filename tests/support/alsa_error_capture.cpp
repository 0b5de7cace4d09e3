#include "support/alsa_error_capture.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <fstream>

#include <alsa/asoundlib.h>

namespace corvalune_test {

namespace {

std::vector<AlsaErrorReport> *active_reports = nullptr;

__attribute__((format(printf, 5, 6))) void capture_report(const char *file, int line,
                                                          const char *function, int err,
                                                          const char *fmt, ...)
{
    AlsaErrorReport report;
    report.file = file != nullptr ? file : "";
    report.line = line;
    report.function = function != nullptr ? function : "";
    report.err = err;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    report.message = text;
    if (active_reports != nullptr)
        active_reports->push_back(report);
}

} // namespace

void PrintTo(const AlsaErrorReport &report, std::ostream *os)
{
    *os << report.file << ":" << report.line << ":(" << report.function << ") \""
        << report.message << "\" err " << report.err;
}

AlsaErrorCapture::AlsaErrorCapture()
{
    assert(active_reports == nullptr);
    active_reports = new std::vector<AlsaErrorReport>;
    snd_lib_error_set_handler(capture_report);
}

AlsaErrorCapture::~AlsaErrorCapture()
{
    snd_lib_error_set_handler(nullptr);
    delete active_reports;
    active_reports = nullptr;
}

std::vector<AlsaErrorReport> AlsaErrorCapture::take()
{
    std::vector<AlsaErrorReport> taken;
    taken.swap(*active_reports);
    return taken;
}

std::vector<AlsaErrorReport> AlsaErrorCapture::take_from(const std::string &function)
{
    std::vector<AlsaErrorReport> taken;
    for (auto &report : take()) {
        if (report.function == function)
            taken.push_back(report);
    }
    return taken;
}

std::string source_line(const AlsaErrorReport &report)
{
    std::ifstream in(report.file);
    std::string text;
    for (int n = 1; n <= report.line && std::getline(in, text); ++n) {
        if (n == report.line)
            return text;
    }
    return "";
}

} // namespace corvalune_test
