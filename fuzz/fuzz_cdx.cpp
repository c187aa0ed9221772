// Fuzz target: the deduplication index of an earlier run (--warc-dedup).
// Any file loads. With the URL, checksum and record-id columns named in
// its header, every line that has them and a plain Base32 SHA-1 is found
// again under its own digest and URL, with the record id of the last such
// line, and under no other URL. Without the three columns nothing is
// deduplicated.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz-check.h"
#include "fuzz-scratch.h"
#include "init.h"
#include "warc-private.h"

FUZZ_FRAGMENTS(" CDX a b a m s k r M V g u\n", "CDX", " a", " k", " u", " b", "\n", "\r\n", " ", "\t", "-",
               "http://h/", "http://h/x", "20260101000000", "text/html", "200",
               "3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ", "LPJNUL3T6GKTRDFHCH6DHHZ5S4ZXYD6I", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
               "========", "sha1:", "<urn:uuid:1>", "<urn:uuid:2>", "0", "a.warc.gz")

namespace {

using digest = std::array<unsigned char, WARC_SHA1_SIZE>;

std::vector<std::string> fields_of(const std::string &line)
{
  std::vector<std::string> out;
  std::size_t p = 0;
  const char *blank = " \t\r\n";
  while ((p = line.find_first_not_of(blank, p)) != std::string::npos) {
    std::size_t e = line.find_first_of(blank, p);
    out.push_back(line.substr(p, e - p));
    p = e;
  }
  return out;
}

// Only the 32-character form of a 20-byte digest, which Kivo itself writes.
std::optional<digest> plain_base32(const std::string &text)
{
  if (text.size() != 32)
    return std::nullopt;
  digest d{};
  std::uint64_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0)
      return std::nullopt;
    acc = acc << 5 | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      d[n++] = static_cast<unsigned char>(acc >> bits);
    }
  }
  return d;
}

struct line_fields {
  std::string url, digest_text, uuid;
};

} // namespace

FUZZ_QUIET_INITIALIZE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  scratch_dir dir("cdx");
  std::string file = dir / "index.cdx";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(data), size);
  opt.warccdxdedup = file.data();
  check(warc_load_cdx_dedup_file());

  // The lines as the reader sees them: each ends at its first NUL.
  std::vector<std::vector<std::string>> lines;
  std::string text(reinterpret_cast<const char *>(data), size);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    lines.push_back(fields_of(line.c_str()));
    pos = end;
  }
  int col_url = -1, col_digest = -1, col_uuid = -1;
  if (!lines.empty() && !lines[0].empty() && lines[0][0] == "CDX")
    for (std::size_t i = 1; i < lines[0].size(); ++i) {
      char c = lines[0][i][0];
      int col = static_cast<int>(i - 1);
      col_url = c == 'a' ? col : col_url;
      col_digest = c == 'k' ? col : col_digest;
      col_uuid = c == 'u' ? col : col_uuid;
    }
  bool complete = col_url >= 0 && col_digest >= 0 && col_uuid >= 0;
  check(warc_dedup_active_p() == complete);

  if (complete) {
    std::vector<line_fields> rows;
    std::size_t need = static_cast<std::size_t>(std::max({col_url, col_digest, col_uuid}));
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (lines[i].size() > need)
        rows.push_back({lines[i][col_url], lines[i][col_digest], lines[i][col_uuid]});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::optional<digest> d = plain_base32(rows[i].digest_text);
      if (!d)
        continue;
      const char *found = warc_find_duplicate(d->data(), rows[i].url.c_str());
      check(found != nullptr);
      // The last line for this digest and URL names the record; a later
      // line in another spelling of a digest may be the same one.
      std::string last = rows[i].uuid;
      bool unsure = false;
      for (std::size_t j = i + 1; j < rows.size(); ++j) {
        if (rows[j].url != rows[i].url)
          continue;
        std::optional<digest> dj = plain_base32(rows[j].digest_text);
        if (dj == d)
          last = rows[j].uuid, unsure = false;
        else if (!dj)
          unsure = true;
      }
      check(unsure || last == found);
      // A URL the file never gave for this digest matches nothing.
      std::string other = rows[i].url + "\n";
      check(warc_find_duplicate(d->data(), other.c_str()) == nullptr);
    }
  }
  warc_cdx_close();
  opt.warccdxdedup = nullptr;
  return 0;
}
