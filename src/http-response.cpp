// What is done with the final reply of an HTTP transaction: the local name
// (Content-Disposition, the existing-file check, the time-stamp copy), the
// reply's fields, redirections, the document's kind and extension, ranges
// and complete files, and saving the body.

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "connect.h"
#include "http-private.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "retr-file.h"
#include "url.h"
#include "utils.h"
#include "warc.h"

namespace {

// Says whether the name changed.
bool ensure_extension(http_transfer *hs, const char *ext, int *dt)
{
  const char *last_dot = std::strrchr(hs->local_file.c_str(), '.');
  size_t len = std::strlen(ext);
  if (last_dot && (strcasecmp(last_dot, ext) == 0 || (len == 5 && strcasecmp(last_dot, ".htm") == 0)))
    return false;
  std::string base = hs->local_file;
  std::string name = base + ext;
  if (!clobbering_allowed()) {
    struct stat st;
    for (int n = 1; lstat(name.c_str(), &st) == 0 && n < 1000000; n++)
      name = base + "." + std::to_string(n) + ext;
  }
  hs->local_file = name;
  *dt |= DOC_EXTENSION_ADDED;
  return true;
}

// The complete length N of a "bytes */N" range, -1 for any other form.
wgint unsatisfied_range_total(const char *value)
{
  const char *p = value;
  if (strncasecmp(p, "bytes", 5) == 0)
    p += 5;
  while (*p == ' ' || *p == '\t')
    ++p;
  if (p[0] != '*' || p[1] != '/' || !(p[2] >= '0' && p[2] <= '9'))
    return -1;
  wgint total = 0;
  for (p += 2; *p >= '0' && *p <= '9'; ++p) {
    if (total > (INT64_MAX - 9) / 10)
      return -1;
    total = total * 10 + (*p - '0');
  }
  return *p ? -1 : total;
}

// What the request asked for: "bytes N-" when resuming, else the whole
// file (no Range header went out).
std::string asked_range(const http_transfer *hs)
{
  if (hs->restart_offset > 0)
    return std::string("bytes ") + number_to_static_string(hs->restart_offset) + "-";
  return _("the whole file");
}

// A reply whose range cannot be placed where the request asked: each try
// says which range was asked for and which came, so that the retries and
// the final failure are not a mystery. given is the Content-Range value as
// it came, null when there was none.
uerr_t range_mismatch(http_exchange &x, const char *given)
{
  http_transfer *hs = x.hs;
  malloc_text text(aprintf(_("The range given (%s) is not the range asked for (%s)"),
                           given ? escnonprint(given) : _("none"), asked_range(hs).c_str()));
  hs->failure = text.get();
  logprintf(LOG_IF_VERBOSE, "%s. ", hs->failure.c_str());
  x.conn.close();
  return RANGE_ERROR;
}

bool redirection_p(int statcode, bool have_location)
{
  return statcode == 301 || statcode == 302 || statcode == 303 || statcode == 307 || statcode == 308 ||
         (statcode == 300 && have_location);
}

const char *content_type_text(const http_exchange &x)
{
  return x.content_type ? x.content_type->c_str() : nullptr;
}

const char *location_text(const http_exchange &x)
{
  return x.hs->new_location ? x.hs->new_location->c_str() : nullptr;
}

// Leaves the connection ready for the next request when the rest of the
// body is short enough to read past, else closes it.
void skip_body_or_close(http_exchange &x)
{
  if (x.conn.keep_alive && (x.no_body || skip_short_body(x.conn.fd, x.contlen, x.chunked)))
    x.conn.finish();
  else
    x.conn.close();
}

// The name the document is saved under, and what is already there: -nc
// keeps an existing file, a numbered name avoids overwriting one, and -N
// needs the copy to compare with.
uerr_t settle_local_name(http_exchange &x)
{
  http_transfer *hs = x.hs;
  if (hs->local_file.empty()) {
    malloc_text cd_name;
    char hdrval[256];
    if (opt.contentdisposition &&
        resp_header_to_buffer(x.head.resp.get(), "Content-Disposition", hdrval, sizeof hdrval)) {
      cd_name.reset(scan_disposition_filename(hdrval));
      if (cd_name)
        DEBUGP(("Parsed filename from Content-Disposition: %s\n", escnonprint(cd_name.get())));
    }
    malloc_text name(url_file_name(opt.trustservernames ? x.u : x.original_url, cd_name.get()));
    hs->local_file = name.get();
  }
  if (!hs->name_checked) {
    if (check_existing_file(&hs->local_file, x.dt) == RETRIEVAL_UNNEEDED) {
      x.conn.close();
      return RETRIEVAL_UNNEEDED;
    }
    hs->name_checked = true;
  }
  local_stamp stamp;
  if (opt.timestamping && !hs->stamp_checked && find_local_stamp(hs->local_file.c_str(), &stamp)) {
    hs->compare_name = stamp.name;
    hs->compare_size = stamp.size;
    hs->compare_time = stamp.mtime;
  }
  return RETRIEVAL_OK;
}

// The media type without its parameters; a charset parameter becomes the
// document's encoding for link extraction.
std::optional<std::string> media_type(http_exchange &x)
{
  std::optional<std::string> type = resp_header_string(x.head.resp.get(), "Content-Type");
  if (!type)
    return type;
  size_t semi = type->find(';');
  if (semi == std::string::npos)
    return type;
  if (opt.iri && !opt.remoteencoding && x.iri) {
    malloc_text charset(parse_charset(type->c_str() + semi + 1));
    if (charset)
      set_content_encoding(x.iri, charset.get());
  }
  while (semi > 0 && ((*type)[semi - 1] == ' ' || (*type)[semi - 1] == '\t'))
    --semi;
  type->resize(semi);
  return type;
}

// With --compressed, a body that starts at the document's start is decoded
// from its coding: the one asked for, or one a server sends a resumed
// request all the same (the file holds decoded bytes by then, and the bytes
// it has are skipped in the decoded form). A range of an encoded form cannot
// be decoded from its middle: it is saved as it comes, as without
// --compressed; so is a coding the decoder does not know.
void read_content_coding(http_exchange &x, const http_response *resp)
{
  if (!opt.compressed || x.contrange != 0)
    return;
  std::optional<std::string> value = resp_header_string(resp, "Content-Encoding");
  x.coding = content_coding_from_header(value ? value->c_str() : nullptr);
  if (x.coding == CODING_UNSUPPORTED) {
    DEBUGP(("Content-Encoding %s cannot be decoded: the body is saved as it comes.\n", escnonprint(value->c_str())));
    x.coding = CODING_IDENTITY;
  }
}

// The fields of the reply the rest depends on. A Content-Range that cannot
// be placed in the file is RANGE_ERROR.
uerr_t read_reply_fields(http_exchange &x)
{
  http_transfer *hs = x.hs;
  const http_response *resp = x.head.resp.get();
  x.req.reset();
  hs->status_code = x.statcode;
  hs->error_text = !hs->reason.empty() ? hs->reason : _("(no description)");
  x.content_type = media_type(x);
  hs->new_location = resp_header_string(resp, "Location");
  hs->last_modified = resp_header_string(resp, "Last-Modified");
  if (x.statcode == 503 || x.statcode == 429)
    hs->retry_after = resp_header_string(resp, "Retry-After");

  char hdrval[256];
  wgint first, last, total;
  bool have_range = resp_header_to_buffer(resp, "Content-Range", hdrval, sizeof hdrval);
  if (have_range && x.statcode == 416)
    x.unsatisfied_total = unsatisfied_range_total(hdrval);
  if (have_range && scan_content_range(hdrval, &first, &last, &total)) {
    // A range that is not inside the file it describes cannot be placed.
    if (!(first <= last && last < total))
      return range_mismatch(x, hdrval);
    x.contrange = first;
    x.contlen = last - first + 1;
    x.range_total = total;
  } else if (x.statcode == 206)
    return range_mismatch(x, have_range ? hdrval : nullptr);
  if (have_range)
    x.range_text = hdrval;
  read_content_coding(x, resp);
  // The lines are done with; the head's text stays for --save-headers.
  x.head.resp.reset();
  if (x.statcode >= 200 && x.statcode < 300)
    *x.dt |= DOC_RETRIEVED;
  return RETRIEVAL_OK;
}

// A redirection ends the transaction with the code that tells the driver
// whether the method and body go along.
uerr_t check_redirection(http_exchange &x)
{
  http_transfer *hs = x.hs;
  if (!redirection_p(x.statcode, hs->new_location.has_value())) {
    if (x.statcode == 300)
      *x.dt |= DOC_RETRIEVED;
    return RETRIEVAL_OK;
  }
  malloc_text shown(hs->new_location ? url_text_hide_password(hs->new_location->c_str()) : nullptr);
  logprintf(LOG_IF_VERBOSE, _("Location: %s%s\n"), shown ? escnonprint_uri(shown.get()) : _("unspecified"),
            shown ? _(" [following]") : "");
  if (x.warc.on) {
    uerr_t result = read_warc_only_body(x, content_type_text(x), location_text(x));
    if (result != RETRIEVAL_OK)
      return result;
  } else
    skip_body_or_close(x);
  hs->local_length = 0;
  hs->read_result = BODY_READ_OK;
  hs->restart_offset = 0;
  return x.statcode == 307 || x.statcode == 308 ? REDIRECT_KEEP_POST : REDIRECT_NEW_LOCATION;
}

// HTML or CSS by the media type (no type at all counts as HTML), and the
// extension -E adds.
uerr_t classify_document(http_exchange &x)
{
  http_transfer *hs = x.hs;
  int *dt = x.dt;
  const char *type = x.content_type ? x.content_type->c_str() : nullptr;
  if (!type || strncasecmp(type, "text/html", 9) == 0 || strncasecmp(type, "application/xhtml+xml", 21) == 0)
    *dt |= DOC_HTML;
  else
    *dt &= ~DOC_HTML;
  if (type && strncasecmp(type, "text/css", 8) == 0)
    *dt |= DOC_CSS;
  else
    *dt &= ~DOC_CSS;

  if (!opt.adjustextension || opt.outputdocument)
    return RETRIEVAL_OK;
  bool renamed = false;
  if (*dt & DOC_HTML)
    renamed = ensure_extension(hs, ".html", dt);
  else if (*dt & DOC_CSS)
    renamed = ensure_extension(hs, ".css", dt);
  // The existing-file check saw the name without the extension; -nc must
  // keep a file the new name points at just the same.
  if (renamed && opt.noclobber && !x.head_only && (*dt & DOC_RETRIEVED) && file_exists_p(hs->local_file.c_str())) {
    get_file_flags(hs->local_file.c_str(), dt);
    x.conn.close();
    return RETRIEVAL_UNNEEDED;
  }
  return RETRIEVAL_OK;
}

// Two Last-Modified values that name different times (compared as text
// when either cannot be read).
bool other_time_p(const std::string &a, const std::string &b)
{
  time_t ta = http_atotm(a.c_str()), tb = http_atotm(b.c_str());
  return ta != -1 && tb != -1 ? ta != tb : a != b;
}

// Why a resumed reply belongs to another version of the document than the
// bytes already here (its total length or its Last-Modified differs from
// what the tries that brought them saw); empty when nothing says so.
std::string other_version(const http_exchange &x)
{
  const http_transfer *hs = x.hs;
  if (hs->restart_offset <= 0 || !((*x.dt & DOC_RETRIEVED) || x.statcode == 416))
    return "";
  wgint total = x.statcode == 416 ? x.unsatisfied_total : x.range_total != -1 ? x.range_total : x.contlen;
  // The lengths of an encoded form say nothing of the document's.
  if (x.coding != CODING_IDENTITY)
    total = -1;
  if (hs->partial_total != -1 && total != -1 && total != hs->partial_total) {
    std::string was = number_to_static_string(hs->partial_total);
    return malloc_text(aprintf(_("The total length changed from %s to %s bytes: the bytes already here belong to "
                                 "another version"),
                               was.c_str(), number_to_static_string(total)))
        .get();
  }
  if (hs->partial_modified && hs->last_modified && other_time_p(*hs->partial_modified, *hs->last_modified)) {
    std::string was = escnonprint(hs->partial_modified->c_str());
    return malloc_text(aprintf(_("Last-Modified changed from %s to %s: the bytes already here belong to another "
                                 "version"),
                               was.c_str(), escnonprint(hs->last_modified->c_str())))
        .get();
  }
  return "";
}

// A resumed reply of another version: the file is fetched from the start
// instead of being stitched together from two. A whole body (200) is
// written from the start at once; a range is no use, so the loop asks
// again for the whole file. Bytes already sent to a stream cannot be taken
// back: that try fails.
uerr_t start_over(http_exchange &x, const std::string &why)
{
  http_transfer *hs = x.hs;
  if (output_stream && !output_stream_regular) {
    hs->failure = why;
    logprintf(LOG_IF_VERBOSE, _("%s, and the output stream cannot take them back. "), why.c_str());
    x.conn.close();
    return RANGE_ERROR;
  }
  logprintf(LOG_IF_VERBOSE, _("%s; fetching the file from the start.\n"), why.c_str());
  hs->stale_bytes = hs->restart_offset;
  hs->restart_offset = 0;
  if (x.statcode == 200)
    return RETRIEVAL_OK;
  hs->ask_whole_file = true;
  x.conn.close();
  return RANGE_ERROR;
}

// Whether the reply fits the range asked for, and where the document will
// end.
uerr_t check_range(http_exchange &x)
{
  http_transfer *hs = x.hs;
  std::string why = other_version(x);
  if (!why.empty()) {
    uerr_t result = start_over(x, why);
    if (result != RETRIEVAL_OK)
      return result;
  }
  // A 416 that names a file longer than what is here contradicts the
  // request it answers: the local copy is not complete, whatever it says.
  if (x.statcode == 416 && x.unsatisfied_total > hs->restart_offset)
    return range_mismatch(x, x.range_text.c_str());
  if (x.statcode == 416 || (!opt.timestamping && x.statcode == 200 && hs->restart_offset > 0 && x.contlen != -1 &&
                            x.contrange == 0 && x.coding == CODING_IDENTITY && hs->restart_offset >= x.contlen)) {
    logputs(LOG_IF_VERBOSE, _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs->read_result = BODY_READ_OK;
    *x.dt |= DOC_RETRIEVED;
    hs->local_length = x.contlen;
    x.conn.close();
    return RETRIEVAL_UNNEEDED;
  }
  if ((x.contrange != 0 && x.contrange != hs->restart_offset) ||
      (x.statcode == 206 && x.contrange != hs->restart_offset))
    return range_mismatch(x, x.range_text.c_str());
  // A 204 answers a GET with an empty document: it is saved as an empty
  // file like any empty body, so that the "saved" line names a real file.
  if (x.statcode == 204 && !x.head_only) {
    x.no_body = false;
    x.contlen = 0;
    x.chunked = false;
  }
  hs->expected_length = x.contlen == -1 ? -1 : x.contrange + x.contlen;
  // A range that stops before the end of the file leaves the rest to fetch:
  // the file is complete only at its total, and the next try resumes there.
  if (x.range_total > hs->expected_length && hs->expected_length != -1)
    hs->expected_length = x.range_total;
  // The length counts encoded bytes; the decoded document's is known only
  // at its end, which the decoder checks.
  if (x.coding != CODING_IDENTITY)
    hs->expected_length = -1;
  return RETRIEVAL_OK;
}

void log_length(const http_exchange &x)
{
  if (!opt.verbose || !(*x.dt & DOC_RETRIEVED))
    return;
  logputs(LOG_IF_VERBOSE, _("Length: "));
  if (x.contlen != -1) {
    wgint total = x.contlen + x.contrange;
    logputs(LOG_IF_VERBOSE, number_to_static_string(total));
    if (total >= 1024)
      logprintf(LOG_IF_VERBOSE, " (%s)", human_readable(total));
    if (x.contrange) {
      if (x.contlen >= 1024)
        logprintf(LOG_IF_VERBOSE, _(", %s (%s) remaining"), number_to_static_string(x.contlen),
                  human_readable(x.contlen));
      else
        logprintf(LOG_IF_VERBOSE, _(", %s remaining"), number_to_static_string(x.contlen));
    }
  } else
    logputs(LOG_IF_VERBOSE, opt.ignorelength ? _("ignored") : _("unspecified"));
  if (x.content_type)
    logprintf(LOG_IF_VERBOSE, " [%s]\n", escnonprint(x.content_type->c_str()));
  else
    logputs(LOG_IF_VERBOSE, "\n");
}

// A reply whose body is not saved (none, a spider's check, an error page
// without --content-on-error) finishes here.
uerr_t skip_unsaved_body(http_exchange &x)
{
  http_transfer *hs = x.hs;
  // A spider that had to ask with GET (the server refused HEAD) only
  // checks that the document is there; it never saves it.
  bool spider_check = opt.spider && !opt.recursive;
  if (!x.no_body && !spider_check && ((*x.dt & DOC_RETRIEVED) || opt.contentonerror))
    return RETRIEVAL_OK;
  if (x.warc.on) {
    uerr_t result = read_warc_only_body(x, content_type_text(x), location_text(x));
    if (result != RETRIEVAL_OK)
      return result;
  }
  hs->local_length = 0;
  hs->read_result = BODY_READ_OK;
  hs->restart_offset = 0;
  // The WARC read above has finished the connection.
  if (!x.warc.on) {
    if (x.no_body)
      x.conn.finish();
    else
      skip_body_or_close(x);
  }
  return RETRIEVAL_FINISHED;
}

// Reads the body into fp (null: nowhere), the file continuing at the restart
// offset, and with warc on into a response record.
uerr_t read_response_body(http_transfer *hs, int fd, FILE *fp, wgint contlen, wgint contrange, bool chunked,
                          const warc_exchange *warc, content_coding coding = CODING_IDENTITY)
{
  // The WARC copy gets the head and then every byte of the body as it came.
  file_ptr warc_tmp;
  wgint payload_offset = 0;
  if (warc && warc->on) {
    warc_tmp.reset(warc_tempfile());
    if (!warc_tmp)
      return WARC_TEMP_OPEN_FAILED;
    std::size_t head_len = std::strlen(warc->head);
    if (std::fwrite(warc->head, 1, head_len, warc_tmp.get()) != head_len)
      return WARC_TEMP_WRITE_FAILED;
    payload_offset = static_cast<wgint>(head_len);
  }
  int flags = 0;
  if (contlen != -1)
    flags |= RB_READ_EXACTLY;
  if (fp && hs->restart_offset > 0 && contrange == 0)
    flags |= RB_SKIP_STARTPOS;
  if (chunked)
    flags |= RB_CHUNKED_TRANSFER_ENCODING;
  hs->local_length = hs->restart_offset;
  hs->body_bytes_read = 0;
  hs->body_complete = false;
  hs->body_attempted = true;
  std::unique_ptr<body_decoder> decoder;
  if (coding != CODING_IDENTITY && fp)
    decoder = std::make_unique<body_decoder>(coding);
  hs->read_result = fd_read_body(fd, fp, contlen != -1 ? contlen : 0, hs->restart_offset, &hs->body_bytes_read,
                                 &hs->local_length, &hs->download_seconds, flags, warc_tmp.get(), decoder.get());
  if (hs->read_result == BODY_WRITE_FAILED)
    return FILE_WRITE_FAILED;
  if (hs->read_result == BODY_COPY_WRITE_FAILED)
    return WARC_TEMP_WRITE_FAILED;
  bool truncated;
  if (hs->read_result != BODY_READ_OK) {
    hs->read_error_text = decoder && decoder->error_text() ? decoder->error_text() : fd_errstr(fd);
    hs->body_corrupt = decoder && decoder->corrupt_p();
    // What came before the error is archived, so that the request record
    // does not stand alone: marked as cut short unless every announced
    // byte came (a body that does not decode may still have come whole).
    truncated = chunked || contlen == -1 || hs->body_bytes_read != contlen;
  } else {
    // Only a body whose end the reply announced leaves the connection in
    // a known state; a body that ran to end of data has closed it.
    hs->body_complete = chunked || (contlen != -1 && hs->body_bytes_read == contlen);
    truncated = !hs->body_complete && contlen != -1 && !chunked;
  }
  // The second of the two places the archive hears of an exchange: the
  // response, once its body is read (the first is send_request in http.cpp).
  if (warc_tmp && !warc_write_response_record(warc->url.c_str(), warc->date, warc->request_id,
                                              warc->have_ip ? &warc->ip : nullptr, warc_tmp.release(),
                                              payload_offset, warc->content_type, warc->status, warc->location,
                                              truncated))
    return WARC_WRITE_FAILED;
  return RETRIEVAL_FINISHED;
}

// Drops the bytes of another version at the end of the destination, so
// that the body is written where this document began: the whole file of
// its own, the tail of the output document.
bool drop_stale_bytes(FILE *fp, wgint stale, bool own_file)
{
  struct stat st;
  if (std::fflush(fp) != 0 || fstat(fileno(fp), &st) != 0)
    return false;
  off_t keep = own_file || st.st_size < stale ? 0 : st.st_size - stale;
  return ftruncate(fileno(fp), keep) == 0 && fseeko(fp, keep, SEEK_SET) == 0;
}

uerr_t save_body(http_exchange &x)
{
  http_transfer *hs = x.hs;
  FILE *fp = output_stream;
  if (!fp) {
    // A file written anew over bytes of another version is the one this run
    // began, opened as it is: no backup rotation, no unlinking.
    uerr_t opened =
        open_local_file(hs->local_file.c_str(), hs->stale_bytes > 0 ? hs->stale_bytes : hs->restart_offset, &fp);
    if (opened != RETRIEVAL_OK) {
      x.conn.close();
      return opened;
    }
  }
  if (hs->stale_bytes > 0) {
    if (!drop_stale_bytes(fp, hs->stale_bytes, fp != output_stream)) {
      if (fp != output_stream)
        std::fclose(fp);
      x.conn.close();
      return FILE_WRITE_FAILED;
    }
    hs->stale_bytes = 0;
  }
  if (opt.verbose)
    logprintf(LOG_UNLESS_QUIET, _("Saving to: %s\n"),
              hs->local_file == "-" ? quote("STDOUT") : quote(hs->local_file.c_str()));

  if (fp && opt.saveheaders && hs->restart_offset == 0)
    std::fwrite(x.head.text.get(), 1, std::strlen(x.head.text.get()), fp);
  x.warc.head = x.head.text.get();
  x.warc.content_type = content_type_text(x);
  x.warc.status = x.statcode;
  x.warc.location = location_text(x);
  // The response record is written as the body is read.
  uerr_t result = read_response_body(hs, x.conn.fd, fp, x.contlen, x.contrange, x.chunked, &x.warc, x.coding);
  if (hs->read_result != BODY_READ_OK || !hs->body_complete)
    x.conn.close();
  else
    x.conn.finish();
  if (fp != output_stream) {
    if (std::fclose(fp) != 0 && result == RETRIEVAL_FINISHED)
      result = FILE_WRITE_FAILED;
  }
  return result;
}

} // namespace

uerr_t read_warc_only_body(http_exchange &x, const char *type, const char *location)
{
  http_transfer *hs = x.hs;
  x.warc.head = x.head.text.get();
  x.warc.content_type = type;
  x.warc.status = x.statcode;
  x.warc.location = location;
  wgint saved_restart = hs->restart_offset;
  hs->restart_offset = 0;
  uerr_t result = read_response_body(hs, x.conn.fd, nullptr, x.no_body ? 0 : x.contlen, 0, x.chunked && !x.no_body,
                                     &x.warc);
  hs->restart_offset = saved_restart;
  if (result != RETRIEVAL_FINISHED || hs->read_result != BODY_READ_OK) {
    x.conn.close();
    return result;
  }
  if (hs->body_complete || x.no_body)
    x.conn.finish();
  else
    x.conn.close();
  return RETRIEVAL_OK;
}

uerr_t handle_response(http_exchange &x)
{
  uerr_t result = settle_local_name(x);
  if (result == RETRIEVAL_OK)
    result = read_reply_fields(x);
  if (result == RETRIEVAL_OK)
    result = check_redirection(x);
  if (result == RETRIEVAL_OK)
    result = classify_document(x);
  if (result == RETRIEVAL_OK)
    result = check_range(x);
  if (result == RETRIEVAL_OK) {
    log_length(x);
    result = skip_unsaved_body(x);
  }
  if (result == RETRIEVAL_OK)
    result = save_body(x);
  return result;
}
