#pragma once
// Allocation that never returns failure: exhaustion ends the program with
// "memory exhausted" and status 1.

#include <cstddef>
#include <cstdlib>

void *xmalloc(std::size_t n);
void *xzalloc(std::size_t n);
void *xcalloc(std::size_t n, std::size_t s);
void *xrealloc(void *p, std::size_t n);
void *xmemdup(const void *p, std::size_t n);
char *xstrdup(const char *s);
[[noreturn]] void xalloc_die();

// Frees and forgets a pointer.
#define xfree(p)  \
  do {            \
    free((void *)(p)); \
    (p) = nullptr;     \
  } while (0)

extern int exit_failure;
