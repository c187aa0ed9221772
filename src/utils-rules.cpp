// The accept and reject rules: file names against the accept/reject
// patterns, directories against the include/exclude lists, host names
// against the domain lists and the no_proxy list.
#include <cassert>
#include <cstring>
#include <fnmatch.h>

#include "init.h"
#include "url.h"
#include "utils.h"

namespace {

// Case folding for file and directory patterns follows opt.ignorecase; the host comparisons
// further down ignore case regardless of it.
int fnmatch_flags(int flags)
{
  return opt.ignorecase ? flags | FNM_CASEFOLD : flags;
}

// The directory part is skipped, and one leading '/' of a directory entry.
const char *skip_one_slash(const char *s)
{
  return *s == '/' ? s + 1 : s;
}

} // namespace

// Decides how a list entry is compared: with any of these characters it goes to fnmatch, which
// must match the whole string, otherwise it is taken literally.
bool has_wildcards_p(const char *s)
{
  return std::strpbrk(s, "*?[]") != nullptr;
}

int fnmatch_nocase(const char *pattern, const char *string, int flags)
{
  return fnmatch(pattern, string, flags | FNM_CASEFOLD);
}

bool match_tail(const char *string, const char *tail, bool fold_case)
{
  std::size_t slen = std::strlen(string);
  std::size_t tlen = std::strlen(tail);
  // Keeps the subtraction below from wrapping, as both lengths are unsigned. An empty tail passes
  // and equals the end of any string.
  if (tlen > slen)
    return false;
  const char *start = string + slen - tlen;
  return fold_case ? ascii_equal_nocase(start, tail) : std::strcmp(start, tail) == 0;
}

// An entry without wildcards is a plain tail, with no dot required: "html" matches "index.html",
// and "gif" matches "agif" too. A null list matches nothing, so callers test for null first where
// no list means no restriction.
bool matches_pattern_list(char *const *list, const char *name)
{
  if (!list)
    return false;
  for (; *list; ++list) {
    const char *entry = *list;
    if (has_wildcards_p(entry)) {
      // No FNM_PATHNAME: '*' matches '/' here.
      if (fnmatch(entry, name, fnmatch_flags(0)) == 0)
        return true;
    } else if (match_tail(name, entry, opt.ignorecase)) {
      return true;
    }
  }
  return false;
}

bool acceptable(const char *name)
{
  // Compared before the directory is cut off, so the output document must be named exactly as in
  // the option; it then passes whatever the lists say.
  if (opt.outputdocument && std::strcmp(name, opt.outputdocument) == 0)
    return true;
  const char *last = std::strrchr(name, '/');
  if (last)
    name = last + 1;
  if (opt.accept) {
    if (!matches_pattern_list(opt.accept, name))
      return false;
    // With both lists set a name must pass both: a reject match overrules an accept match.
    return !opt.reject || !matches_pattern_list(opt.reject, name);
  }
  if (opt.reject)
    return !matches_pattern_list(opt.reject, name);
  return true;
}

bool subdir_p(const char *d1, const char *d2)
{
  // An empty d1 stands for the root, which contains every directory; an entry "/" becomes this
  // once its slash is skipped.
  if (!*d1)
    return true;
  for (; *d1 && *d2; ++d1, ++d2) {
    bool same = opt.ignorecase ? ascii_lower(*d1) == ascii_lower(*d2) : *d1 == *d2;
    if (!same)
      return false;
  }
  // "foo" contains "foo" and "foo/bar" but not "foobar".
  return !*d1 && (*d2 == '\0' || *d2 == '/');
}

bool dir_matches_p(char *const *dirlist, const char *dir)
{
  if (!dirlist)
    return false;
  for (; *dirlist; ++dirlist) {
    const char *entry = skip_one_slash(*dirlist);
    bool matches = has_wildcards_p(entry) ? fnmatch(entry, dir, fnmatch_flags(FNM_PATHNAME)) == 0
                                          : subdir_p(entry, dir);
    if (matches)
      return true;
  }
  return false;
}

bool accdir(const char *directory)
{
  // List entries lose one leading '/' in dir_matches_p, so the directory must lose its own for the
  // two to line up.
  directory = skip_one_slash(directory);
  if (opt.includedirectories && !dir_matches_p(opt.includedirectories, directory))
    return false;
  if (opt.excludedirectories && dir_matches_p(opt.excludedirectories, directory))
    return false;
  return true;
}

const char *suffix(const char *name)
{
  std::size_t i = std::strlen(name);
  // The scan starts at the terminator and stops at index 0 unexamined, so the test after the loop
  // covers a leading dot. "a.b/c" stops at the slash and gives null; "foo." gives an empty suffix,
  // not null.
  while (i && name[i] != '/' && name[i] != '.')
    --i;
  if (name[i] == '.')
    return name + i + 1;
  return nullptr;
}

bool has_html_suffix_p(const char *name)
{
  const char *suf = suffix(name);
  if (!suf)
    return false;
  if (ascii_equal_nocase(suf, "html") || ascii_equal_nocase(suf, "htm"))
    return true;
  // "shtml", "xhtml", "phtml"...
  return suf[0] && ascii_equal_nocase(suf + 1, "html");
}

bool sufmatch(char *const *list, const char *host)
{
  if (!list)
    return false;
  std::size_t hlen = std::strlen(host);
  for (; *list; ++list) {
    std::size_t elen = std::strlen(*list);
    // An empty entry would otherwise match every host.
    if (!elen || elen > hlen)
      continue;
    if (ascii_equal_nocase(host + hlen - elen, *list))
      return true;
  }
  return false;
}

bool accept_domain_name(const char *host)
{
  assert(host);
  if (opt.domains && !sufmatch(opt.domains, host))
    return false;
  if (opt.excludedomains && sufmatch(opt.excludedomains, host))
    return false;
  return true;
}

bool accept_domain(const url *u)
{
  assert(u->host); // every parsed URL has one
  return accept_domain_name(u->host);
}

bool no_proxy_match(const char *host, char *const *list)
{
  if (!list)
    return false;
  std::size_t hlen = std::strlen(host);
  for (; *list; ++list) {
    const char *entry = *list;
    if (std::strcmp(entry, "*") == 0)
      return true;
    // ".example.com" names the subdomains; "example.com" the host and its
    // subdomains. Either way the match must start at a label, so that
    // "example.com" never covers "badexample.com".
    bool subdomains_only = *entry == '.';
    if (subdomains_only)
      ++entry;
    std::size_t elen = std::strlen(entry);
    if (!elen || elen > hlen)
      continue;
    if (!ascii_equal_nocase(host + hlen - elen, entry))
      continue;
    if (elen == hlen) {
      // For ".example.com" the host "example.com" itself ends here without a match, and the loop
      // goes on to the next entry.
      if (!subdomains_only)
        return true;
    } else if (host[hlen - elen - 1] == '.') {
      return true;
    }
  }
  return false;
}
