#pragma once
// Robots exclusion: the robots.txt parser and matcher, the per-server cache
// of rules, and fetching a server's robots file.

#include <memory>
#include <string>
#include <vector>

struct iri;

// The rules of one robots file that apply to this program, in file order.
struct robot_rule {
  std::string path; // without its leading '/'
  bool allowed;
  bool exact;       // from a group naming this program rather than "*"
};
struct robot_specs {
  std::vector<robot_rule> rules;
};

// Rules from robots.txt text; an empty text gives an empty set.
std::unique_ptr<robot_specs> res_parse(const char *text, int length);
// Rules from a file, or null (after a "Cannot open" message) when it cannot be read.
std::unique_ptr<robot_specs> res_parse_from_file(const char *file);
// Whether the URL path (without its leading '/') may be fetched; null
// rules allow everything.
bool res_match_path(const robot_specs *specs, const char *path);

// The cache, keyed by host (any case) and port. Registering null records a
// server whose robots file could not be read: it allows everything and is
// not asked again.
void res_register_specs(const char *host, int port, std::unique_ptr<robot_specs> specs);
// The rules of a server, or null when none are known yet.
const robot_specs *res_get_specs(const char *host, int port);

// Fetches the robots file of the server of url; *file names the local copy,
// false (and empty) when there is none.
bool res_retrieve_file(const char *url, std::string *file, iri *iri);
// Whether url is the robots file of its own server.
bool is_robots_txt_url(const char *url);

// Forgets the cache (for tests).
void res_cleanup();
