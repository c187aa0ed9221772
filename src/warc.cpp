// The WARC writer: archive files and their rotation, record framing, one
// gzip member per record, digests, temporary files for record blocks, and
// the metadata records written at the end of the run.

#include "warc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/rand.h>
#include <sched.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base32.h"
#include "build_info.h"
#include "exits.h"
#include "host.h"
#include "init.h"
#include "log.h"
#include "sha1.h"
#include "tmpdir.h"
#include "utils.h"
#include "warc-gzip.h"
#include "warc-private.h"

std::string warc_current_filename;
bool warc_write_ok;

namespace {

// The WARC 1.0 standard, as published by the IIPC.
const char *const WARC_CONFORMS_TO = "https://iipc.github.io/warc-specifications/specifications/warc-format/warc-1.0/";
const char *const WARC_REVISIT_PROFILE = "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest";
// The authority of the metadata record URIs: a reserved name, so that it
// never points at somebody's host.
const char *const WARC_METADATA_AUTHORITY = "kivo.invalid";
const std::size_t BLOCK_READ_SIZE = 1 << 20;
const off_t PARALLEL_DIGEST_MIN = 1 << 20;

bool started;                    // warc_init ran with warcfile set
warc_output warc_current_file;   // fd -1 when none is open
int warc_current_file_number;
std::string warc_current_warcinfo_uuid_str;
bool writing_meta_file;          // the -meta file keeps every metadata record
file_ptr warc_manifest_fp;
file_ptr warc_log_fp;
std::unique_ptr<compress_pool> pool;

// The record being written: where it starts, and its gzip member.
wgint warc_current_record_offset;
std::unique_ptr<gzip_member> warc_current_gzfile;

std::vector<char> &block_buffer()
{
  static std::vector<char> buf(BLOCK_READ_SIZE);
  return buf;
}

wgint block_size(FILE *body)
{
  if (std::fflush(body) != 0)
    return -1;
  struct stat st;
  if (fstat(fileno(body), &st) != 0)
    return -1;
  return st.st_size;
}

void close_archive_file()
{
  if (warc_current_file.fd < 0)
    return;
  if (!warc_output_flush(&warc_current_file) || close(warc_current_file.fd) != 0)
    warc_write_ok = false;
  warc_current_file = warc_output();
}

// Record framing. The header lines of a record are gathered first and go
// out with the start of its block.

std::string record_header;

bool warc_write_buffer(const void *data, std::size_t len)
{
  if (!warc_write_ok)
    return false;
  bool ok = warc_current_gzfile ? warc_current_gzfile->write(data, len)
                                : warc_output_write(&warc_current_file, data, len);
  if (!ok)
    warc_write_ok = false;
  return ok;
}

bool warc_write_string(const std::string &s) { return warc_write_buffer(s.data(), s.size()); }

bool warc_start_new_file(bool meta);

// expected is the size of the record to come, for choosing how to
// compress it.
bool warc_write_start_record(wgint expected)
{
  record_header.clear();
  if (!warc_write_ok)
    return false;
  // A record never straddles two files; the -meta file takes every
  // metadata record however large it grows.
  if (opt.warcmaxsize > 0 && !writing_meta_file && warc_current_file.pos >= opt.warcmaxsize &&
      !warc_start_new_file(false))
    return false;
  warc_current_record_offset = warc_current_file.pos;
  if (opt.warccompression) {
    warc_current_gzfile = std::make_unique<gzip_member>(&warc_current_file, pool.get(), expected);
    if (!warc_current_gzfile->ok()) {
      logputs(LOG_UNLESS_QUIET, _("Error opening GZIP stream to WARC file.\n"));
      warc_current_gzfile.reset();
      warc_write_ok = false;
      return false;
    }
  }
  record_header = "WARC/1.0\r\n";
  return true;
}

void warc_write_header(const char *name, const char *value)
{
  if (!value)
    return;
  record_header += name;
  record_header += ": ";
  record_header += value;
  record_header += "\r\n";
}

void warc_write_ip_header(const ip_address *ip)
{
  if (ip)
    warc_write_header("WARC-IP-Address", print_address(ip));
}

// The header text of a record up to its block, for sizing it.
wgint expected_record_size(FILE *body) { return block_size(body) + 1024; }

// Digests. For a large record compressed in pieces they are taken on
// other threads while the block is compressed: the header then goes out as
// a stored deflate block holding placeholders of the digests' length, which
// are overwritten in place once the digests are known.

const char PLACEHOLDER_DIGEST[] = "sha1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
static_assert(sizeof PLACEHOLDER_DIGEST == WARC_DIGEST_STRING_SIZE);
// A stored block holds at most this much.
const std::size_t STORED_BLOCK_MAX = 65535;

struct block_digests {
  bool have = false;
  char block[WARC_DIGEST_STRING_SIZE];
  char payload[WARC_DIGEST_STRING_SIZE];
  unsigned char payload_raw[WARC_SHA1_SIZE];
  // Taken in the background:
  bool deferred = false;
  std::thread worker;
  bool worker_ok = false;
  unsigned char block_raw[WARC_SHA1_SIZE];
  std::size_t block_pos = std::string::npos;   // of the value in record_header
  std::size_t payload_pos = std::string::npos;

