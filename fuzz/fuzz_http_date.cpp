// Fuzz target: the dates of Last-Modified (and the other date headers). Any
// text gives -1 or a time that reads back from its own text, and leaves the
// locale as it was; any time from 1970 to 9999 written in each of the three
// forms servers send reads back to the same second.

#include <clocale>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz-check.h"
#include "http.h"
#include "init.h"

FUZZ_FRAGMENTS("Sun, ", "Monday, ", "Tue ", "06 ", "Nov ", "1994 ", "08:49:37", " GMT", "+0000", "-0100",
               "06-Nov-94 ", "Nov  6 ", "-", ":", " ", "31", "Feb", "2038", "9999", "23:59:60", "99:99:99", "UTC",
               "\t", "0", "1970")

namespace {

std::string formatted(time_t t, const char *format)
{
  struct tm tm;
  check(gmtime_r(&t, &tm) != nullptr);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  check(n > 0);
  return std::string(buf, n);
}

} // namespace

FUZZ_QUIET_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(std::strlen(text.c_str()));
  std::string locale_before = std::setlocale(LC_TIME, nullptr);
  time_t r = http_atotm(text.c_str());
  check(locale_before == std::setlocale(LC_TIME, nullptr));
  // Whatever was read, even a year before 1970, is the time it writes back as.
  struct tm tm;
  if (r != -1 && gmtime_r(&r, &tm) && tm.tm_year >= 0 - 1900 && tm.tm_year <= 9999 - 1900)
    check(http_atotm(formatted(r, "%a, %d %b %Y %H:%M:%S GMT").c_str()) == r);

  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i)
    bits = bits << 8 | data[i];
  const time_t last_second_of_9999 = 253402300799;
  time_t t = static_cast<time_t>(bits % (last_second_of_9999 + 1));
  check(http_atotm(formatted(t, "%a, %d %b %Y %H:%M:%S GMT").c_str()) == t); // RFC 1123
  check(http_atotm(formatted(t, "%a %b %e %H:%M:%S %Y").c_str()) == t);      // asctime
  check(http_atotm(formatted(t, "%a, %d-%b-%Y %H:%M:%S GMT").c_str()) == t);
  // Two-digit years name 1969 to 2068.
  if (t < 3124137600) // 2069-01-01
    check(http_atotm(formatted(t, "%A, %d-%b-%y %H:%M:%S GMT").c_str()) == t); // RFC 850
  return 0;
}
