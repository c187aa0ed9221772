#pragma once
// What both fuzz targets check: a broken invariant aborts, so that the
// fuzzer keeps the input.

#include <cstdlib>

#include "html-url.h"
#include "init.h"
#include "url.h"

inline void check(bool ok)
{
  if (!ok)
    abort();
}

// Every link has a URL and lies inside the size bytes of its document, and
// the list is in position order.
inline void check_links(const urlpos *list, std::size_t size)
{
  int last = 0;
  for (const urlpos *up = list; up; up = up->next) {
    check(up->url && up->position >= last && up->length >= 0);
    check(static_cast<std::size_t>(up->position) + up->length <= size);
    last = up->position;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  opt.quiet = true;
  return 0;
}
