#pragma once
// URLs: the parsed record every retrieval works on, the scheme table,
// percent-escaping, resolution of links against a base, the command-line
// shorthands, and the local file name a URL is stored under.

#include <cstddef>
#include <memory>
#include <string>

#include "kivo.h"

struct iri;

// Index into supported_schemes.
enum url_scheme_t { SCHEME_HTTP = 0, SCHEME_HTTPS = 1, SCHEME_FTP = 2, SCHEME_INVALID = 3 };

// Scheme flags.
enum {
  SCHEME_DISABLED = 1,     // set at run time by scheme_disable
  SCHEME_HAS_PARAMS = 2,   // a ';' starts a params component
  SCHEME_HAS_QUERY = 4,    // a '?' starts a query
  SCHEME_HAS_FRAGMENT = 8  // a '#' starts a fragment
};

struct scheme_data {
  const char *name;
  const char *leading_string;
  int default_port;
  int flags;
};

// http, https, ftp, then a row with null strings.
extern scheme_data supported_schemes[];

// Credential display modes of url_string.
enum { URL_AUTH_SHOW = 0, URL_AUTH_HIDE_PASSWORD = 1, URL_AUTH_HIDE_ALL = 2 };

// Parse error codes, reported through url_parse's out-parameter; url_error
// turns them into messages.
enum {
  PARSE_ERR_NONE = 0,
  PARSE_ERR_UNSUPPORTED_SCHEME = 1,
  PARSE_ERR_SCHEME_MISSING = 2,
  PARSE_ERR_INVALID_HOST_NAME = 3,
  PARSE_ERR_BAD_PORT_NUMBER = 4,
  PARSE_ERR_INVALID_USER_NAME = 5,
  PARSE_ERR_UNTERMINATED_IPV6 = 6,
  PARSE_ERR_IPV6_NOT_SUPPORTED = 7, // never produced; keeps codes and messages aligned
  PARSE_ERR_INVALID_IPV6 = 8
};

// A parsed URL. Every string is owned by the record and freed by url_free
// (most live in the record's own block). Strings documented as "or null" may be null; the others never are.
struct url {
  char *url;            // whole URL, canonical; never holds the fragment when rebuilt
  url_scheme_t scheme;
  char *host;           // lower-cased, unescaped; IPv6 literal without brackets
  int port;             // scheme default when none was given
  char *path;           // without leading '/', dot-segments removed, still escaped
  char *params;         // or null: after ';' (ftp only), escaped
  char *query;          // or null: after '?' (http, https), escaped
  char *fragment;       // or null: after '#'
  char *dir;            // directory part of path, unescaped ("" when none)
  char *file;           // file part of path, unescaped (may be "")
  char *user;           // or null, unescaped
  char *password;       // or null (no ':' in the user information), unescaped
};

url_scheme_t url_scheme(const char *text);
bool url_has_scheme(const char *text);
bool url_valid_scheme(const char *text);
int scheme_default_port(url_scheme_t scheme);
void scheme_disable(url_scheme_t scheme);
bool schemes_are_similar_p(url_scheme_t a, url_scheme_t b);

// Returns a new record, or null with *error set (when error is non-null).
// The iri record may be null. percent_encode enables the canonical
// re-encoding of unsafe bytes: true for URLs from the user, redirects,
// proxies and robots files; false for links already merged from documents.
url *url_parse(const char *text, int *error, iri *iri, bool percent_encode);
// New message text for a parse error of text (for "%s: %s.\n" reports).
char *url_error(const char *text, int error_code);
void url_free(url *u);
struct url_deleter {
  void operator()(url *u) const { url_free(u); }
};
using url_ptr = std::unique_ptr<url, url_deleter>;

// New canonical text of the record; mode is one of URL_AUTH_*.
char *url_string(const url *u, int auth_mode);
// New copy of URL text that may not parse, with the password of any
// "user:password@" written as "*password*": for messages about bad URLs.
char *url_text_hide_password(const char *text);
// URL text for a message: the password hidden as above, control bytes
// escaped. Bases and link texts can carry a password (an input list fetched
// from user:pass@host is the base of every link in it).
std::string shown_url_text(const char *text);
// New request target: "/" path [";" params] ["?" query].
char *url_full_path(const url *u);

// New copy with every unsafe byte escaped.
char *url_escape(const char *s);
// New copy with every unsafe or reserved byte escaped.
char *url_escape_unsafe_and_reserved(const char *s);
// Decodes %XX escapes in place; "%00" is left as it is.
void url_unescape(char *s);

// New absolute URL text for link found in a document at base.
char *uri_merge(const char *base, const char *link);

// Storage for records made in bulk, such as the links of one document:
// allocate gives size bytes aligned for any record. url_free still takes
// each such record, freeing only what was replaced in it later; the
// storage itself is freed all at once by its owner.
struct url_storage {
  void *(*allocate)(std::size_t size, void *arg);
  void *arg;
};

// A base prepared for resolving many links against it.
struct url_merge_base;
// Null when base is null.
url_merge_base *url_merge_base_new(const char *base);
void url_merge_base_free(url_merge_base *base);
// The record url_parse(uri_merge(base, link), &error, nullptr, false) would
// give (link alone when base is null), made in storage (the heap when
// null); the merged text is left in merged. A link relative to the base's
// directory reuses the base's scheme, host and port as already read.
url *url_merge_parse(const url_merge_base *base, const char *link, std::string &merged, int *error,
                     const url_storage *storage);
// New "http://..." or "ftp://..." text for a shorthand, or null.
char *rewrite_shorthand_url(const char *text);
// Escape-aware, case-insensitive equality of two URL texts.
bool are_urls_equal(const char *a, const char *b);

// Replace dir or file with a copy and rebuild path and url.
void url_set_dir(url *u, const char *dir);
void url_set_file(url *u, const char *file);

// Numeric host literals over [start, end).
bool is_valid_ipv4_address(const char *start, const char *end);
bool is_valid_ipv6_address(const char *start, const char *end);

// Local file names.

// New local file name for u; replacement, when non-null, replaces the URL's
// file part and query (a listing file, a Content-Disposition name).
// The result never leaves the directory prefix.
char *url_file_name(const url *u, const char *replacement);
// Creates the directories leading to path; 0 on success, else -1 with errno.
int mkalldirs(const char *path);
