#pragma once
// Allocation that never returns failure: exhaustion ends the program with
// "memory exhausted" and status 1.

#include <cstddef>
#include <cstdlib>
#include <memory>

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

// Owns a text (or any block) that a C-style helper handed out from malloc.
struct malloc_deleter {
  void operator()(void *p) const { free(p); }
};
using malloc_text = std::unique_ptr<char, malloc_deleter>;

extern int exit_failure;
