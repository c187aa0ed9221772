#pragma once
// Elapsed-time timers on the monotonic clock (the real-time clock when
// there is none). Measurements never decrease, even when the clock is set
// back.

struct ptimer;

ptimer *ptimer_new();
void ptimer_destroy(ptimer *pt);
void ptimer_reset(ptimer *pt);
// Seconds since the last reset; also remembered for ptimer_read.
double ptimer_measure(ptimer *pt);
double ptimer_read(const ptimer *pt);
double ptimer_resolution();