  ~block_digests()
  {
    if (worker.joinable())
      worker.join();
  }
};

void fill_digest_strings(block_digests *d, const unsigned char *block)
{
  warc_base32_sha1_digest(block, d->block, sizeof d->block);
  warc_base32_sha1_digest(d->payload_raw, d->payload, sizeof d->payload);
  d->have = true;
}

void compute_digests(block_digests *d, FILE *body, wgint payload_offset, bool chunked)
{
  if (!opt.warcdigests)
    return;
  unsigned char block[WARC_SHA1_SIZE];
  if (std::fflush(body) != 0 ||
      !warc_sha1_stream_with_payload(fileno(body), payload_offset, chunked, block, d->payload_raw))
    return;
  fill_digest_strings(d, block);
}

// Called right after warc_write_start_record: in the background when the
// record is compressed in pieces, else at once.
void start_digests(block_digests *d, FILE *body, wgint payload_offset, bool chunked)
{
  if (!opt.warcdigests)
    return;
  if (!(warc_current_gzfile && warc_current_gzfile->parallel()) || std::fflush(body) != 0) {
    compute_digests(d, body, payload_offset, chunked);
    return;
  }
  d->deferred = true;
  d->have = true;
  std::memcpy(d->block, PLACEHOLDER_DIGEST, sizeof PLACEHOLDER_DIGEST);
  std::memcpy(d->payload, PLACEHOLDER_DIGEST, sizeof PLACEHOLDER_DIGEST);
  int fd = fileno(body);
  d->worker = std::thread([d, fd, payload_offset, chunked] {
    d->worker_ok = warc_sha1_stream_with_payload(fd, payload_offset, chunked, d->block_raw, d->payload_raw);
  });
}

// Waits for background digests; false when they could not be taken.
bool finish_digests(block_digests *d)
{
  if (!d->deferred || !d->worker.joinable())
    return true;
  d->worker.join();
  if (!d->worker_ok)
    return false;
  fill_digest_strings(d, d->block_raw);
  return true;
}

void warc_write_digest_headers(block_digests *d, wgint payload_offset)
{
  if (!d->have)
    return;
  d->block_pos = record_header.size() + std::strlen("WARC-Block-Digest: ");
  warc_write_header("WARC-Block-Digest", d->block);
  if (payload_offset >= 0) {
    d->payload_pos = record_header.size() + std::strlen("WARC-Payload-Digest: ");
    warc_write_header("WARC-Payload-Digest", d->payload);
  }
}

void put_digests_into(block_digests *d, std::string *header)
{
  const std::size_t len = WARC_DIGEST_STRING_SIZE - 1;
  if (d->block_pos != std::string::npos)
    header->replace(d->block_pos, len, d->block, len);
  if (d->payload_pos != std::string::npos)
    header->replace(d->payload_pos, len, d->payload, len);
}

// The header gathered so far, Content-Length, and the block. d (may be
// null) holds the digests, perhaps still being taken.
bool warc_write_block_from_file(FILE *body, block_digests *d)
{
  wgint size = block_size(body);
  if (size < 0) {
    warc_write_ok = false;
    return false;
  }
  record_header += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  bool patch_later = d && d->deferred && record_header.size() <= STORED_BLOCK_MAX && warc_write_ok;
  if (patch_later) {
    if (!warc_current_gzfile->write_stored_prefix(record_header.data(), record_header.size()))
      warc_write_ok = false;
  } else {
    if (d && !finish_digests(d))
      warc_write_ok = false;
    if (d)
      put_digests_into(d, &record_header);
    warc_write_string(record_header);
  }
  std::vector<char> &buf = block_buffer();
  int fd = fileno(body);
  for (wgint off = 0; off < size && warc_write_ok;) {
    double t0 = now_seconds();
    ssize_t n = pread(fd, buf.data(), std::min<wgint>(static_cast<wgint>(buf.size()), size - off), off);
    warc_stages.copy += now_seconds() - t0;
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      warc_write_ok = false;
      break;
    }
    warc_write_buffer(buf.data(), static_cast<std::size_t>(n));
    off += n;
  }
  if (patch_later) {
    if (!finish_digests(d))
      warc_write_ok = false;
    put_digests_into(d, &record_header);
    if (warc_write_ok && !warc_current_gzfile->patch_prefix(record_header.data(), record_header.size()))
      warc_write_ok = false;
  }
  return warc_write_ok;
}

