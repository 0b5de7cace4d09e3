// Whether this build runs under AddressSanitizer, which owns malloc and
// reports leaks itself: CORVALUNE_UNDER_ASAN is defined then, with gcc's
// macro or clang's feature test.
#ifndef CORVALUNE_TESTS_SUPPORT_UNDER_ASAN_H
#define CORVALUNE_TESTS_SUPPORT_UNDER_ASAN_H

#if defined(__SANITIZE_ADDRESS__)
#define CORVALUNE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALUNE_UNDER_ASAN 1
#endif
#endif

#endif
