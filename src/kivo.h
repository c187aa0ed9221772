#pragma once
// Definitions every module needs: the message catalogue macros, the size
// type used for byte counts, and small helpers.

#include <libintl.h>
#include <cstddef>
#include <cstdint>

#define _(s) gettext(s)
#define N_(s) s

// Byte counts and offsets: always 64-bit, whatever the platform.
using wgint = std::int64_t;

// The program name as invoked, prefix of command-line errors (set at startup).
extern const char *exec_name;

#define countof(array) (sizeof(array) / sizeof((array)[0]))

// printf-style checking for log and formatting helpers.
#define KIVO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Document flags passed from the retrieval driver through the protocol loops.
enum {
  DOC_HTML = 0x0001,            // the document is HTML
  DOC_RETRIEVED = 0x0002,       // the document was retrieved in this run
  DOC_HEAD_ONLY = 0x0004,       // only the head was asked for
  DOC_NO_CACHE = 0x0008,        // ask for fresh data
  DOC_EXTENSION_ADDED = 0x0010, // a suffix was added to the local name
  DOC_CSS = 0x0020              // the document is a stylesheet
};