bool warc_write_end_record()
{
  warc_write_buffer("\r\n\r\n", 4);
  if (warc_current_gzfile) {
    if (warc_write_ok && !warc_current_gzfile->finish())
      warc_write_ok = false;
    warc_current_gzfile.reset();
  }
  return warc_write_ok;
}

// Whether a response head announces chunked transfer coding as its last
// coding, so that its body as recorded carries the chunk framing.
bool head_chunked_p(const char *head, std::size_t len)
{
  std::string text(head, len);
  std::size_t pos = 0;
  bool chunked = false;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    ++pos;
    static const char NAME[] = "transfer-encoding:";
    if (text.size() - pos < sizeof NAME - 1 || strncasecmp(text.c_str() + pos, NAME, sizeof NAME - 1) != 0)
      continue;
    std::size_t end = text.find('\n', pos);
    std::string value = text.substr(pos + sizeof NAME - 1, end == std::string::npos ? std::string::npos
                                                                                   : end - pos - (sizeof NAME - 1));
    while (!value.empty() && std::strchr(" \t\r", value.back()))
      value.pop_back();
    std::size_t comma = value.rfind(',');
    std::string last = value.substr(comma == std::string::npos ? 0 : comma + 1);
    std::size_t b = last.find_first_not_of(" \t");
    chunked = b != std::string::npos && strcasecmp(last.c_str() + b, "chunked") == 0;
  }
  return chunked;
}

bool read_head(FILE *body, wgint payload_offset, std::string *head)
{
  if (payload_offset <= 0)
    return true;
  head->resize(static_cast<std::size_t>(payload_offset));
  ssize_t n = pread(fileno(body), head->data(), head->size(), 0);
  return n == static_cast<ssize_t>(head->size());
}

// Record ids and times.

std::string fresh_uuid()
{
  char buf[WARC_UUID_SIZE];
  warc_uuid_str(buf, sizeof buf);
  return buf;
}

