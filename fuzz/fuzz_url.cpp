// Fuzz target: URL parsing, canonical text, merging, shorthands and local
// names over arbitrary bytes. Canonical text must parse back to itself, and
// no local name may leave the directory prefix.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "init.h"
#include "url.h"

namespace {

void check_at(bool ok, int line)
{
  if (!ok) {
    std::fprintf(stderr, "fuzz_url: check failed at line %d\n", line);
    abort();
  }
}
#define check(ok) check_at((ok), __LINE__)

void check_inside_prefix(const char *name)
{
  std::string s = name;
  check(s.compare(0, 2, "P/") == 0);
  std::string rest = "/";
  rest.append(s, 2).append("/");
  check(rest.find("/../") == std::string::npos);
  check(rest.find("//") == std::string::npos);
}

void exercise(const char *text, bool encode)
{
  int err = -1;
  url *u = url_parse(text, &err, nullptr, encode);
  if (!u) {
    check(err > PARSE_ERR_NONE && err <= PARSE_ERR_INVALID_IPV6 && err != PARSE_ERR_IPV6_NOT_SUPPORTED);
    if (err != PARSE_ERR_UNSUPPORTED_SCHEME || url_has_scheme(text))
      free(url_error(text, err));
    free(url_text_hide_password(text));
    return;
  }
  url *again = url_parse(u->url, &err, nullptr, encode);
  check(again != nullptr);
  check(std::strcmp(again->url, u->url) == 0);
  check(std::strcmp(again->host, u->host) == 0);
  check(std::strcmp(again->path, u->path) == 0);
  check(again->port == u->port);
  url_free(again);

  // Hidden credentials stay hidden when the text is parsed again.
  char *shown = url_string(u, URL_AUTH_HIDE_PASSWORD);
  again = url_parse(shown, &err, nullptr, true);
  check(again != nullptr);
  check(!u->password || std::strcmp(again->password, "*password*") == 0);
  url_free(again);
  free(shown);
  shown = url_string(u, URL_AUTH_HIDE_ALL);
  again = url_parse(shown, &err, nullptr, true);
  check(again != nullptr && !again->user && !again->password);
  url_free(again);
  free(shown);
  free(url_full_path(u));

  for (int os : {RESTRICT_OS_UNIX, RESTRICT_OS_WINDOWS}) {
    opt.restrictos = os;
    opt.dirstruct = os == RESTRICT_OS_UNIX;
    opt.cutdirs = os == RESTRICT_OS_UNIX ? 0 : 1;
    char *name = url_file_name(u, nullptr);
    check_inside_prefix(name);
    free(name);
    if (*u->file) {
      name = url_file_name(u, u->file);
      check_inside_prefix(name);
      free(name);
    }
  }
  url_free(u);
}

// Links resolved against a prepared base must come out as the merged text
// parsed on its own would.
void check_prepared_merge(const char *base, const char *link, const char *merged_text)
{
  url_merge_base *prepared = url_merge_base_new(base);
  std::string merged;
  int want_error = -1, got_error = -2;
  url *want = url_parse(merged_text, &want_error, nullptr, false);
  url *got = url_merge_parse(prepared, link, merged, &got_error, nullptr);
  check(merged == merged_text);
  check(got_error == want_error);
  check(!got == !want);
  if (got) {
    check(std::strcmp(got->url, want->url) == 0);
    check(std::strcmp(got->host, want->host) == 0);
    check(std::strcmp(got->path, want->path) == 0);
    check(std::strcmp(got->dir, want->dir) == 0);
    check(std::strcmp(got->file, want->file) == 0);
    check(got->port == want->port);
    check(!got->query == !want->query && (!got->query || std::strcmp(got->query, want->query) == 0));
    check(!got->params == !want->params && (!got->params || std::strcmp(got->params, want->params) == 0));
    check(!got->fragment == !want->fragment && (!got->fragment || std::strcmp(got->fragment, want->fragment) == 0));
  }
  url_free(got);
  url_free(want);
  url_merge_base_free(prepared);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  defaults();
  opt.quiet = true;
  opt.iri = false;
  opt.noclobber = true;
  opt.dirprefix = const_cast<char *>("P");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str(); // URL text ends at its first NUL
  for (const char *prefix : {"", "http://", "ftp://h/"}) {
    std::string t = prefix;
    t += text;
    exercise(t.c_str(), true);
    exercise(t.c_str(), false);
  }

  for (const char *base : {"http://a/b/c/d;p?q", "ftp://h/d/f;type=a", "http://u:p@[::1]:81/x/"}) {
    char *merged = uri_merge(base, text.c_str());
    exercise(merged, false);
    check_prepared_merge(base, text.c_str(), merged);
    free(merged);
  }

  char *shorthand = rewrite_shorthand_url(text.c_str());
  if (shorthand) {
    exercise(shorthand, true);
    free(shorthand);
  }
  check(are_urls_equal(text.c_str(), text.c_str()));
  is_valid_ipv6_address(text.data(), text.data() + text.size());
  is_valid_ipv4_address(text.data(), text.data() + text.size());

  std::string copy = text;
  url_unescape(copy.data());
  check(std::strlen(copy.c_str()) <= text.size());
  char *escaped = url_escape_unsafe_and_reserved(text.c_str());
  std::string round = escaped;
  free(escaped);
  url_unescape(round.data());
  check(std::strcmp(round.c_str(), text.c_str()) == 0);
  return 0;
}
