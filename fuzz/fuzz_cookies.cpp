// Fuzz target: the cookie jar and the authentication answers over arbitrary
// server text. Set-Cookie lines go into a jar; the Cookie header built from
// it holds no control bytes, nor do the names and values of the cookie file
// saved from it; a cookie file read back and saved again has the same
// lines; Digest and NTLM answers to any challenge are single-line values.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cookies.h"
#include "fuzz-scratch.h"
#include "http-auth.h"
#include "http-ntlm.h"
#include "init.h"

namespace {

void check_at(bool ok, int line)
{
  if (!ok) {
    std::fprintf(stderr, "fuzz_cookies: check failed at line %d\n", line);
    abort();
  }
}
#define check(ok) check_at((ok), __LINE__)

std::string dir;

bool header_safe(const char *value)
{
  for (const char *p = value; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
      return false;
  return true;
}

// The cookie lines of a saved file, sorted (the header and blank line left out).
std::vector<std::string> saved_lines(cookie_jar *jar, const std::string &file)
{
  cookie_jar_save(jar, file.c_str());
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && (line[0] != '#' || line.rfind("#HttpOnly_", 0) == 0)) {
      // Seven fields; the name and value, which go into request heads,
      // without control bytes.
      check(std::count(line.begin(), line.end(), '\t') == 6);
      size_t name_at = 0;
      for (int i = 0; i < 5; ++i)
        name_at = line.find('\t', name_at) + 1;
      for (size_t i = name_at; i < line.size(); ++i)
        check(static_cast<unsigned char>(line[i]) >= 0x20 || line[i] == '\t');
      lines.push_back(line);
    }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void check_jar(const std::string &text)
{
  static const char *const hosts[] = {"www.site.test", "site.test", "127.0.0.1", "a.co.uk", "::1"};
  const char *host = hosts[text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 5];
  bool secure = !text.empty() && (text[0] & 0x10);
  cookie_jar *jar = cookie_jar_new();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    cookie_handle_set_cookie(jar, host, 8080, "dir/page", secure, line.c_str());
  for (const char *path : {"", "dir/x", "dir/page"}) {
    char *h = cookie_header(jar, host, 8080, path, secure);
    if (h)
      check(*h && header_safe(h));
    free(h);
  }
  saved_lines(jar, dir + "/a");
  cookie_jar_delete(jar);

  // The text as a cookie file of its own, read and saved twice.
  {
    std::ofstream(dir + "/in") << text;
  }
  jar = cookie_jar_new();
  cookie_jar_load(jar, (dir + "/in").c_str());
  std::vector<std::string> once = saved_lines(jar, dir + "/b");
  cookie_jar_delete(jar);
  jar = cookie_jar_new();
  cookie_jar_load(jar, (dir + "/b").c_str());
  std::vector<std::string> twice = saved_lines(jar, dir + "/c");
  cookie_jar_delete(jar);
  check(once == twice);
}

void check_auth(const std::string &text)
{
  for (const char *method : {"GET", "POST"}) {
    std::string challenge = "Digest " + text;
    char *v = digest_authentication_encode(challenge.c_str(), "us\"er", "pa\\ss", method, "/p?q=\"1\"");
    if (v)
      check(std::strncmp(v, "Digest ", 7) == 0 && (header_safe(v) || !header_safe(text.c_str())));
    free(v);
  }
  ntlm_exchange ntlm{};
  std::string challenge = "NTLM " + text;
  for (int i = 0; i < 3; ++i) {
    if (!ntlm_input(&ntlm, i == 0 ? "NTLM" : challenge.c_str()))
      break;
    bool done = false;
    char *v = ntlm_output(&ntlm, "DOMAIN\\user", "Password", &done);
    if (v)
      check(std::strncmp(v, "NTLM ", 5) == 0 && header_safe(v));
    free(v);
    if (done)
      break;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  opt.quiet = true;
  opt.cookies = true;
  opt.keepsessioncookies = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  // Every input saves three cookie files, each synced.
  scratch_dir scratch("cookies");
  dir = scratch.path;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, std::strlen(text.c_str())); // server text arrives NUL-terminated
  check_jar(text);
  check_auth(text);
  return 0;
}
