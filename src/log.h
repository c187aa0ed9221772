#pragma once
// All messages of a run go through here: filtered by level, written to the
// log stream (a file, or standard error), copied to the WARC log, and
// remembered while the log goes to a terminal.

#include <cstdio>

#include "kivo.h"

enum log_options {
  LOG_IF_VERBOSE,     // shown when verbose is on
  LOG_UNLESS_QUIET,   // shown unless quiet
  LOG_IF_NONVERBOSE,  // the terse one-line reports of -nv
  LOG_UNCONDITIONAL   // always
};

void log_init(const char *file, bool append);
// Logs to a stream the caller already opened (the "kivo-log" of -b).
void log_init_stream(FILE *fp);
void logputs(log_options level, const char *text);
void logprintf(log_options level, const char *fmt, ...) KIVO_PRINTF(2, 3);
void debug_logprintf(const char *fmt, ...) KIVO_PRINTF(1, 2);
void logflush();
void log_set_flush(bool on);
bool log_set_save_context(bool on);
void log_set_warc_log_fp(FILE *fp);
void log_request_redirect_output(const char *signal_name);
void redirect_output();
void log_close();
void log_cleanup();

// Show untrusted text without control bytes: octal escapes, or %XX for URLs.
const char *escnonprint(const char *str);
const char *escnonprint_uri(const char *str);

// debug_logprintf guarded so that the arguments are not evaluated needlessly.
#define DEBUGP(args)         \
  do {                       \
    if (opt.debug)           \
      debug_logprintf args;  \
  } while (0)