// The archive file's name without its directories.
const char *base_name(const std::string &name)
{
  std::size_t slash = name.rfind('/');
  return name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

bool write_line(FILE *fp, const std::string &line)
{
  std::string text = line + "\r\n";
  return std::fwrite(text.data(), 1, text.size(), fp) == text.size();
}

bool warc_write_warcinfo_record(const std::string &filename)
{
  warc_current_warcinfo_uuid_str = fresh_uuid();
  char timestamp[WARC_TIMESTAMP_SIZE];
  warc_timestamp(timestamp, sizeof timestamp);

  file_ptr block(warc_tempfile());
  if (!block)
    return false;
  bool ok = write_line(block.get(), std::string("software: Kivo/") + KIVO_VERSION + " (" + KIVO_OS + ")") &&
            write_line(block.get(), "format: WARC File Format 1.0") &&
            write_line(block.get(), std::string("conformsTo: ") + WARC_CONFORMS_TO) &&
            write_line(block.get(), std::string("robots: ") + (opt.robots ? "classic" : "off")) &&
            write_line(block.get(), "kivo-arguments: " + warc_recorded_arguments(program_argstring));
  for (char **h = opt.warcheader; ok && h && *h; ++h)
    ok = write_line(block.get(), *h);
  ok = ok && write_line(block.get(), "");
  if (!ok) {
    warc_write_ok = false;
  } else {
    block_digests d;
    compute_digests(&d, block.get(), -1, false);
    warc_write_start_record(expected_record_size(block.get()));
    warc_write_header("WARC-Type", "warcinfo");
    warc_write_header("Content-Type", "application/warc-fields");
    warc_write_header("WARC-Date", timestamp);
    warc_write_header("WARC-Record-ID", warc_current_warcinfo_uuid_str.c_str());
    warc_write_header("WARC-Filename", base_name(filename));
    warc_write_digest_headers(&d, -1);
    warc_write_block_from_file(block.get(), &d);
    warc_write_end_record();
  }
  if (!warc_write_ok)
    logputs(LOG_UNLESS_QUIET, _("Error writing warcinfo record to WARC file.\n"));
  return warc_write_ok;
}

std::string archive_name(bool meta, int number)
{
  const char *ext = opt.warccompression ? "warc.gz" : "warc";
  char *name;
  if (meta)
    name = aprintf("%s-meta.%s", opt.warcfile, ext);
  else if (opt.warcmaxsize <= 0)
    name = aprintf("%s.%s", opt.warcfile, ext);
  else
    name = aprintf("%s-%05d.%s", opt.warcfile, number, ext);
  std::string s = name;
  xfree(name);
  return s;
}

bool warc_start_new_file(bool meta)
{
  if (!opt.warcfile)
    return false;
  close_archive_file();
  warc_current_warcinfo_uuid_str.clear();
  ++warc_current_file_number;
  warc_current_filename = archive_name(meta, warc_current_file_number);
  writing_meta_file = meta;

  logprintf(LOG_IF_VERBOSE, _("Opening WARC file %s.\n\n"), quote(warc_current_filename.c_str()));
  // An archive is never written over, nor through a link left in its
  // place: records already kept elsewhere would be lost.
  int fd = open(warc_current_filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int saved_errno = errno;
    logprintf(LOG_UNLESS_QUIET, _("Error opening WARC file %s.\n"), quote(warc_current_filename.c_str()));
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(warc_current_filename.c_str()), std::strerror(saved_errno));
    warc_write_ok = false;
    return false;
  }
  warc_current_file.fd = fd;
  warc_current_file.pos = 0;
  warc_current_file.ok = true;
  if (!warc_write_warcinfo_record(warc_current_filename))
    return false;
  if (warc_manifest_fp) {
    std::string line = warc_current_warcinfo_uuid_str + "\n";
    std::fwrite(line.data(), 1, line.size(), warc_manifest_fp.get());
  }
  return true;
}

// A resource record: the metadata records and the FTP files.
bool write_resource(const char *record_id, const char *url, const char *timestamp, const char *concurrent_to,
                    const ip_address *ip, const char *content_type, FILE *body, wgint payload_offset)
{
  std::string id = record_id ? record_id : fresh_uuid();
  char now[WARC_TIMESTAMP_SIZE];
  if (!timestamp) {
    warc_timestamp(now, sizeof now);
    timestamp = now;
  }
  warc_write_start_record(expected_record_size(body));
  block_digests d;
  start_digests(&d, body, payload_offset, false);
  warc_write_header("WARC-Type", "resource");
  warc_write_header("WARC-Record-ID", id.c_str());
  warc_write_header("WARC-Warcinfo-ID", warc_current_warcinfo_uuid_str.c_str());
  warc_write_header("WARC-Concurrent-To", concurrent_to);
  warc_write_header("WARC-Target-URI", url);
  warc_write_header("WARC-Date", timestamp);
  warc_write_ip_header(ip);
  warc_write_digest_headers(&d, payload_offset);
  warc_write_header("Content-Type", content_type ? content_type : "application/octet-stream");
  warc_write_block_from_file(body, &d);
  warc_write_end_record();
  return warc_write_ok;
}

std::string metadata_uri(const char *name)
{
  return std::string("metadata://") + WARC_METADATA_AUTHORITY + "/software/kivo/warc/" + name;
}

