// The CDX index of the response records written, and deduplication
// against the index of an earlier run.

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base32.h"
#include "exits.h"
#include "hash.h"
#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"
#include "warc-private.h"

namespace {

// One response of the earlier run.
struct warc_cdx_record {
  // Kept exactly as the index spells it and compared byte for byte, so a URL that differs only in
  // escaping or case is a different record.
  std::string url;
  std::string uuid;
};

// Every record with one payload digest: the same payload may have been
// archived under several URLs, and each of them must still match.
struct warc_cdx_entry {
  // Doubles as the table's key: the table is given a pointer to these bytes, so they must not
  // change or move while the entry is in it.
  unsigned char digest[WARC_SHA1_SIZE];
  std::vector<warc_cdx_record> records;
};

file_ptr warc_current_cdx_file;

struct table_deleter {
  void operator()(hash_table *ht) const { hash_table_destroy(ht); }
};
// Null means deduplication is off; warc_dedup_active_p and warc_find_duplicate both go by that.
std::unique_ptr<hash_table, table_deleter> warc_cdx_dedup_table;
// Held through pointers so that growth of the vector leaves each entry, and the key inside it, at
// the same address.
std::vector<std::unique_ptr<warc_cdx_entry>> dedup_entries; // owns what the table points at

// The leading bytes of a SHA-1 digest are already evenly spread, so they serve as the hash
// unchanged. memcpy is used because key need not be aligned for a 64-bit read.
std::uint64_t warc_hash_sha1_digest(const void *key)
{
  std::uint64_t v;
  std::memcpy(&v, key, sizeof v);
  return v;
}

// Gives nonzero for equal digests, the reverse of memcmp.
int warc_cmp_sha1_digest(const void *a, const void *b)
{
  return std::memcmp(a, b, WARC_SHA1_SIZE) == 0;
}

// Runs of blanks count as one separator and leading ones are dropped, so no field is ever empty
// and a blank line gives an empty vector. The loader relies on this when it reads the first
// character of a header field.
std::vector<std::string> split_fields(const char *line)
{
  std::vector<std::string> fields;
  const char *p = line;
  for (;;) {
    p += std::strspn(p, " \t\r\n");
    if (!*p)
      break;
    std::size_t n = std::strcspn(p, " \t\r\n");
    fields.emplace_back(p, n);
    p += n;
  }
  return fields;
}

// Writes out only on success, when the text is complete base32 for exactly WARC_SHA1_SIZE bytes.
bool decode_digest(const std::string &text, unsigned char out[WARC_SHA1_SIZE])
{
  base32_decode_context ctx;
  base32_decode_ctx_init(&ctx);
  char *decoded = nullptr;
  std::size_t len = 0;
  bool ok = base32_decode_alloc_ctx(&ctx, text.data(), text.size(), &decoded, &len);
  if (ok) {
    char *tail = nullptr;
    std::size_t tail_len = 0;
    // A zero-length call flushes the decoder: it fails when the text stopped in the middle of a
    // base32 group, which the first call alone does not report.
    ok = base32_decode_alloc_ctx(&ctx, "", 0, &tail, &tail_len) && tail_len == 0;
    std::free(tail);
  }
  ok = ok && len == WARC_SHA1_SIZE;
  if (ok)
    std::memcpy(out, decoded, WARC_SHA1_SIZE);
  std::free(decoded);
  return ok;
}

void add_dedup_record(const unsigned char digest[WARC_SHA1_SIZE], const std::string &url, const std::string &uuid)
{
  auto *entry = static_cast<warc_cdx_entry *>(hash_table_get(warc_cdx_dedup_table.get(), digest));
  if (!entry) {
    dedup_entries.push_back(std::make_unique<warc_cdx_entry>());
    entry = dedup_entries.back().get();
    std::memcpy(entry->digest, digest, WARC_SHA1_SIZE);
    // The key must be the entry's own copy, since the caller's digest is a local buffer reused for
    // the next line.
    hash_table_put(warc_cdx_dedup_table.get(), entry->digest, entry);
  }
  // A later line for the same URL replaces the earlier one.
  for (warc_cdx_record &r : entry->records)
    if (r.url == url) {
      r.uuid = uuid;
      return;
    }
  entry->records.push_back({url, uuid});
}

} // namespace

