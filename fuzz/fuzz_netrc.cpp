// Fuzz target: the credentials file. Any file gives a list whose entries
// all have a login; the list written back out with every value quoted and
// escaped reads in as the same list, so no value carries a piece of the
// file's syntax (a line end, an unescaped quote) with it.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz-check.h"
#include "fuzz-scratch.h"
#include "init.h"
#include "netrc.h"

FUZZ_FRAGMENTS("machine ", "default ", "login ", "password ", "account ", "macdef ", "\n", "\r\n", " ", "\t",
               "\"", "\\", "#", "host.test", "user", "secret", "\"pass word\"", "pass\\ word", "\n\n", "\\\"",
               "\"\"", "HOST.test ")

namespace {

struct entry {
  std::optional<std::string> host;
  std::string login;
  std::optional<std::string> password;
  bool operator==(const entry &) const = default;
};

std::vector<entry> parsed(const std::string &path)
{
  netrc_entry *list = parse_netrc(path.c_str());
  std::vector<entry> out;
  for (netrc_entry *e = list; e; e = e->next) {
    check(e->login != nullptr);
    entry x;
    if (e->host)
      x.host = e->host;
    x.login = e->login;
    if (e->password)
      x.password = e->password;
    out.push_back(x);
  }
  free_netrc(list);
  return out;
}

std::string quoted(const std::string &s)
{
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\" ";
}

std::string written(const std::vector<entry> &list)
{
  std::string out;
  for (const entry &e : list) {
    out += e.host ? "machine " + quoted(*e.host) : std::string("default ");
    out += "login " + quoted(e.login);
    if (e.password)
      out += "password " + quoted(*e.password);
    out += "\n";
  }
  return out;
}



} // namespace

FUZZ_QUIET_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  scratch_dir dir("netrc");
  std::string a = dir / "a", b = dir / "b";
  std::ofstream(a, std::ios::binary).write(reinterpret_cast<const char *>(data), size);
  std::vector<entry> first = parsed(a);
  std::ofstream(b, std::ios::binary) << written(first);
  check(parsed(b) == first);
  return 0;
}
