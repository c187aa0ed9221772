#include <cstdio>

#include "exits.h"
#include "init.h"

int main(int argc, char **argv)
{
  (void)argc;
  (void)argv;
  defaults();
  std::fprintf(stderr, "kivo: retrieval is not built yet\n");
  return 1;
}
