// The run driver: what happens after the settings have passed their checks.
#include "main.h"

#include <cstdio>

#include "init.h"
#include "kivo.h"

bool append_to_log;

void run_driver_start() {}

int run_driver(int, char **)
{
  std::fprintf(stderr, _("%s: retrieval is not built yet.\n"), exec_name);
  return 1;
}
