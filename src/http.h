#pragma once
// The HTTP client: the retrieval loop the retrieval driver calls, and the
// message-level parsers that other modules (cookies, authentication) share.

#include <cstdio>
#include <ctime>

#include "exits.h"
#include "kivo.h"

struct url;
struct iri;

// Retrieves one HTTP or HTTPS URL (u, after any redirections) with retries.
// requested_url names the local file unless trustservernames is on. On return
// *new_location holds a copy of a reply's Location (or null) and, on success,
// *local_file the name the document was saved under.
uerr_t http_loop(const url *u, const url *requested_url, char **new_location, char **local_file,
                 const char *referer, int *dt, const url *proxy, iri *iri);

// Forgets the remembered persistent connection (closing it).
void invalidate_persistent();

// Remembers that u came from the user (command line or input file): the
// configured credentials are sent only to the scheme, host and port of such
// URLs.
void http_note_user_url(const url *u);

// Bodies are flushed after every read, so a stdio buffer would only add a
// copy and split writes: body streams write straight through.
void unbuffer_body_stream(FILE *fp);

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

// first-last/total of a Content-Range value.
bool scan_content_range(const char *text, wgint *first, wgint *last, wgint *total);

// New file name from a Content-Disposition value, or null.
char *scan_disposition_filename(const char *text);
