// Fuzz target: the Content-Range value. Any text gives no range or three
// non-negative numbers that, written back in the canonical form, read the
// same; any range of sizes a file can have reads back exactly as written,
// with or without "bytes" and its colon.

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz-check.h"
#include "http.h"
#include "init.h"

FUZZ_FRAGMENTS("bytes", "bytes ", "Bytes:", "BYTES", " ", "\t", "-", "/", "*", "0", "1", "9", "100", "199",
               "1000", "9223372036854775807", "9223372036854775808", "4611686018427387904", "+", ",", "\r\n",
               "00000000000000000000000001")

namespace {

std::string canonical(wgint f, wgint l, wgint t)
{
  char buf[96];
  std::snprintf(buf, sizeof buf, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, static_cast<int64_t>(f),
                static_cast<int64_t>(l), static_cast<int64_t>(t));
  return buf;
}

std::uint64_t take(const std::uint8_t *&p, const std::uint8_t *end)
{
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = v << 8 | (p < end ? *p++ : 0);
  return v;
}

} // namespace

FUZZ_QUIET_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(std::strlen(text.c_str()));
  wgint f = -1, l = -1, t = -1;
  if (scan_content_range(text.c_str(), &f, &l, &t)) {
    check(f >= 0 && l >= 0 && t >= 0);
    wgint f2, l2, t2;
    check(scan_content_range(canonical(f, l, t).c_str(), &f2, &l2, &t2) && f2 == f && l2 == l && t2 == t);
  }

  // Sizes up to 2^62, far beyond any file, read back exactly.
  const std::uint8_t *p = data, *end = data + size;
  wgint first = take(p, end) >> 2, last = take(p, end) >> 2, total = take(p, end) >> 2;
  for (const char *prefix : {"bytes ", "bytes: ", "BYTES:", "", "bytes\t"}) {
    std::string s = canonical(first, last, total).substr(6);
    check(scan_content_range((prefix + s).c_str(), &f, &l, &t) && f == first && l == last && t == total);
  }
  // The form of a 416 answer names no range.
  check(!scan_content_range(("bytes */" + std::to_string(total)).c_str(), &f, &l, &t));
  return 0;
}
