/*
 * Wraps the C allocators so that a failed request ends the program through xalloc_die; a null
 * result is possible only for size 0.
 */
#include "xalloc.h"

#include <cstdlib>
#include <cstring>

void *xmalloc(std::size_t n)
{
  void *p = std::malloc(n);
  if (!p && n != 0)
    xalloc_die();
  return p;
}

void *xzalloc(std::size_t n)
{
  return xcalloc(n, 1);
}

void *xcalloc(std::size_t n, std::size_t s)
{
  void *p = std::calloc(n ? n : 1, s ? s : 1);
  if (!p)
    xalloc_die();
  return p;
}

void *xrealloc(void *p, std::size_t n)
{
  if (p && n == 0) {
    std::free(p);
    return nullptr;
  }
  void *r = std::realloc(p, n);
  if (!r && n != 0)
    xalloc_die();
  return r;
}

void *xmemdup(const void *p, std::size_t n)
{
  // At least one byte is requested, so even an empty copy yields a non-null block to free.
  void *r = xmalloc(n ? n : 1);
  std::memcpy(r, p, n);
  return r;
}

char *xstrdup(const char *s)
{
  return static_cast<char *>(xmemdup(s, std::strlen(s) + 1));
}
