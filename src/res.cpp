// Robots exclusion: which paths of a server a recursive run may fetch.

#include "res.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "init.h"
#include "iri.h"
#include "log.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

namespace {

// Turns robots.txt text into an ordered list of allow and reject rules and answers whether a path
// may be fetched. res_parse cuts the text into lines for parse_line, while a parse_state remembers
// the current group and add_rule stores the rules of groups that apply. Matching takes the first
// stored rule that is a prefix of the path, so the rules must stay in file order. A map keyed by
// host and port owns the finished sets, and lookups hand out borrowed pointers into it.
bool robots_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Ranges are spelled out so that the result does not depend on the locale. The first character
// outside this set ends a field name.
bool field_char(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Only name is folded to lower case, so word must be given in lower case. Comparing lengths first
// keeps "allow" from matching a longer name that starts with it.
bool field_is(std::string_view name, const char *word)
{
  std::size_t n = std::strlen(word);
  if (name.size() != n)
    return false;
  for (std::size_t i = 0; i < n; ++i)
    if (ascii_lower(name[i]) != word[i])
      return false;
  return true;
}

// What the parser carries from line to line.
struct parse_state {
  bool applies = false;     // the current group is addressed to us
  bool exact = false;       // ... by name, not by "*"
  bool found_exact = false; // some group named this program
  int record_count = 0;     // rule lines since the last user-agent line
  int exact_rules = 0;      // rules added from groups that name us
};

void add_rule(robot_specs &specs, parse_state &st, std::string_view path, bool allowed)
{
  if (!path.empty() && path[0] == '/')
    path.remove_prefix(1);
  // Each rule remembers whether its group named us, because a naming group may come after a "*"
  // group and res_parse can drop the "*" rules only at the end.
  specs.rules.push_back(robot_rule{std::string(path), allowed, st.exact});
  if (st.exact)
    ++st.exact_rules;
}

void parse_line(robot_specs &specs, parse_state &st, std::string_view line, int line_count)
{
  std::size_t i = 0;
  while (i < line.size() && robots_space(line[i]))
    ++i;
  // Blank and comment lines leave the state alone, so an empty line does not end a group.
  if (i == line.size() || line[i] == '#')
    return;
  line.remove_prefix(i);
  // A '#' starts a comment only after a blank: a path may hold one.
  for (std::size_t j = 1; j < line.size(); ++j)
    if (line[j] == '#' && robots_space(line[j - 1])) {
      line = line.substr(0, j);
      break;
    }
  // This runs after the comment is cut, since the cut leaves the blank before '#'. It also drops
  // the line end: "Disallow: /tmp # x\r\n" ends as "Disallow: /tmp".
  while (!line.empty() && robots_space(line.back()))
    line.remove_suffix(1);

  std::size_t name_end = 0;
  while (name_end < line.size() && field_char(line[name_end]))
    ++name_end;
  std::string_view name = line.substr(0, name_end);
  std::size_t p = name_end;
  while (p < line.size() && robots_space(line[p]))
    ++p;
  if (name.empty() || p == line.size() || line[p] != ':') {
    DEBUGP(("Ignoring malformed line %d\n", line_count));
    return;
  }
  ++p;
  while (p < line.size() && robots_space(line[p]))
    ++p;
  std::string_view value = line.substr(p);

  if (field_is(name, "user-agent")) {
    // Consecutive user-agent lines share one group; the first that
    // applies decides.
    if (st.record_count != 0 || !st.applies) {
      if (value == "*") {
        st.applies = true;
        st.exact = false;
      } else if (field_is(value, "kivo")) {
        st.applies = true;
        st.exact = true;
        st.found_exact = true;
      } else {
        st.applies = false;
        st.exact = false;
      }
    }
    st.record_count = 0;
  } else if (field_is(name, "allow")) {
    if (st.applies)
      add_rule(specs, st, value, true);
    // Rules of groups for others are counted too, or the next user-agent line would not be seen as
    // the start of a new group.
    ++st.record_count;
  } else if (field_is(name, "disallow")) {
    if (st.applies)
      add_rule(specs, st, value, value.empty());
    ++st.record_count;
  } else {
    // record_count stays as it is, so an unknown field between two user-agent lines does not split
    // their group.
    DEBUGP(("Ignoring unknown field at line %d\n", line_count));
  }
}

// The byte at s, taking a %XX escape as the byte it stands for, except an
// escaped '/', which keeps its three characters (a%2fb is one path element,
// a/b two).
char decoded_at(const char *s, int *len)
{
  if (s[0] == '%' && hex_value(s[1]) >= 0 && hex_value(s[2]) >= 0) {
    // For example "%7E" gives 7 * 16 + 14 = 126, the byte '~', so a rule "%7Ejoe" matches the path
    // "~joe".
    char c = static_cast<char>(hex_value(s[1]) * 16 + hex_value(s[2]));
    if (c != '/') {
      *len = 3;
      return c;
    }
  }
  *len = 1;
  return s[0];
}

// A prefix test: the rule "tmp" matches "tmp/a" and "tmpfile", and an empty rule matches
// everything. A path that ends before the rule does not match. '*' has no special meaning here.
bool rule_matches(const char *rule, const char *path)
{
  while (*rule) {
    if (!*path)
      return false;
    int rl, pl;
    if (decoded_at(rule, &rl) != decoded_at(path, &pl))
      return false;
    // The two sides advance by their own lengths, as one may hold an escape of three characters
    // where the other holds a single byte.
    rule += rl;
    path += pl;
  }
  return true;
}

// Each set lives on the heap by itself, so a pointer from res_get_specs survives the adding of
// other servers.
std::unordered_map<std::string, std::unique_ptr<robot_specs>> registered_specs;

std::string specs_key(const char *host, int port)
{
  std::string key;
  for (const char *p = host; *p; ++p)
    key += ascii_lower(*p);
  key += ':';
  key += std::to_string(port);
  return key;
}

} // namespace

std::unique_ptr<robot_specs> res_parse(const char *text, int length)
{
  auto specs = std::make_unique<robot_specs>();
  parse_state st;
  // A zero or negative length gives an empty view, and so an empty set that allows everything.
  std::string_view rest(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  int line_count = 1;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    parse_line(*specs, st, rest.substr(0, len), line_count++);
    rest.remove_prefix(len);
  }
  // This holds even when the group naming us had no rules: the "*" rules still go, and everything
  // is allowed.
  if (st.found_exact) {
    // A group naming this program replaces the "*" groups entirely.
    std::erase_if(specs->rules, [](const robot_rule &r) { return !r.exact; });
    if (static_cast<int>(specs->rules.size()) != st.exact_rules) {
      DEBUGP(("Inconsistent robots rules: %d kept, %d counted; ignoring them.\n",
              static_cast<int>(specs->rules.size()), st.exact_rules));
      specs->rules.clear();
    }
  }
  specs->rules.shrink_to_fit();
  return specs;
}

std::unique_ptr<robot_specs> res_parse_from_file(const char *file)
{
  file_contents *fm = kivo_read_file(file);
  if (!fm) {
    logprintf(LOG_UNLESS_QUIET, _("Cannot open %s: %s"), file, std::strerror(errno));
    return nullptr;
  }
  // A robots file larger than 2 GiB is cut there: nothing serves one.
  int length = fm->size_bytes > 0x7fffffff ? 0x7fffffff : static_cast<int>(fm->size_bytes);
  // The rules hold their own copies of the paths, so the file contents can be freed right after
  // parsing.
  std::unique_ptr<robot_specs> specs = res_parse(fm->data, length);
  kivo_read_file_free(fm);
  return specs;
}

bool res_match_path(const robot_specs *specs, const char *path)
{
  if (!specs)
    return true;
  // The first match decides, not the longest: "Disallow: /a" before "Allow: /a/b" rejects a/b.
  for (const robot_rule &r : specs->rules)
    if (rule_matches(r.path.c_str(), path)) {
      DEBUGP(("%s path %s because of rule %s.\n", r.allowed ? "Allowing" : "Rejecting", escnonprint(path),
              quote(r.path.c_str())));
      return r.allowed;
    }
  return true;
}

void res_register_specs(const char *host, int port, std::unique_ptr<robot_specs> specs)
{
  if (!specs)
    specs = std::make_unique<robot_specs>();
  // Registering a server again frees its earlier set, which ends the life of pointers
  // res_get_specs gave out for it.
  registered_specs[specs_key(host, port)] = std::move(specs);
}

const robot_specs *res_get_specs(const char *host, int port)
{
  auto it = registered_specs.find(specs_key(host, port));
  return it == registered_specs.end() ? nullptr : it->second.get();
}

bool res_retrieve_file(const char *url_text, std::string *file, iri *iri)
{
  file->clear();
  malloc_text robots_url(uri_merge(url_text, "/robots.txt"));
  iri_ptr i(iri_new());
  set_uri_encoding(i.get(), iri ? iri->url_charset : nullptr, false);
  i->convert_to_utf8 = false;

  logputs(LOG_IF_VERBOSE, _("Loading robots.txt; please ignore errors.\n"));
  // These settings are global, so they are switched off for this one fetch only. No return lies
  // between here and the restoring lines, and a URL that fails to parse passes through them too.
  bool saved_timestamping = opt.timestamping, saved_spider = opt.spider;
  opt.timestamping = false;
  opt.spider = false;

  int url_err;
  uerr_t err = URL_ERROR;
  url_ptr u(url_parse(robots_url.get(), &url_err, i.get(), true));
  if (!u)
    log_url_parse_error(robots_url.get(), url_err);
  else {
    retrieval r;
    r.parsed = u.get();
    r.url_text = robots_url.get();
    r.iri = i.get();
    r.register_status = false;
    err = retrieve_url(r);
    if (err == RETRIEVAL_OK)
      *file = r.local_file;
  }

  opt.timestamping = saved_timestamping;
  opt.spider = saved_spider;
  // The name was cleared at the start and is set only on RETRIEVAL_OK, so an empty name stands for
  // any failure.
  return !file->empty();
}

bool is_robots_txt_url(const char *url_text)
{
  malloc_text robots_url(uri_merge(url_text, "/robots.txt"));
  return are_urls_equal(url_text, robots_url.get());
}

// Pointers obtained earlier from res_get_specs must not be used after this.
void res_cleanup() { registered_specs.clear(); }
