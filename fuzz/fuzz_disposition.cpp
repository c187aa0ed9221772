// Fuzz target: the file name of a Content-Disposition value. Any text gives
// either no name or a plain, visible name for the current directory; a name
// sent quoted, or percent-encoded in the extended form, comes back as its
// last path component whenever that is an acceptable name.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz-check.h"
#include "http.h"
#include "init.h"

FUZZ_FRAGMENTS("attachment", "inline", ";", " ", "filename", "filename*", "filename*0", "filename*1*", "=",
               "\"", "'", "UTF-8''", "%2F", "%00", "%", "a.txt", "../", "..", ".", "/", "\\", "x", "%41",
               "\t", "\r\n", "name=", "*", "0", "*=")

namespace {

// The name, if any, and its checks; a copy of the result is returned.
std::string checked_name(const std::string &value)
{
  char *name = scan_disposition_filename(value.c_str());
  if (!name)
    return {};
  std::string s = name;
  free(name);
  check(!s.empty() && s[0] != '.');
  for (unsigned char c : s)
    check(c >= 0x20 && c != 0x7f && c != '/' && c != '\\');
  return s;
}

// What a server's name should give: its last component, when acceptable.
std::string expected_name(const std::string &sent)
{
  for (unsigned char c : sent)
    if (c < 0x20 || c == 0x7f)
      return {};
  size_t cut = sent.find_last_of("/\\");
  std::string last = cut == std::string::npos ? sent : sent.substr(cut + 1);
  return last.empty() || last[0] == '.' ? std::string() : last;
}

std::string percent_encoded(const std::string &s)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

} // namespace

FUZZ_QUIET_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(std::strlen(text.c_str())); // header values arrive NUL-terminated
  checked_name(text);
  checked_name("attachment; " + text);

  if (text.find('"') == std::string::npos)
    check(checked_name("attachment; filename=\"" + text + "\"") == expected_name(text));
  // The extended form wins over a plain name given beside it.
  std::string sent(reinterpret_cast<const char *>(data), size);
  check(checked_name("attachment; filename=\"plain.txt\"; filename*=UTF-8''" + percent_encoded(sent)) ==
        expected_name(sent));
  return 0;
}
