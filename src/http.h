#pragma once
// The HTTP client: the retrieval loop the retrieval driver calls, and the
// message-level parsers that other modules (cookies, authentication) share.

#include <cstdio>
#include <ctime>

#include "exits.h"
#include "kivo.h"

struct url;
struct loop_call;

// Retrieves one HTTP or HTTPS URL (call.u, after any redirections) with
// retries, or any URL through an HTTP proxy. call.requested names the local
// file unless trustservernames is on. On return call.new_location holds a
// reply's Location (or is empty) and, on success, call.local_file the name the
// document was saved under.
uerr_t http_loop(loop_call &call);

// Forgets the remembered persistent connection (closing it).
void invalidate_persistent();

// Whether a header's value is a credential or a cookie, masked wherever the
// debug log shows it.
bool sensitive_header_p(const char *name);

// Releases what the HTTP client keeps for the whole run.
void http_cleanup();

// One name=value item of a separated parameter list; advances *cursor.
struct text_span {
  const char *begin = nullptr;
  const char *end = nullptr;
};
bool extract_param(const char **cursor, text_span *name, text_span *value, char separator);

// Seconds since the epoch (UTC) of an HTTP date, or -1.
time_t http_atotm(const char *text);

// The wait a Retry-After value asks for at now, in seconds (0 for a date
// already past; at most about 31 years), or -1 when it is neither
// delay-seconds nor an HTTP date.
double retry_after_delay(const char *value, time_t now);

// first-last/total of a Content-Range value.
bool scan_content_range(const char *text, wgint *first, wgint *last, wgint *total);

// New file name from a Content-Disposition value, or null.
char *scan_disposition_filename(const char *text);
