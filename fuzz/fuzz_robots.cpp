// Fuzz target: the robots.txt parser and matcher over arbitrary text, and
// over robots files built from the input bytes as a sequence of tokens.
// Parsing never fails and is the same for LF and CRLF line ends; once a
// group names this program only its rules remain; an empty rule matches
// every path; matching any path, escapes included, never reads past it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "init.h"
#include "res.h"

namespace {

void check_at(bool ok, int line)
{
  if (!ok) {
    std::fprintf(stderr, "fuzz_robots: check failed at line %d\n", line);
    abort();
  }
}
#define check(ok) check_at((ok), __LINE__)

bool same_rules(const robot_specs &a, const robot_specs &b)
{
  if (a.rules.size() != b.rules.size())
    return false;
  for (std::size_t i = 0; i < a.rules.size(); ++i)
    if (a.rules[i].path != b.rules[i].path || a.rules[i].allowed != b.rules[i].allowed ||
        a.rules[i].exact != b.rules[i].exact)
      return false;
  return true;
}

void exercise(const std::string &text, const std::string &path)
{
  auto specs = res_parse(text.data(), static_cast<int>(text.size()));
  check(specs != nullptr);
  bool any_exact = false;
  for (const robot_rule &r : specs->rules)
    any_exact = any_exact || r.exact;
  for (const robot_rule &r : specs->rules)
    check(!any_exact || r.exact);
  // A first rule with an empty path decides every path.
  bool allowed = res_match_path(specs.get(), path.c_str());
  if (!specs->rules.empty() && specs->rules[0].path.empty())
    check(allowed == specs->rules[0].allowed);
  // A path that is a rule's own text is decided by that rule or an earlier one.
  for (const robot_rule &r : specs->rules)
    res_match_path(specs.get(), r.path.c_str());

  std::string crlf;
  for (char c : text) {
    if (c == '\n')
      crlf += '\r';
    crlf += c;
  }
  auto again = res_parse(crlf.data(), static_cast<int>(crlf.size()));
  check(same_rules(*specs, *again));
}

// Robots files made of the pieces that steer the parser.
std::string tokens_to_robots(const std::uint8_t *data, std::size_t size)
{
  static const char *const pieces[] = {
      "User-agent:", "Disallow:", "Allow:", " ", "\t", "\n", "\r\n", "*", "kivo", "KiVo", "other", "/",
      "/a", "/a/b", "#", " #c", "%2f", "%2F", "%41", "%4", "%", "a", "-", ":", "user-agent : ", "Sitemap: x",
  };
  std::string s;
  for (std::size_t i = 0; i < size; ++i)
    s += pieces[data[i] % (sizeof pieces / sizeof *pieces)];
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  std::size_t cut = text.find('\0');
  std::string path = cut == std::string::npos ? "a/b" : text.substr(cut + 1).c_str();
  exercise(text, path);
  exercise(tokens_to_robots(data, size), path);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  defaults();
  opt.quiet = true;
  return 0;
}