void warc_write_metadata()
{
  if (opt.warcmaxsize > 0)
    warc_start_new_file(true);
  std::string manifest_id = fresh_uuid();
  if (warc_manifest_fp && warc_write_ok) {
    std::fflush(warc_manifest_fp.get());
    write_resource(manifest_id.c_str(), metadata_uri("MANIFEST.txt").c_str(), nullptr, nullptr, nullptr,
                   "text/plain", warc_manifest_fp.get(), -1);
  }
  warc_manifest_fp.reset();

  file_ptr args(warc_tempfile());
  if (!args) {
    logputs(LOG_UNLESS_QUIET, _("Could not open temporary WARC file.\n"));
    std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
  std::string text = warc_recorded_arguments(program_argstring) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), args.get()) != text.size())
    warc_write_ok = false;
  if (warc_write_ok)
    write_resource(nullptr, metadata_uri("kivo_arguments.txt").c_str(), nullptr, manifest_id.c_str(), nullptr,
                   "text/plain", args.get(), -1);

  if (warc_log_fp) {
    // Detached first, so that archiving the log is not logged into it.
    log_set_warc_log_fp(nullptr);
    if (warc_write_ok)
      write_resource(nullptr, metadata_uri("kivo.log").c_str(), nullptr, manifest_id.c_str(), nullptr,
                     "text/plain", warc_log_fp.get(), -1);
    warc_log_fp.reset();
  }
}

// The processors this process may run on: a run confined to a few (by
// taskset or a container) gains nothing from more compressing threads.
unsigned usable_cpus()
{
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

void mask_url_passwords(std::string *s)
{
  std::size_t pos = 0;
  while ((pos = s->find("://", pos)) != std::string::npos) {
    std::size_t auth = pos + 3;
    std::size_t end = s->find_first_of("/?#\" \t", auth);
    if (end == std::string::npos)
      end = s->size();
    std::size_t at = s->rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= auth && at < end) {
      std::size_t colon = s->find(':', auth);
      if (colon != std::string::npos && colon < at)
        s->replace(colon + 1, at - colon - 1, "*password*");
    }
    pos = auth;
  }
}

} // namespace

// Interfaces.

bool warc_active_p() { return started && warc_current_file.fd >= 0; }

