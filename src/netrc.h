#pragma once
// Credentials from the user's ~/.netrc (machine/login/password entries).

struct netrc_entry {
  char *host;     // null for the "default" entry
  char *login;    // never null in a list
  char *password; // or null
  netrc_entry *next;
};

// Fills in missing credentials for host from ~/.netrc (read once per run,
// only with the netrc setting on). *user and *passwd hold what the caller
// has, possibly null; strings returned belong to the list. use_default lets
// the "default" entry answer for unknown hosts.
void search_netrc(const char *host, const char **user, const char **passwd, bool use_default);

// Parses one credentials file (for tests and for search_netrc).
netrc_entry *parse_netrc(const char *path);
void free_netrc(netrc_entry *list);
// Forgets the list read so far, so that the next lookup reads the file again.
void netrc_reset();