// False only when the file cannot be opened. A header lacking a needed column is reported but
// still gives true, with deduplication left off.
bool warc_load_cdx_dedup_file()
{
  file_ptr fp(std::fopen(opt.warccdxdedup, "r"));
  if (!fp)
    return false;
  malloc_text first(read_whole_line(fp.get()));
  std::vector<std::string> header = first ? split_fields(first.get()) : std::vector<std::string>();
  int col_url = -1, col_digest = -1, col_uuid = -1;
  if (!header.empty() && header[0] == "CDX") {
    for (std::size_t i = 1; i < header.size(); ++i) {
      // Data lines have no "CDX" word, so columns are one less than header positions. For "CDX a b
      // a m s k r M V g u" the last 'a' wins, giving url 2, digest 5 and uuid 10.
      int col = static_cast<int>(i - 1);
      switch (header[i][0]) {
      case 'a': col_url = col; break;
      case 'k': col_digest = col; break;
      case 'u': col_uuid = col; break;
      default: break;
      }
    }
  }
  if (col_url == -1)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list original urls. (Missing column 'a'.)\n"));
  if (col_digest == -1)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list checksums. (Missing column 'k'.)\n"));
  if (col_uuid == -1)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list record ids. (Missing column 'u'.)\n"));
  if (col_url == -1 || col_digest == -1 || col_uuid == -1)
    return true;

  warc_cdx_dedup_table.reset(hash_table_new(1000, warc_hash_sha1_digest, warc_cmp_sha1_digest));
  int pairs = 0;
  while (malloc_text line{read_whole_line(fp.get())}) {
    std::vector<std::string> fields = split_fields(line.get());
    std::size_t need = static_cast<std::size_t>(std::max({col_url, col_digest, col_uuid}));
    // need is an index, not a count: with a highest column of 10, a line must have at least 11
    // fields.
    if (fields.size() <= need)
      continue;
    unsigned char digest[WARC_SHA1_SIZE];
    // This also drops records whose digest is "-", and header lines repeated further down by later
    // runs appending to the index.
    if (!decode_digest(fields[col_digest], digest))
      continue;
    add_dedup_record(digest, fields[col_url], fields[col_uuid]);
  }
  for (const auto &e : dedup_entries)
    pairs += static_cast<int>(e->records.size());
  logprintf(LOG_IF_VERBOSE, ngettext("Loaded %d record from CDX.\n\n", "Loaded %d records from CDX.\n\n", pairs),
            pairs);
  return true;
}

bool warc_dedup_active_p() { return warc_cdx_dedup_table != nullptr; }

// Both digest and URL must match. The result points into the stored record and is valid only until
// warc_cdx_close.
const char *warc_find_duplicate(const unsigned char digest[WARC_SHA1_SIZE], const char *url)
{
  if (!warc_cdx_dedup_table)
    return nullptr;
  auto *entry = static_cast<const warc_cdx_entry *>(hash_table_get(warc_cdx_dedup_table.get(), digest));
  if (!entry)
    return nullptr;
  for (const warc_cdx_record &r : entry->records)
    if (r.url == url)
      return r.uuid.c_str();
  return nullptr;
}

bool warc_start_cdx_file()
{
  std::string name = std::string(opt.warcfile) + ".cdx";
  // An existing index grows; a link planted in its place is not followed.
  int fd = open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // fdopen takes over the descriptor only when it succeeds, hence the close by hand otherwise.
    warc_current_cdx_file.reset(fdopen(fd, "a+"));
    if (!warc_current_cdx_file)
      close(fd);
  }
  // An index that cannot take its header would lose every line after it.
  if (warc_current_cdx_file && std::fputs(" CDX a b a m s k r M V g u\n", warc_current_cdx_file.get()) >= 0 &&
      std::fflush(warc_current_cdx_file.get()) == 0)
    return true;
  logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(name.c_str()), std::strerror(errno));
  warc_current_cdx_file.reset();
  return false;
}

void warc_cdx_close()
{
  warc_current_cdx_file.reset();
  // The table goes before the entries because its keys and values point into them.
  warc_cdx_dedup_table.reset();
  dedup_entries.clear();
}

// Keeps a value to one blank-free column: "a b%" becomes "a%20b%25", and null or empty becomes
// "-". Bytes are read as unsigned so that those from 0x80 up pass through instead of comparing
// below the space.
std::string warc_cdx_column(const char *value)
{
  if (!value || !*value)
    return "-";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
    if (*p <= ' ' || *p == 0x7f || *p == '%') {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", *p);
      out += esc;
    } else
      out += static_cast<char>(*p);
  }
  return out;
}

void warc_write_cdx_record(const char *url, const char *timestamp, const char *mime_type, int response_code,
                           const char *payload_digest, const char *redirect_location, wgint offset,
                           const char *warc_filename, const char *record_id)
{
  if (!warc_current_cdx_file)
    return;
  // 2026-01-31T12:34:56Z gives 20260131123456.
  char stamp[15];
  // Skips the separators at 4, 7, 10, 13 and 16; the timestamp must therefore have at least 19
  // characters.
  const int picks[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int i = 0; i < 14; ++i)
    stamp[i] = timestamp[picks[i]];
  stamp[14] = '\0';
  std::string mime = warc_cdx_column(mime_type);
  // The user information of a location is not the index's business.
  malloc_text shown(redirect_location ? url_text_hide_password(redirect_location) : nullptr);
  std::string location = warc_cdx_column(shown.get());
  // The values follow the order of the header letters written by warc_start_cdx_file. Flushing
  // after each record makes a write error show up here, at the record it concerns.
  if (std::fprintf(warc_current_cdx_file.get(), "%s %s %s %s %d %s %s - %lld %s %s\n", url, stamp, url,
                   mime.c_str(), response_code, payload_digest ? payload_digest : "-", location.c_str(),
                   static_cast<long long>(offset), warc_filename, record_id) < 0 ||
      std::fflush(warc_current_cdx_file.get()) != 0) {
    // The record is archived; an index missing its line still fails the
    // run, since whoever relies on it would not find the record.
    std::string name = std::string(opt.warcfile) + ".cdx";
    logprintf(LOG_UNLESS_QUIET, _("Cannot write to CDX file %s: %s.\n"), quote(name.c_str()), std::strerror(errno));
    inform_exit_status(WARC_WRITE_FAILED);
  }
}
