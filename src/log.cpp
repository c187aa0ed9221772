// Placeholder logger for the project skeleton: writes every message to
// standard error. Replaced by the real logger.
#include "log.h"

#include <cstdarg>

#include "init.h"

void log_init(const char *, bool) {}
void logputs(log_options, const char *text) { fputs(text, stderr); }
void logprintf(log_options, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
void debug_logprintf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
void logflush() { fflush(stderr); }
void log_set_flush(bool) {}
bool log_set_save_context(bool) { return false; }
void log_set_warc_log_fp(FILE *) {}
void log_request_redirect_output(const char *) {}
void redirect_output() {}
void log_close() {}
void log_cleanup() {}
const char *escnonprint(const char *s) { return s; }
const char *escnonprint_uri(const char *s) { return s; }
