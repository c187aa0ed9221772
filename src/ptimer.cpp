/*
 * Measures elapsed time as the distance from a stored start point to the current clock reading.
 * The first timer created, or the first resolution query, picks one clock that all timers then
 * share. Each timer keeps its last reading, which stops results from decreasing and can be read
 * back without touching the clock.
 */
#include "ptimer.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "log.h"
#include "xalloc.h"

struct ptimer {
  struct timespec started_at;
  double last_reading;
  double carried_over; // elapsed before started_at (after a re-base)
};

namespace {

clockid_t posix_clock_id;
double posix_clock_resolution;
bool clock_chosen;

bool try_clock(clockid_t id)
{
  struct timespec r;
  if (clock_getres(id, &r) < 0)
    return false;
  posix_clock_id = id;
  posix_clock_resolution = r.tv_sec + r.tv_nsec / 1e9;
  if (posix_clock_resolution == 0)
    posix_clock_resolution = 0.001;
  return true;
}

void choose_clock()
{
  if (clock_chosen)
    return;
  // Set before the attempts, so a failure is logged once and not retried.
  clock_chosen = true;
#if defined(_POSIX_MONOTONIC_CLOCK) && _POSIX_MONOTONIC_CLOCK >= 0
  // The macro may be 0, which leaves support to be asked at run time.
  if (sysconf(_SC_MONOTONIC_CLOCK) > 0 && try_clock(CLOCK_MONOTONIC))
    return;
#endif
  if (try_clock(CLOCK_REALTIME))
    return;
  logprintf(LOG_UNLESS_QUIET, _("Cannot get REALTIME clock frequency: %s\n"), std::strerror(errno));
  posix_clock_id = CLOCK_REALTIME;
  posix_clock_resolution = 0.001;
}

struct timespec clock_now()
{
  struct timespec now;
  clock_gettime(posix_clock_id, &now);
  return now;
}

double seconds_between(const struct timespec &from, const struct timespec &to)
{
  // The nanosecond part may be negative: 1.9 s to 2.1 s gives 1 - 0.8 = 0.2.
  return (to.tv_sec - from.tv_sec) + (to.tv_nsec - from.tv_nsec) / 1e9;
}

} // namespace

ptimer *ptimer_new()
{
  choose_clock();
  ptimer *pt = static_cast<ptimer *>(xzalloc(sizeof(ptimer)));
  ptimer_reset(pt);
  return pt;
}

void ptimer_destroy(ptimer *pt)
{
  xfree(pt);
}

void ptimer_reset(ptimer *pt)
{
  pt->started_at = clock_now();
  pt->last_reading = 0;
  pt->carried_over = 0;
}

double ptimer_measure(ptimer *pt)
{
  struct timespec now = clock_now();
  double elapsed = seconds_between(pt->started_at, now) + pt->carried_over;
  // A clock set back must not make time run backwards for the caller (a
  // rate would turn negative): carry on from the last reading.
  if (elapsed < pt->last_reading) {
    // If the last reading was 5 and elapsed drops to 2, this returns 5; one second later, 1 + 5 =
    // 6.
    pt->carried_over = pt->last_reading;
    pt->started_at = now;
    elapsed = pt->last_reading;
  }
  pt->last_reading = elapsed;
  return elapsed;
}

double ptimer_read(const ptimer *pt)
{
  return pt->last_reading;
}

double ptimer_resolution()
{
  choose_clock();
  return posix_clock_resolution;
}
