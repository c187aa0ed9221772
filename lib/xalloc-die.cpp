#include "xalloc.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "kivo.h"

int exit_failure = 1;

void xalloc_die()
{
  std::fprintf(stderr, "%s: %s\n", exec_name ? exec_name : "kivo", _("memory exhausted"));
  std::exit(exit_failure);
}

namespace {
// Failed C++ allocations (std::string, std::vector) take the same exit.
[[maybe_unused]] const bool new_handler_installed = (std::set_new_handler(xalloc_die), true);
} // namespace
