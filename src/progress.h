#pragma once
// Progress indicators shown while a body is read: "dot" (rows of dots, for
// logs) and "bar" (one line redrawn in place, for terminals).

#include "kivo.h"

struct progress_indicator; // one per body transfer

// spec is "name[:params]"; null means "bar". The name may be abbreviated.
void set_progress_implementation(const char *spec);
bool valid_progress_implementation_p(const char *spec);
// The name of the i-th indicator, or null past the last.
const char *progress_implementation_name(size_t i);

progress_indicator *progress_create(wgint initial, wgint total);
bool progress_interactive_p(const progress_indicator *p);
void progress_update(progress_indicator *p, wgint howmuch, double elapsed);
// Prints the final form and frees the indicator.
void progress_finish(progress_indicator *p, double elapsed);

// Called from the SIGHUP/SIGUSR1 handler: the next transfer uses dots unless
// the bar was forced.
void progress_schedule_redirect();
// SIGWINCH handler: the bar re-reads the terminal width.
void progress_handle_sigwinch(int sig);

// "1h 2m" style text of a duration, in a static buffer.
const char *eta_to_human_short(int secs, bool condensed);
// Display columns of a multibyte text.
int count_cols(const char *mbs);
