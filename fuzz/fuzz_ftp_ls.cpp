// Fuzz target: the FTP listing parsers and the HTML index over arbitrary
// bytes. The first byte chooses the server type (its value modulo 6: '0'
// Unix, '1' VMS, '2' Windows, '3' MacOS, '4' OS/400, '5' other), the rest
// is the listing. Every entry is one safe name below the listed directory,
// the list links back and forth, links have targets, and no link of the
// index page holds a byte that could end or change it. One-time password
// responses to any seed and pass phrase are six dictionary-shaped words.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ftp-ls.h"
#include "ftp-opie.h"
#include "init.h"
#include "main.h"
#include "url.h"

namespace {

void check_at(bool ok, int line)
{
  if (!ok) {
    std::fprintf(stderr, "fuzz_ftp_ls: check failed at line %d\n", line);
    abort();
  }
}
#define check(ok) check_at((ok), __LINE__)

url *index_url;

void check_entries(const fileinfo *list)
{
  const fileinfo *prev = nullptr;
  for (const fileinfo *f = list; f; prev = f, f = f->next) {
    check(f->prev == prev);
    check(f->type >= ENTRY_PLAINFILE && f->type <= ENTRY_UNKNOWN);
    check(f->time_precision == TIME_TO_MINUTE || f->time_precision == TIME_TO_DAY);
    check(!f->name.empty() && f->name != "." && f->name != "..");
    check(f->name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    check(f->size >= 0);
    check(f->permissions >= 0 && f->permissions <= 07777);
    check(f->type == ENTRY_SYMLINK ? !f->link_target.empty() : f->link_target.empty());
  }
}

void check_index(const fileinfo *list)
{
  char *page = nullptr;
  std::size_t size = 0;
  FILE *fp = open_memstream(&page, &size);
  check(fp != nullptr);
  output_stream = fp;
  check(ftp_index("unused", index_url, list) == FTP_COMMAND_OK);
  output_stream = nullptr;
  fclose(fp);
  std::string_view text(page, size);
  std::size_t links = 0;
  for (std::size_t at = 0; (at = text.find("<a href=\"", at)) != std::string_view::npos; ++links) {
    at += 9;
    std::size_t end = text.find('"', at);
    check(end != std::string_view::npos);
    std::string_view href = text.substr(at, end - at);
    check(href.rfind("ftp://user@host:2121/pub/a%20b/", 0) == 0);
    for (char c : href)
      check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f && !std::strchr("<>#? ", c));
  }
  std::size_t entries = 0;
  for (const fileinfo *f = list; f; f = f->next)
    ++entries;
  check(links == entries);
  // The password is in no link (checked above) and not in the heading; a
  // listed name may hold the same letters.
  check(text.substr(0, text.find("<pre>")).find("secret") == std::string_view::npos);
  free(page);
}

void check_skey(std::string_view data)
{
  std::string seed(data.substr(0, std::min<std::size_t>(data.size(), 16)));
  seed = seed.c_str();
  std::string pass(data.substr(seed.size()));
  pass = pass.c_str();
  const char *r = skey_response(data.empty() ? 0 : static_cast<unsigned char>(data[0]) % 4, seed.c_str(), pass.c_str());
  check(r != nullptr);
  int words = 0;
  std::size_t len = 0;
  for (const char *p = r;; ++p) {
    if (*p == ' ' || *p == '\0') {
      check(len >= 1 && len <= 4);
      ++words;
      len = 0;
      if (!*p)
        break;
    } else {
      check(*p >= 'A' && *p <= 'Z');
      ++len;
    }
  }
  check(words == 6);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  defaults();
  opt.quiet = true;
  index_url = url_parse("ftp://user:secret@host:2121/pub/a%20b/", nullptr, nullptr, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return 0;
  stype server = static_cast<stype>(data[0] % 6);
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  fileinfo_list list(ftp_parse_ls_text(text, server));
  check_entries(list.get());
  check_index(list.get());
  check_skey(text);
  return 0;
}
