#pragma once
// The cookie jar: cookies set by servers during the run, the Cookie header
// for each request, and the cookie file (Netscape format) that carries them
// between runs. Paths given here are URL paths without their leading '/'.

#include <ctime>
#include <string>

struct cookie_jar;

// The one jar of the run (created by the HTTP loop when cookies are on).
extern cookie_jar *kivo_cookie_jar;

cookie_jar *cookie_jar_new();
void cookie_jar_delete(cookie_jar *jar);

// Takes one Set-Cookie value received from host:port for `path`; `secure`
// is true when the reply came over HTTPS.
void cookie_handle_set_cookie(cookie_jar *jar, const char *host, int port, const char *path,
                              bool secure, const char *set_cookie);

// The Cookie header value for a request to host:port for `path` (`secure`:
// over HTTPS), owned; null when no cookie applies.
char *cookie_header(cookie_jar *jar, const char *host, int port, const char *path, bool secure);

// Adds the cookies of a cookie file.
void cookie_jar_load(cookie_jar *jar, const char *file);
// Writes the jar to a cookie file (mode 0600, replacing the old file only
// once the new one is complete); a pipe, a device or the run's own standard
// output or error of that name is written into instead.
void cookie_jar_save(cookie_jar *jar, const char *file);
// At the end of the run: saves the run's jar to the `savecookies` file.
void save_cookies();

// The jar's individual rules, reachable for their tests.

struct cookie {
  std::string domain;   // without a leading dot
  int port = -1;        // -1: any port
  std::string path;
  bool delete_requested = false;
  bool secure = false;
  bool http_only = false;
  bool exact_domain = false;
  bool permanent = false;
  time_t expires = 0;   // 0: session cookie
  std::string name;
  std::string value;    // with its double quotes when sent quoted
  bool domain_given = false; // a Domain attribute was present
  bool path_given = false;   // a Path attribute was present
};

// Parses a Set-Cookie value; false on a syntax error (reported unless
// silent). `now` is the time expiry decisions are made against.
bool parse_set_cookie(const char *text, bool silent, time_t now, cookie *out);
// Whether a host may set a cookie for `domain` (the Domain attribute).
bool check_domain_match(const char *domain, const char *host);
// Four runs of decimal digits separated by single dots.
bool numeric_address_p(const char *text);
// 0 when `full_path` does not begin with `prefix`, else the prefix length + 1.
int path_matches(const char *full_path, const char *prefix);
