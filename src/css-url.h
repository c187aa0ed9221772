#pragma once
// Links found in CSS: every url(...) value and the target of every @import,
// in stylesheet files and in the style elements and attributes of HTML pages.

#include "kivo.h"

struct scan_context;
struct urlpos;

// Appends a link for each URL in the length bytes that start offset bytes
// into the context's document. Positions are counted from the document start.
void get_urls_css(scan_context *ctx, int offset, int length);

// The bare URL of the URI token ("url( ... )") at *position in text, or null
// when there is none; *position and *length are narrowed to the URL text.
char *get_uri_string(const char *text, int *position, int *length);

// The links of a stylesheet file; url is the stylesheet's own URL, or null.
urlpos *get_urls_css_file(const char *file, const char *url);
