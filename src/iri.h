#pragma once
// Internationalised URLs: which character set a retrieval's URL text is in,
// which one its document declared, conversion of URL text to UTF-8, IDNA
// host names, and charset-name checks.

#include <memory>

#include "kivo.h"

// One per retrieval. Strings are owned (malloc'd) and freed by iri_free.
struct iri {
  char *url_charset;       // or null: charset of the URL text
  char *document_charset;  // or null: charset the document declared
  char *unconverted_url;   // or null: URL text before conversion to UTF-8
  bool convert_to_utf8;    // convert URL text to UTF-8 before parsing
};

iri *iri_new();
iri *iri_dup(const iri *i);
void iri_free(iri *i);
struct iri_deleter {
  void operator()(iri *i) const { iri_free(i); }
};
using iri_ptr = std::unique_ptr<iri, iri_deleter>;

void set_uri_encoding(iri *i, const char *charset, bool force);
void set_content_encoding(iri *i, const char *charset);

// True with a new UTF-8 string in *result when text needed and got a
// conversion from the record's url_charset; false otherwise.
bool remote_to_utf8(const iri *i, const char *text, char **result);

// New ASCII (IDNA) form of host, or null.
char *idn_encode(const iri *i, const char *host);
// New readable form of an ASCII host in the locale's charset, for messages
// only; null when decoding fails.
char *idn_decode(const char *host);

// New charset name from a "charset=" parameter, or null.
char *parse_charset(const char *text);
bool check_encoding_name(const char *name);
// The locale's character set name (new string).
char *find_locale();
