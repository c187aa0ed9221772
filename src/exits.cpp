#include "exits.h"

#include <cassert>

namespace {

// Class of each code 0..55; later codes are class 9.
constexpr unsigned char exit_class_table[] = {
  4, 4, 4, 4, 4, 4, 9, 9, 9, 9,  // 0-9
  9, 6, 6, 8, 8, 8, 9, 8, 4, 9,  // 10-19
  8, 8, 8, 9, 3, 3, 3, 9, 9, 7,  // 20-29
  7, 0, 9, 9, 8, 4, 8, 8, 9, 9,  // 30-39
  4, 4, 9, 9, 8, 8, 9, 9, 9, 8,  // 40-49
  6, 9, 3, 9, 5, 3               // 50-55
};
static_assert(sizeof exit_class_table == 56);

int final_exit_status = 0;

} // namespace

int exit_status_class(uerr_t err)
{
  unsigned v = static_cast<unsigned>(err);
  if (v >= sizeof exit_class_table)
    return KIVO_EXIT_UNKNOWN;
  return exit_class_table[v];
}

void inform_exit_status(uerr_t err)
{
  // The neutral starting value must never reach the folding: a step that
  // returns it unchanged has forgotten to report its outcome.
  assert(err != CONN_NO_ERROR);
  int cls = exit_status_class(err);
  if (cls == 0)
    return;
  if (final_exit_status == 0 || cls < final_exit_status)
    final_exit_status = cls;
}

int get_exit_status()
{
  return final_exit_status == KIVO_EXIT_UNKNOWN ? KIVO_EXIT_GENERIC_ERROR : final_exit_status;
}

void exit_status_reset()
{
  final_exit_status = 0;
}
