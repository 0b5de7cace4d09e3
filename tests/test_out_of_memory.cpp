// Lack of memory inside the plugin, through real libasound over a null
// slave: every allocation the module makes of its own (the control
// definitions, the handler, the private record, the settings, the stream
// bookkeeping, the control records) is made to fail in turn, one per round.
// The host program must live on: the open or the prepare is refused with
// -ENOMEM and one line in the system log, and the next round opens again.
// The equalizer engine's own state keeps its assertion and is left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <iostream>
#include <link.h>
#include <new>
#include <string>
#include <syslog.h>
#include <vector>

#include "support/pcm_config.h"
#include "support/syslog_capture.h"
#include "support/under_asan.h"


using namespace corvalune_test;

// The sanitizer owns malloc in its build: there the suite has nothing to
// replace.
#ifndef CORVALUNE_UNDER_ASAN
#define CORVALUNE_FAILS_ALLOCATIONS 1

namespace {

// Allocations made by the module itself still to pass before one fails; -1
// when none is to fail.
std::atomic<long> passes_left{-1};
std::atomic<long> failures{0};
std::atomic<uintptr_t> module_begin{0}, module_end{0};

bool fail_allocation(void *caller)
{
    if (passes_left.load(std::memory_order_relaxed) < 0)
        return false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    if (at < module_begin.load() || at >= module_end.load())
        return false;
    Dl_info info{};
    if (dladdr(caller, &info) != 0 && info.dli_sname != nullptr &&
        std::strcmp(info.dli_sname, "eq_new_eq_state") == 0)
        return false;
    if (passes_left.fetch_sub(1) != 0)
        return false;
    failures.fetch_add(1);
    return true;
}

int find_module(dl_phdr_info *info, size_t, void *)
{
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libasound_module_pcm_corvalune") == nullptr)
        return 0;
    uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        begin = std::min<uintptr_t>(begin, info->dlpi_addr + segment.p_vaddr);
        end = std::max<uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
    }
    module_begin = begin;
    module_end = end;
    return 1;
}

} // namespace

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);

extern "C" void *malloc(size_t size)
{
    return fail_allocation(__builtin_return_address(0)) ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    return fail_allocation(__builtin_return_address(0)) ? nullptr : __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, size_t size)
{
    return fail_allocation(__builtin_return_address(0)) ? nullptr : __libc_realloc(pointer, size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return fail_allocation(__builtin_return_address(0)) ? nullptr : __libc_malloc(size ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return fail_allocation(__builtin_return_address(0)) ? nullptr : __libc_malloc(size ? size : 1);
}
#endif

namespace {

struct memory_case {
    const char *what;
    std::string body;
    int complete; // the result when nothing fails: of the open, else of the prepare
};

TEST(OutOfMemory, EveryFailedAllocationIsRefusedWithENOMEMAndALine)
{
#ifndef CORVALUNE_FAILS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer owns malloc in this build";
#else
    SyslogCapture log;
    CORVALUNE_REQUIRE_SYSLOG(log);
    // An open that stays open keeps the module loaded at one address.
    const opened_pcm keeper = open_corvalune("slave.pcm { type null }");
    ASSERT_EQ(keeper.err, 0);
    dl_iterate_phdr(find_module, nullptr);
    ASSERT_NE(module_end.load(), 0u) << "the module is not loaded";

    const memory_case cases[] = {
        {"open and prepare", "slave.pcm { type null }", 0},
        {"control definitions", "slave.pcm { type null }\ncontrols [ { name \"Corvalune Enabled\" } "
                                "{ name \"Corvalune Band 1 freq 63 Hz\" } ]",
         -EINVAL},
    };
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.what);
        long refused = 0;
        for (long round = 0; round < 200; ++round) {
            SCOPED_TRACE(round);
            log.take();
            failures = 0;
            passes_left = round;
            opened_pcm opened = open_corvalune(c.body);
            int err = opened.err;
            if (err == 0)
                err = set_hw_params(opened.pcm.get(), SND_PCM_FORMAT_S16_LE, 48000, 2);
            passes_left = -1;
            opened.pcm.reset();
            const std::vector<SyslogMessage> lines = log.take();
            if (failures.load() == 0) {
                // Past the last allocation: the case runs through.
                EXPECT_EQ(err, c.complete) << snd_strerror(err);
                EXPECT_GT(refused, 0) << "no allocation of the module failed";
                std::cout << "corvalune: " << c.what << ": " << refused
                          << " allocations of the module failed in turn, each refused\n";
                break;
            }
            ++refused;
            EXPECT_EQ(err, -ENOMEM) << snd_strerror(err);
            long said = 0;
            for (const SyslogMessage &line : lines)
                if (line.priority == LOG_ERR &&
                    line.text.find(": Cannot allocate memory") != std::string::npos)
                    ++said;
            EXPECT_EQ(said, 1) << "one line for the failed allocation";
        }
    }
#endif
}

// The application's software parameters stay as it set them across the
// prepares that run the plugin's init: the clock of its timestamps among
// them.
TEST(SoftwareParameters, InitKeepsTheApplicationsTimestampType)
{
    const snd_pcm_tstamp_type_t types[] = {SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY,
                                           SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW};
    for (const snd_pcm_tstamp_type_t type : types) {
        SCOPED_TRACE(static_cast<int>(type));
        const opened_pcm opened = open_corvalune("slave.pcm { type null }");
        ASSERT_EQ(opened.err, 0);
        snd_pcm_t *pcm = opened.pcm.get();
        ASSERT_EQ(set_hw_params(pcm, SND_PCM_FORMAT_S16_LE, 48000, 2), 0);
        snd_pcm_sw_params_t *params;
        snd_pcm_sw_params_alloca(&params);
        ASSERT_EQ(snd_pcm_sw_params_current(pcm, params), 0);
        ASSERT_EQ(snd_pcm_sw_params_set_tstamp_type(pcm, params, type), 0);
        ASSERT_EQ(snd_pcm_sw_params_set_avail_min(pcm, params, 300), 0);
        ASSERT_EQ(snd_pcm_sw_params(pcm, params), 0);
        for (int prepare = 0; prepare < 2; ++prepare) {
            ASSERT_EQ(snd_pcm_prepare(pcm), 0);
            ASSERT_EQ(snd_pcm_sw_params_current(pcm, params), 0);
            snd_pcm_tstamp_type_t now{};
            snd_pcm_uframes_t avail_min = 0;
            ASSERT_EQ(snd_pcm_sw_params_get_tstamp_type(params, &now), 0);
            ASSERT_EQ(snd_pcm_sw_params_get_avail_min(params, &avail_min), 0);
            EXPECT_EQ(now, type);
            EXPECT_EQ(avail_min, 300u);
        }
    }
}

} // namespace
