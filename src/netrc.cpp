// The credentials file: a list of machine entries read once per run.

#include "netrc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "init.h"
#include "log.h"
#include "utils.h"

namespace {

// Parses the credentials file into a linked list and answers host lookups from it. The first
// lookup with the setting on loads the list, and later ones reuse it until a reset. Parsing cuts
// lines into tokens and feeds them to a small state machine, which hands finished entries to a
// builder that keeps file order. Lookups return pointers into the list, so a reset invalidates
// strings handed out earlier.
netrc_entry *netrc_list;
bool processed;

bool netrc_blank_p(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits one line into tokens: quotes group blanks, a backslash takes the
// next character literally, '#' at a token start ends the line.
std::vector<std::string> tokenize(const char *line)
{
  std::vector<std::string> tokens;
  const char *p = line;
  for (;;) {
    while (*p && netrc_blank_p(*p))
      ++p;
    if (!*p || *p == '#')
      break;
    std::string tok;
    if (*p == '"') {
      ++p;
      while (*p && *p != '"') {
        // A backslash at the very end of the line has nothing to escape and is kept as it is.
        if (*p == '\\' && p[1])
          ++p;
        tok += *p++;
      }
      if (*p == '"') {
        ++p;
        // In "a b"c the c is dropped, not made part of this token or the next.
        if (*p)
          ++p; // the character after the closing quote ends the token
      }
    } else {
      while (*p && !netrc_blank_p(*p)) {
        if (*p == '\\' && p[1])
          ++p;
        tok += *p++;
      }
    }
    // An empty pair of quotes still yields a token, so a password can be given as empty.
    tokens.push_back(tok);
  }
  return tokens;
}

// Appends through tail, which points at the link to fill next: first head, then the last entry's
// next. A copy would keep pointing into the original, so a builder must not be copied.
struct builder {
  netrc_entry *head = nullptr, **tail = &head;
  netrc_entry *current = nullptr;

  void close_current()
  {
    if (!current)
      return;
    // An entry without a login is dropped, which lets search_netrc compare logins without a null
    // check.
    if (current->login) {
      *tail = current;
      tail = &current->next;
    } else {
      xfree(current->host);
      xfree(current->password);
      xfree(current);
    }
    current = nullptr;
  }
  void start(const char *host)
  {
    close_current();
    current = static_cast<netrc_entry *>(xcalloc(1, sizeof(netrc_entry)));
    current->host = host ? xstrdup(host) : nullptr;
  }
};

} // namespace

// Returns the list, to be released with free_netrc, or null when the file cannot be opened or
// holds no usable entry.
netrc_entry *parse_netrc(const char *path)
{
  FILE *fp = std::fopen(path, "r");
  if (!fp) {
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), exec_name, path, std::strerror(errno));
    return nullptr;
  }
  builder b;
  // Kept across lines, so a keyword may end one line and its value start the next.
  enum { KEYWORD, MACHINE, LOGIN, PASSWORD, ACCOUNT } expect = KEYWORD;
  bool in_macdef = false;
  int ln = 0;
  char *line;
  while ((line = read_whole_line(fp)) != nullptr) {
    ++ln;
    // A macro body runs to the first blank line; its text must not be read as keywords.
    if (in_macdef) {
      const char *q = line;
      while (*q && netrc_blank_p(*q))
        ++q;
      if (!*q)
        in_macdef = false;
      xfree(line);
      continue;
    }
    // The line end is no part of the last token, even of a quoted one
    // left open or one ending in a backslash.
    strip_line_end(line);
    for (const std::string &tok : tokenize(line)) {
      // The rest of the macdef line, such as the macro's name, is skipped too.
      if (in_macdef)
        break;
      switch (expect) {
      case MACHINE:
        b.start(tok.c_str());
        expect = KEYWORD;
        continue;
      case LOGIN:
      case PASSWORD:
        if (b.current) {
          char **slot = expect == LOGIN ? &b.current->login : &b.current->password;
          // A repeated login or password replaces the earlier one; the first time the slot is null
          // from xcalloc.
          xfree(*slot);
          *slot = xstrdup(tok.c_str());
        }
        expect = KEYWORD;
        continue;
      case ACCOUNT:
        expect = KEYWORD;
        continue;
      case KEYWORD:
        break;
      }
      if (tok == "machine")
        expect = MACHINE;
      else if (tok == "default") {
        b.start(nullptr);
      } else if (tok == "login" || tok == "password" || tok == "account") {
        if (!b.current) {
          std::fprintf(stderr, _("%s: %s:%d: warning: %s token appears before any machine name\n"), exec_name,
                       path, ln, quote(tok.c_str()));
          // The value that follows is read and dropped.
          expect = ACCOUNT;
        } else
          expect = tok == "login" ? LOGIN : tok == "password" ? PASSWORD : ACCOUNT;
      } else if (tok == "macdef") {
        in_macdef = true;
      } else
        std::fprintf(stderr, _("%s: %s:%d: unknown token \"%s\"\n"), exec_name, path, ln, tok.c_str());
    }
    xfree(line);
  }
  std::fclose(fp);
  // No further machine token closes the last entry, so it would be lost without this call.
  b.close_current();
  return b.head;
}

void free_netrc(netrc_entry *list)
{
  while (list) {
    // Fetched before the entry is freed; a null list is accepted.
    netrc_entry *next = list->next;
    xfree(list->host);
    xfree(list->login);
    xfree(list->password);
    xfree(list);
    list = next;
  }
}

void netrc_reset()
{
  free_netrc(netrc_list);
  netrc_list = nullptr;
  processed = false;
}

namespace {

void read_netrc_once()
{
  if (processed)
    return;
  // Set before the attempt, so a missing home directory or file is not tried again on every
  // lookup.
  processed = true;
  char *home = home_dir();
  if (!home)
    return;
  std::string path = std::string(home) + "/.netrc";
  xfree(home);
  struct stat st;
  // A missing file is normal and passes silently; one that exists but cannot be opened gets
  // parse_netrc's message.
  if (stat(path.c_str(), &st) != 0)
    return;
  netrc_list = parse_netrc(path.c_str());
  // Passwords others can read are no longer secret: say so once.
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    // A file that holds only logins draws no warning.
    for (netrc_entry *e = netrc_list; e; e = e->next)
      if (e->password) {
        logprintf(LOG_UNLESS_QUIET, _("Warning: %s holds passwords and can be read by other users.\n"),
                  quote(path.c_str()));
        break;
      }
  }
}

} // namespace

void search_netrc(const char *host, const char **user, const char **passwd, bool use_default)
{
  if (!opt.netrc)
    return;
  read_netrc_once();
  if (!netrc_list || (*user && *passwd))
    return;
  netrc_entry *l = netrc_list;
  // The first matching entry in the file wins, ignoring case. Default entries are passed over
  // here, so one placed early does not hide later machines.
  for (; l; l = l->next)
    if (l->host && strcasecmp(l->host, host) == 0)
      break;
  if (l) {
    // With a user given, *passwd is null at this point, so a login that differs, case included,
    // leaves it null.
    if (*user) {
      *passwd = std::strcmp(*user, l->login) == 0 ? l->password : nullptr;
    } else {
      *user = l->login;
      if (l->password)
        *passwd = l->password;
    }
    // A known host ends the search even when its login did not match; the default entry is not
    // consulted.
    return;
  }
  if (!use_default || *user)
    return;
  for (l = netrc_list; l; l = l->next)
    if (!l->host)
      break;
  if (!l)
    return;
  *user = l->login;
  // Unlike a host match, the default entry does not replace a password the caller already has.
  if (!*passwd)
    *passwd = l->password;
}
