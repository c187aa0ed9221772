// Fuzz target: startup-file lines and option values. Each line is split and
// run as an -e command would be (without the exit a bad one causes): the
// split keeps its contract, a rejected value leaves every setting as it
// was, an accepted one leaves the settings the program divides and sleeps
// by in range. The same text read as a startup file is accepted exactly
// when every line was.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "fuzz-check.h"
#include "fuzz-scratch.h"
#include "init.h"

FUZZ_FRAGMENTS("tries", "wait", "timeout", "limitrate", "quota", "dotbytes", "dotsinline", "header", "accept",
               "reject", "dirprefix", "useragent", "restrictfilenames", "preferfamily", "progress", "mirror",
               "recursive", "verbose", "warcmaxsize", "noproxy", " = ", "=", "\n", "on", "off", "inf", "1", "0",
               "-1", "+1", "1.5", "2147483648", "9223372036854775808", "1k", "3m", "2g", "1t", "10s", "5m",
               "1h", "2d", "1w", ".", ",", "X-A: b", "~/", "#", "_", "-", "dot:mega", "bar:force", "unix,ascii",
               "IPv6", "99999999999999999999999999999999999999999999")

namespace {



void check_settings()
{
  for (double t : {opt.wait, opt.waitretry, opt.readtimeout, opt.connecttimeout, opt.dnstimeout})
    check(std::isfinite(t) && t >= 0);
  check(opt.dotbytes > 0 && opt.dotsinline > 0 && opt.dotspacing > 0);
  check(opt.limitrate >= 0 && opt.quota >= 0 && opt.warcmaxsize >= 0);
  check(opt.tries >= 0 && opt.maxredirect >= 0 && opt.backups >= 0 && opt.cutdirs >= 0);
  check(opt.preferfamily >= PREFER_IPV4 && opt.preferfamily <= PREFER_NONE);
  for (char **list : {opt.header, opt.warcheader})
    for (char **h = list; h && *h; ++h)
      check(check_user_specified_header(*h));
  for (const char *text : {opt.useragent, opt.referer})
    for (const char *p = text; p && *p; ++p)
      check((static_cast<unsigned char>(*p) >= 0x20 || *p == '\t') && *p != 0x7f);
}

// Runs one line; true when it was empty or applied.
bool run_line(const std::string &line)
{
  char *com = nullptr, *val = nullptr;
  int comind = -1;
  int r = parse_line(line.c_str(), &com, &val, &comind);
  bool ok = r == PARSE_LINE_EMPTY;
  switch (r) {
  case PARSE_LINE_OK: {
    check(com && val && comind >= 0 && command_index(com) == comind);
    options before;
    std::memcpy(static_cast<void *>(&before), &opt, sizeof opt);
    ok = setval_internal(comind, com, val);
    if (!ok) {
      // A refused family falls back to no preference.
      if (comind == command_index("preferfamily"))
        before.preferfamily = PREFER_NONE;
      check(std::memcmp(static_cast<void *>(&before), &opt, sizeof opt) == 0);
    }
    check_settings();
    break;
  }
  case PARSE_LINE_UNKNOWN_COMMAND:
    check(com && !val && command_index(com) == -1);
    break;
  case PARSE_LINE_EMPTY:
  case PARSE_LINE_SYNTAX_ERROR:
    check(!com && !val);
    break;
  default:
    check(false);
  }
  free(com);
  free(val);
  return ok;
}

void reset()
{
  free_options();
  defaults();
  opt.quiet = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  setenv("HOME", "/nonexistent-home", 1);
  unsetenv("no_proxy");
  reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  bool all_ok = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    // No command line can hold a NUL, and a startup file refuses one.
    if (line.find('\0') != std::string::npos)
      all_ok = false;
    else
      all_ok = run_line(line) && all_ok;
    pos = end;
  }
  reset();

  {
    scratch_dir dir("init");
    std::string file = dir / "kivorc";
    std::ofstream(file, std::ios::binary) << text;
    check(run_kivorc(file.c_str()) == all_ok);
  }
  check_settings();
  reset();
  return 0;
}