std::string warc_recorded_arguments(const char *argstring)
{
  std::string s = argstring ? argstring : "";
  mask_url_passwords(&s);
  // One argument must not make lines of its own in the warcinfo fields.
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

void warc_base32_sha1_digest(const unsigned char digest[WARC_SHA1_SIZE], char *out, std::size_t size)
{
  char b32[33];
  base32_encode(reinterpret_cast<const char *>(digest), WARC_SHA1_SIZE, b32, sizeof b32);
  std::snprintf(out, size, "sha1:%s", b32);
}

namespace {

// Follows the chunk framing of a message body as it streams past, handing
// the chunk data to the payload digest.
struct dechunker {
  enum { SIZE, EXT, SIZE_LF, DATA, DATA_CR, DATA_LF, TRAILER, TRAILER_LINE, DONE, RAW } state = SIZE;
  wgint remaining = 0;
  bool digits = false;
  bool line_empty = true;

  void feed(const unsigned char *p, std::size_t n, sha1_ctx *ctx)
  {
    std::size_t i = 0;
    while (i < n) {
      unsigned char c = p[i];
      switch (state) {
      case SIZE:
        if (hex_value(static_cast<char>(c)) >= 0 && remaining < (wgint(1) << 58)) {
          remaining = remaining * 16 + hex_value(static_cast<char>(c));
          digits = true;
        } else if (c == ';' || c == ' ' || c == '\t')
          state = EXT;
        else if (c == '\r')
          state = SIZE_LF;
        else if (c == '\n')
          end_size_line();
        else
          state = RAW;
        ++i;
        break;
      case EXT:
        if (c == '\n')
          end_size_line();
        ++i;
        break;
      case SIZE_LF:
        if (c == '\n')
          end_size_line();
        else
          state = RAW;
        ++i;
        break;
      case DATA: {
        std::size_t take = static_cast<std::size_t>(std::min<wgint>(remaining, static_cast<wgint>(n - i)));
        sha1_process_bytes(p + i, take, ctx);
        i += take;
        remaining -= static_cast<wgint>(take);
        if (remaining == 0)
          state = DATA_CR;
        break;
      }
      case DATA_CR:
        state = c == '\r' ? DATA_LF : c == '\n' ? SIZE : RAW;
        ++i;
        break;
      case DATA_LF:
        state = c == '\n' ? SIZE : RAW;
        ++i;
        break;
      case TRAILER:
      case TRAILER_LINE:
        if (c == '\n') {
          if (line_empty)
            state = DONE;
          line_empty = true;
        } else if (c != '\r')
          line_empty = false;
        ++i;
        break;
      case DONE:
      case RAW:
        return;
      }
    }
  }

  void end_size_line()
  {
    if (!digits)
      state = RAW;
    else if (remaining == 0) {
      state = TRAILER;
      line_empty = true;
    } else
      state = DATA;
    digits = false;
  }
};

} // namespace

namespace {

// SHA-1 of the bytes of fd from `from` on; with chunked, of the chunk data
// of the body found there.
bool sha1_of_range(int fd, wgint from, bool chunked, std::vector<char> &buf, unsigned char *digest)
{
  sha1_ctx ctx;
  sha1_init_ctx(&ctx);
  dechunker framing;
  bool ok = true;
  for (wgint pos = from;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    const unsigned char *data = reinterpret_cast<const unsigned char *>(buf.data());
    if (chunked)
      framing.feed(data, static_cast<std::size_t>(n), &ctx);
    else
      sha1_process_bytes(data, static_cast<std::size_t>(n), &ctx);
    pos += n;
  }
  sha1_finish_ctx(&ctx, digest);
  return ok;
}

} // namespace

bool warc_sha1_stream_with_payload(int fd, wgint payload_offset, bool chunked, unsigned char *block_digest,
                                   unsigned char *payload_digest)
{
  double t0 = now_seconds();
  bool payload_ok = true;
  if (payload_offset < 0)
    sha1_buffer("", 0, payload_digest);
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  // Buffers of their own: the digests may be taken while the block is
  // being copied.
  std::vector<char> buf(static_cast<std::size_t>(std::clamp<off_t>(st.st_size, 1, BLOCK_READ_SIZE)));
  bool ok;
  if (payload_offset >= 0 && st.st_size >= PARALLEL_DIGEST_MIN) {
    // The two digests cover nearly the same bytes; on two cores they take
    // the time of one.
    std::thread payload([&] {
      std::vector<char> pbuf(BLOCK_READ_SIZE);
      payload_ok = sha1_of_range(fd, payload_offset, chunked, pbuf, payload_digest);
    });
    ok = sha1_of_range(fd, 0, false, buf, block_digest);
    payload.join();
  } else {
    ok = sha1_of_range(fd, 0, false, buf, block_digest);
    if (payload_offset >= 0)
      payload_ok = sha1_of_range(fd, payload_offset, chunked, buf, payload_digest);
  }
  warc_stages.digest += now_seconds() - t0;
  return ok && payload_ok;
}

void warc_timestamp(char *timestamp, std::size_t size)
{
  time_t t = time(nullptr);
  tm gmt;
  gmtime_r(&t, &gmt);
  std::strftime(timestamp, size, "%Y-%m-%dT%H:%M:%SZ", &gmt);
}

void warc_uuid_str(char *urn, std::size_t size)
{
  unsigned char b[16];
  // Ids must not be guessable or repeat across runs and machines.
  if (RAND_bytes(b, sizeof b) != 1 && getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    logputs(LOG_UNLESS_QUIET, _("No random source for WARC record ids.\n"));
    std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::snprintf(urn, size,
                "<urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x>", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

FILE *warc_tempfile()
{
  char tmpl[100];
  if (path_search(tmpl, sizeof tmpl, opt.warctempdir, "kivo", true) != 0)
    return nullptr;
  // Created without a name where the system allows it, otherwise named
  // for an instant: either way nobody else can open a block, and it is
  // gone when closed.
  std::string dir(tmpl, std::strrchr(tmpl, '/') - tmpl);
  int fd = open(dir.empty() ? "/" : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    fd = mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0)
      return nullptr;
    unlink(tmpl);
  }
  FILE *fp = fdopen(fd, "wb+");
  if (!fp)
    close(fd);
  return fp;
}

void warc_init()
{
  if (!opt.warcfile)
    return;
  if (opt.warccdxdedup && !warc_load_cdx_dedup_file()) {
    logprintf(LOG_UNLESS_QUIET, _("Could not read CDX file %s for deduplication.\n"), quote(opt.warccdxdedup));
    std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
  warc_manifest_fp.reset(warc_tempfile());
  if (!warc_manifest_fp) {
    logputs(LOG_UNLESS_QUIET, _("Could not open temporary WARC manifest file.\n"));
    std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
  if (opt.warckeeplog) {
    warc_log_fp.reset(warc_tempfile());
    if (!warc_log_fp) {
      logputs(LOG_UNLESS_QUIET, _("Could not open temporary WARC log file.\n"));
      std::exit(KIVO_EXIT_GENERIC_ERROR);
    }
    log_set_warc_log_fp(warc_log_fp.get());
  }
  unsigned threads = usable_cpus();
  if (opt.warccompression && threads > 1)
    pool = std::make_unique<compress_pool>(threads);
  warc_write_ok = true;
  started = true;
  warc_current_file_number = -1;
  // The metadata of the run goes to the -meta file at the end; finding it
  // taken then would lose it, so it is checked now.
  if (opt.warcmaxsize > 0) {
    std::string meta = archive_name(true, 0);
    struct stat st;
    if (lstat(meta.c_str(), &st) == 0) {
      logprintf(LOG_UNLESS_QUIET, _("Error opening WARC file %s.\n"), quote(meta.c_str()));
      logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(meta.c_str()), std::strerror(EEXIST));
      logputs(LOG_UNLESS_QUIET, _("Could not open WARC file.\n"));
      std::exit(KIVO_EXIT_GENERIC_ERROR);
    }
  }
  if (!warc_start_new_file(false)) {
    logputs(LOG_UNLESS_QUIET, _("Could not open WARC file.\n"));
    std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
  if (opt.warccdx && !warc_start_cdx_file()) {
    // The archive made a moment ago holds nothing of the run yet: left
    // behind, it would only stop the next run.
    close_archive_file();
    unlink(warc_current_filename.c_str());
    logputs(LOG_UNLESS_QUIET, _("Could not open CDX file for output.\n"));
    std::exit(KIVO_EXIT_GENERIC_ERROR);
  }
}

void warc_close()
{
  if (!started)
    return;
  bool was_ok = warc_write_ok;
  if (warc_current_file.fd >= 0) {
    if (warc_write_ok)
      warc_write_metadata();
    warc_current_warcinfo_uuid_str.clear();
    close_archive_file();
  }
  // Metadata records lost at the end (the -meta file cannot be created,
  // the disk is full) fail the run as any other record would.
  if (was_ok && !warc_write_ok) {
    logputs(LOG_UNLESS_QUIET, _("Cannot write to WARC file..\n"));
    inform_exit_status(WARC_WRITE_FAILED);
  }
  warc_cdx_close();
  if (warc_log_fp) {
    log_set_warc_log_fp(nullptr);
    warc_log_fp.reset();
  }
  warc_manifest_fp.reset();
  pool.reset();
  DEBUGP(("WARC stages: digest %.3f s, copy %.3f s, compress %.3f s.\n", warc_stages.digest, warc_stages.copy,
          warc_stages.compress));
  started = false;
}

bool warc_write_request_record(const char *url, const char *timestamp, const char *record_id,
                               const ip_address *ip, FILE *body, wgint payload_offset)
{
  file_ptr block(body);
  if (!warc_write_ok)
    return false;
  warc_write_start_record(expected_record_size(block.get()));
  block_digests d;
  start_digests(&d, block.get(), payload_offset, false);
  warc_write_header("WARC-Type", "request");
  warc_write_header("WARC-Target-URI", url);
  warc_write_header("Content-Type", "application/http;msgtype=request");
  warc_write_header("WARC-Date", timestamp);
  warc_write_header("WARC-Record-ID", record_id);
  warc_write_ip_header(ip);
  warc_write_header("WARC-Warcinfo-ID", warc_current_warcinfo_uuid_str.c_str());
  warc_write_digest_headers(&d, payload_offset);
  warc_write_block_from_file(block.get(), &d);
  warc_write_end_record();
  return warc_write_ok;
}

namespace {

bool write_revisit(const char *url, const char *timestamp, const char *concurrent_to, const ip_address *ip,
                   FILE *body, wgint payload_offset, const char *refers_to, const block_digests &full)
{
  logputs(LOG_IF_VERBOSE, _("Found exact match in CDX file. Saving revisit record to WARC.\n"));
  // Only the response head stays: the payload is the earlier record's.
  if (payload_offset > 0 && (std::fflush(body) != 0 || ftruncate(fileno(body), payload_offset) != 0))
    return false;
  std::string id = fresh_uuid();
  block_digests head;
  compute_digests(&head, body, -1, false);
  warc_write_start_record(expected_record_size(body));
  warc_write_header("WARC-Type", "revisit");
  warc_write_header("WARC-Record-ID", id.c_str());
  warc_write_header("WARC-Warcinfo-ID", warc_current_warcinfo_uuid_str.c_str());
  warc_write_header("WARC-Concurrent-To", concurrent_to);
  warc_write_header("WARC-Refers-To", refers_to);
  warc_write_header("WARC-Profile", WARC_REVISIT_PROFILE);
  warc_write_header("WARC-Truncated", "length");
  warc_write_header("WARC-Target-URI", url);
  warc_write_header("WARC-Date", timestamp);
  warc_write_ip_header(ip);
  warc_write_header("Content-Type", "application/http;msgtype=response");
  if (head.have)
    warc_write_header("WARC-Block-Digest", head.block);
  warc_write_header("WARC-Payload-Digest", full.payload);
  warc_write_block_from_file(body, nullptr);
  warc_write_end_record();
  return warc_write_ok;
}

} // namespace

bool warc_write_response_record(const char *url, const char *timestamp, const char *concurrent_to,
                                const ip_address *ip, FILE *body, wgint payload_offset, const char *mime_type,
                                int response_code, const char *redirect_location, bool truncated)
{
  file_ptr block(body);
  if (!warc_write_ok)
    return false;
  std::string head;
  bool chunked = false;
  if (std::fflush(block.get()) == 0 && read_head(block.get(), payload_offset, &head))
    chunked = head_chunked_p(head.data(), head.size());
  // Deduplication needs the payload digest before anything is written.
  block_digests d;
  bool digests_first = warc_dedup_active_p() && !truncated;
  if (digests_first)
    compute_digests(&d, block.get(), payload_offset, chunked);

  if (d.have && payload_offset >= 0 && digests_first) {
    const char *refers_to = warc_find_duplicate(d.payload_raw, url);
    if (refers_to)
      return write_revisit(url, timestamp, concurrent_to, ip, block.get(), payload_offset, refers_to, d);
  }

  std::string id = fresh_uuid();
  warc_write_start_record(expected_record_size(block.get()));
  // The index points at the record in the file that receives it, after
  // any rotation at its start.
  wgint offset = warc_current_record_offset;
  std::string filename = warc_current_filename;
  if (!digests_first)
    start_digests(&d, block.get(), payload_offset, chunked);
  warc_write_header("WARC-Type", "response");
  warc_write_header("WARC-Record-ID", id.c_str());
  warc_write_header("WARC-Warcinfo-ID", warc_current_warcinfo_uuid_str.c_str());
  warc_write_header("WARC-Concurrent-To", concurrent_to);
  warc_write_header("WARC-Target-URI", url);
  warc_write_header("WARC-Date", timestamp);
  warc_write_ip_header(ip);
  warc_write_digest_headers(&d, payload_offset);
  warc_write_header("Content-Type", "application/http;msgtype=response");
  warc_write_header("WARC-Truncated", truncated ? "disconnect" : nullptr);
  warc_write_block_from_file(block.get(), &d);
  warc_write_end_record();
  if (warc_write_ok && opt.warccdx && !truncated)
    warc_write_cdx_record(url, timestamp, mime_type, response_code, d.have ? d.payload + 5 : nullptr,
                          redirect_location, offset, filename.c_str(), id.c_str());
  return warc_write_ok;
}

bool warc_write_resource_record(const char *record_id, const char *url, const char *timestamp,
                                const char *concurrent_to, const ip_address *ip, const char *content_type,
                                FILE *body, wgint payload_offset)
{
  file_ptr block(body);
  if (!warc_write_ok)
    return false;
  return write_resource(record_id, url, timestamp, concurrent_to, ip, content_type, block.get(), payload_offset);
}
