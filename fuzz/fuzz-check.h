#pragma once
// The check of the protocol-text fuzz targets: a broken invariant names its
// line and aborts, so that the fuzzer keeps the input. FUZZ_FRAGMENTS gives
// the plain driver the pieces its generated inputs are made of, so that
// they reach past the first test of the parser.

#include <cstddef>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_check_failed(const char *file, int line)
{
  std::fprintf(stderr, "%s:%d: check failed\n", file, line);
  std::abort();
}

#define check(ok) ((ok) ? (void)0 : fuzz_check_failed(__FILE__, __LINE__))

#define FUZZ_FRAGMENTS(...)                                                                        \
  extern "C" const char *const *kivo_fuzz_fragments(std::size_t *count)                            \
  {                                                                                                \
    static const char *const fragments[] = {__VA_ARGS__};                                         \
    *count = sizeof fragments / sizeof *fragments;                                                 \
    return fragments;                                                                              \
  }

// The targets whose parser needs no settings but quiet logging. Expanded
// where the settings record is declared.
#define FUZZ_QUIET_INITIALIZE                                                                      \
  extern "C" int LLVMFuzzerInitialize(int *, char ***)                                             \
  {                                                                                                \
    opt.quiet = true;                                                                              \
    return 0;                                                                                      \
  }
