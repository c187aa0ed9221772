// The HTTP retrieval loop: the local name, HEAD first for spider and
// time-stamping, one transaction per try, the retry decisions, the final
// log lines, and counting the download.

#include <algorithm>
#include <cstring>
#include <string>

#include "convert.h"
#include "http-private.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "main.h"
#include "retr.h"
#include "retr-file.h"
#include "spider.h"
#include "url.h"
#include "utils.h"

#include "cookies.h"

namespace {

bool cookies_loaded_p;

// The name to use for u: with trustservernames, the redirected URL's name,
// unless that name is empty or a dot name (then the requested one).
const url *naming_url(const url *u, const url *requested)
{
  if (!opt.trustservernames)
    return requested;
  if (!u->file || !*u->file || u->file[0] == '.')
    return requested;
  return u;
}

std::string url_for_log(const url *u)
{
  malloc_text text(url_string(u, URL_AUTH_HIDE_PASSWORD));
  return text.get();
}

// The state of one URL's retrieval from try to try.
struct http_retrieval {
  loop_call &call;
  http_transfer hstat;
  const url *name_url = nullptr;
  bool name_known = false;
  bool send_head_first = false;
  bool got_head = false;
  bool time_came_from_head = false;
  bool force_full_retrieve = false;
  time_t tmr = -1;
  int count = 0;
  // The offset reached by the last try that got data: a try that fails
  // before any byte arrives keeps it.
  wgint resume_point = 0;
  // The transaction's result of the last try, for the -nv report of a
  // retrieval that failed.
  uerr_t last_result = RETRIEVAL_OK;
  // The failure was already shown with the URL (an error reply).
  bool failure_shown = false;
  // The wait a Retry-After asked for before the next try (-1: none; the
  // usual growing wait applies).
  double server_wait = -1;
  std::string tms; // when the last try ended, for its log lines

  explicit http_retrieval(loop_call &c) : call(c) {}
};

// What comes after one step of judging a try.
enum try_verdict {
  TRY_GO_ON, // the next step decides
  TRY_DONE,  // the retrieval ends with *result
  TRY_AGAIN, // another request at once (GET after HEAD), not a retry
  TRY_RETRY  // another try, within the limit
};

void load_cookies_once()
{
  if (!opt.cookies)
    return;
  if (!kivo_cookie_jar)
    kivo_cookie_jar = cookie_jar_new();
  if (opt.loadcookies && !cookies_loaded_p) {
    cookie_jar_load(kivo_cookie_jar, opt.loadcookies);
    cookies_loaded_p = true;
  }
}

// The local name when it is known before any reply; RETRIEVAL_UNNEEDED when
// -nc keeps a file already there (its name still goes back, so that
// recursion can read its links).
uerr_t choose_local_name(http_retrieval &s)
{
  if (opt.outputdocument) {
    s.hstat.local_file = opt.outputdocument;
    s.name_known = true;
  } else if (!opt.contentdisposition) {
    s.hstat.local_file = malloc_text(url_file_name(s.name_url, nullptr)).get();
    s.name_known = true;
  }
  if (s.name_known && !opt.outputdocument && opt.noclobber && file_exists_p(s.hstat.local_file.c_str())) {
    get_file_flags(s.hstat.local_file.c_str(), s.call.dt);
    s.call.local_file = s.hstat.local_file;
    return RETRIEVAL_UNNEEDED;
  }
  return RETRIEVAL_OK;
}

// Spider mode, and time-stamping with a local copy (or a name only the reply
// gives), ask with HEAD first.
bool head_first_p(const http_retrieval &s)
{
  if (opt.spider)
    return true;
  if (!opt.timestamping)
    return false;
  malloc_text fname(url_file_name(s.name_url, nullptr));
  return opt.contentdisposition || file_exists_p(opt.outputdocument ? opt.outputdocument : fname.get());
}

void begin_try(http_retrieval &s)
{
  int *dt = s.call.dt;
  ++s.count;
  if (s.server_wait >= 0)
    xsleep(s.server_wait);
  else
    sleep_between_retrievals(s.count);
  s.server_wait = -1;
  s.hstat.retry_after.reset();
  if (opt.spider && !s.got_head)
    logputs(LOG_IF_VERBOSE, _("Spider mode enabled. Check if remote file exists.\n"));
  log_try_banner(s.call.u, s.count);
  s.hstat.failure.clear();
  if (s.send_head_first && !s.got_head)
    *dt |= DOC_HEAD_ONLY;
  else
    *dt &= ~DOC_HEAD_ONLY;
  s.hstat.restart_offset = choose_restart_offset(s.name_known ? s.hstat.local_file.c_str() : nullptr, s.count,
                                                 s.resume_point, s.force_full_retrieve);
  if (!opt.cache || (s.count > 1 && s.call.proxy))
    *dt |= DOC_NO_CACHE;
  else
    *dt &= ~DOC_NO_CACHE;
}

void end_try(http_retrieval &s)
{
  s.tms = datetime_str(time(nullptr));
  if (s.hstat.new_location)
    s.call.new_location = *s.hstat.new_location;
  // A try that failed before any body byte arrived keeps the point
  // reached so far.
  if (!s.hstat.body_attempted)
    return;
  s.resume_point = s.hstat.local_length;
  // Bytes decoded from data that turned out bad are no prefix to build
  // on: the next try writes the file from the start.
  if (s.hstat.body_corrupt) {
    s.resume_point = 0;
    s.force_full_retrieve = true;
  }
  // The version the bytes here came from: a try written from the start
  // names it; a resumed one (of the same version, or the transaction
  // would have started over) tells what earlier tries could not.
  http_transfer &h = s.hstat;
  if (h.restart_offset == 0) {
    h.partial_total = h.expected_length;
    h.partial_modified = h.last_modified;
  } else {
    if (h.partial_total == -1)
      h.partial_total = h.expected_length;
    if (!h.partial_modified)
      h.partial_modified = h.last_modified;
  }
}

// What the transaction's result means for the retrieval.
try_verdict judge_result(http_retrieval &s, uerr_t err, uerr_t *result)
{
  const char *local_file = s.hstat.local_file.c_str();
  switch (err) {
  case HOST_LOOKUP_FAILED:
  case CONNECT_IMPOSSIBLE:
  case CONTINUE_UNSUPPORTED:
  case PROXY_ERROR:
  case AUTH_FAILED:
  case TLS_INIT_FAILED:
  case CERT_VERIFY_FAILED:
  case URL_ERROR:
    *result = err;
    return TRY_DONE;
  case TLS_CONNECT_FAILED:
    logputs(LOG_UNLESS_QUIET, _("Unable to establish SSL connection.\n"));
    *result = err;
    return TRY_DONE;
  case REDIRECT_NEW_LOCATION:
  case REDIRECT_KEEP_POST:
    if (!s.hstat.new_location) {
      logprintf(LOG_UNLESS_QUIET, _("ERROR: Redirection (%d) without location.\n"), s.hstat.status_code);
      s.hstat.failure = malloc_text(aprintf(_("Redirection (%d) without location"), s.hstat.status_code)).get();
      *result = UNEXPECTED_STATUS;
    } else
      *result = err;
    return TRY_DONE;
  case FILE_OPEN_FAILED:
  case FILE_WRITE_FAILED:
  case UNLINK_FAILED: {
    const char *why = std::strerror(errno);
    malloc_text text(aprintf(err == UNLINK_FAILED ? _("Cannot unlink %s (%s)") : _("Cannot write to %s (%s)"),
                             quote(local_file), why));
    s.hstat.failure = text.get();
    logputs(LOG_IF_VERBOSE, "\n");
    logprintf(LOG_UNLESS_QUIET, "%s.\n", text.get());
    *result = err;
    return TRY_DONE;
  }
  case WARC_WRITE_FAILED:
  case WARC_TEMP_OPEN_FAILED:
  case WARC_TEMP_WRITE_FAILED:
    logputs(LOG_IF_VERBOSE, "\n");
    logputs(LOG_UNLESS_QUIET, err == WARC_WRITE_FAILED ? _("Cannot write to WARC file..\n")
                                                       : _("Cannot write to temporary WARC file.\n"));
    *result = err;
    return TRY_DONE;
  case RANGE_ERROR:
    // A range of another version than the bytes here: the whole file is
    // asked for at once, within the same try.
    if (s.hstat.ask_whole_file) {
      logputs(LOG_IF_VERBOSE, "\n");
      --s.count;
      s.resume_point = 0;
      s.force_full_retrieve = true;
      return TRY_AGAIN;
    }
    return TRY_RETRY;
  case SOCKET_CREATE_FAILED:
  case CONNECT_FAILED:
  case CONN_CLOSED:
  case FILE_EXCL_OPEN_FAILED:
  case HTTP_EOF:
  case HTTP_READ_ERROR:
  case READ_ERROR:
  case WRITE_FAILED:
    return TRY_RETRY;
  case RETRIEVAL_UNNEEDED:
    *result = RETRIEVAL_OK;
    return TRY_DONE;
  case RETRIEVAL_FINISHED:
    return TRY_GO_ON;
  default:
    // The transaction returns nothing else; a neutral code here is a fault.
    *result = UNEXPECTED_STATUS;
    return TRY_DONE;
  }
}

// The longest wait a Retry-After gets when --waitretry was not given: a
// server asking for hours is better answered by a failed URL than by a run
// that seems to hang.
const double RETRY_AFTER_CEILING = 600;

// A 503 or 429 that says when to come back is a transient failure: true
// when another try is to follow after the wait it asks for. The last try
// gets the error reply's usual end.
bool server_asked_to_retry(http_retrieval &s)
{
  const http_transfer &h = s.hstat;
  if (!opt.retryafter || !h.retry_after || (h.status_code != 503 && h.status_code != 429))
    return false;
  if (opt.tries != 0 && s.count >= opt.tries)
    return false;
  double asked = retry_after_delay(h.retry_after->c_str(), time(nullptr));
  if (asked < 0) {
    DEBUGP(("Retry-After %s not understood.\n", escnonprint(h.retry_after->c_str())));
    return false;
  }
  double ceiling = opt.waitretry_given ? opt.waitretry : RETRY_AFTER_CEILING;
  s.server_wait = std::min(asked, ceiling);
  std::string wait_text = secs_to_human_time(s.server_wait);
  if (asked <= ceiling)
    logprintf(LOG_UNLESS_QUIET, _("Server busy (%d %s): retrying in %s, as its Retry-After asks.\n"),
              h.status_code, escnonprint(h.error_text.c_str()), wait_text.c_str());
  else
    logprintf(LOG_UNLESS_QUIET, _("Server busy (%d %s): its Retry-After asks for %s; retrying in %s.\n"),
              h.status_code, escnonprint(h.error_text.c_str()), secs_to_human_time(asked), wait_text.c_str());
  return true;
}

// A reply that brought no document: a refused HEAD is asked again with GET,
// a busy server that said when to come back is asked again then, anything
// else is an error (or, for a spider, a broken link).
try_verdict judge_missing_document(http_retrieval &s, uerr_t *result)
{
  int *dt = s.call.dt;
  if (*dt & DOC_RETRIEVED)
    return TRY_GO_ON;
  std::string hurl = url_for_log(s.call.u);
  if (!opt.verbose)
    logprintf(LOG_IF_NONVERBOSE, "%s:\n", hurl.c_str());
  int st = s.hstat.status_code;
  if ((*dt & DOC_HEAD_ONLY) && (st == 500 || st == 501 || st == 405)) {
    // The server cannot answer HEAD: ask with GET instead.
    s.got_head = true;
    if (opt.tries == 0 || s.count < opt.tries)
      return TRY_AGAIN;
    *result = TRY_LIMIT_EXCEEDED;
    return TRY_DONE;
  }
  if (server_asked_to_retry(s))
    return TRY_RETRY;
  if (opt.spider && !(s.call.iri && s.call.iri->convert_to_utf8)) {
    nonexisting_url(hurl.c_str());
    logputs(LOG_UNLESS_QUIET, _("Remote file does not exist -- broken link!!!\n"));
  } else
    logprintf(LOG_UNLESS_QUIET, _("%s ERROR %d: %s.\n"), s.tms.c_str(), st, escnonprint(s.hstat.error_text.c_str()));
  logputs(LOG_IF_VERBOSE, "\n");
  s.failure_shown = true;
  *result = UNEXPECTED_STATUS;
  return TRY_DONE;
}

// -N after a HEAD: whether the remote file is worth fetching.
try_verdict compare_time_stamps(http_retrieval &s, uerr_t *result)
{
  http_transfer &h = s.hstat;
  if (!h.compare_name.empty() && s.tmr != -1 && h.last_modified) {
    if (h.compare_time < s.tmr) {
      logputs(LOG_IF_VERBOSE, _("Remote file is newer, retrieving.\n"));
      logputs(LOG_IF_VERBOSE, "\n");
      s.force_full_retrieve = true;
      s.resume_point = 0;
    } else if (h.expected_length == -1 || h.expected_length == h.compare_size) {
      logprintf(LOG_IF_VERBOSE, _("Server file no newer than local file %s -- not retrieving.\n\n"),
                quote(h.compare_name.c_str()));
      *result = RETRIEVAL_OK;
      return TRY_DONE;
    } else {
      logprintf(LOG_IF_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n"),
                number_to_static_string(h.compare_size));
      logputs(LOG_IF_VERBOSE, "\n");
    }
  }
  h.stamp_checked = true;
  return TRY_GO_ON;
}

// A spider after its HEAD: the report, unless recursion needs the document.
try_verdict report_spider_check(http_retrieval &s, uerr_t *result)
{
  int *dt = s.call.dt;
  if (!opt.recursive) {
    logputs(LOG_IF_VERBOSE, (*dt & DOC_HTML) ? _("Remote file exists and could contain further links,\n"
                                                 "but recursion is disabled -- not retrieving.\n\n")
                                             : _("Remote file exists.\n\n"));
  } else if (!(*dt & DOC_HTML)) {
    logputs(LOG_IF_VERBOSE, _("Remote file exists but does not contain any link -- not retrieving.\n\n"));
  } else {
    logputs(LOG_IF_VERBOSE, _("Remote file exists and could contain links to other resources -- retrieving.\n\n"));
    return TRY_GO_ON;
  }
  logprintf(LOG_IF_NONVERBOSE, "%s URL: %s %2d %s\n", s.tms.c_str(), url_for_log(s.call.u).c_str(),
            s.hstat.status_code, escnonprint(s.hstat.reason.c_str()));
  *result = RETRIEVAL_OK;
  return TRY_DONE;
}

// The first reply (a HEAD's, or the document's own): its time stamp, and
// after a HEAD the checks that decide whether the GET follows.
try_verdict judge_first_reply(http_retrieval &s, uerr_t *result)
{
  http_transfer &h = s.hstat;
  int *dt = s.call.dt;
  // A spider without recursion reports the reply to the GET that
  // replaced a refused HEAD in the same way as a HEAD reply.
  if (s.got_head && !(opt.spider && !opt.recursive))
    return TRY_GO_ON;
  if (opt.timestamping && !h.last_modified)
    logputs(LOG_UNLESS_QUIET, _("Last-modified header missing -- time-stamps turned off.\n"));
  else if (h.last_modified) {
    s.tmr = http_atotm(h.last_modified->c_str());
    if (s.tmr == -1)
      logputs(LOG_IF_VERBOSE, _("Last-modified header invalid -- time-stamp ignored.\n"));
    if (*dt & DOC_HEAD_ONLY)
      s.time_came_from_head = true;
  }
  s.got_head = true;
  if (!s.send_head_first)
    return TRY_GO_ON;
  try_verdict v = opt.timestamping ? compare_time_stamps(s, result) : TRY_GO_ON;
  if (v == TRY_GO_ON && opt.spider)
    v = report_spider_check(s, result);
  if (v != TRY_GO_ON)
    return v;
  *dt &= ~DOC_HEAD_ONLY;
  s.name_known = true;
  s.count = 0;
  return TRY_AGAIN;
}

// The server's time stamp on a complete file.
void apply_server_time_stamp(http_retrieval &s)
{
  http_transfer &h = s.hstat;
  if (!opt.useservertimestamps || s.tmr == -1 ||
      !((h.expected_length != -1 && h.local_length == h.expected_length) ||
        (h.read_result == BODY_READ_OK && h.expected_length == -1)))
    return;
  std::string stamp_file;
  set_local_file(&stamp_file, h.local_file.c_str());
  if (stamp_file.empty() || stamp_file == "-")
    return;
  if (s.time_came_from_head && h.last_modified && !h.last_modified->empty()) {
    time_t t = http_atotm(h.last_modified->c_str());
    if (t != -1)
      s.tmr = t;
  }
  touch(stamp_file.c_str(), s.tmr);
}

void log_saved(const http_retrieval &s, const std::string &rate)
{
  const http_transfer &h = s.hstat;
  const char *tms = s.tms.c_str(), *file = h.local_file.c_str();
  std::string hurl = url_for_log(s.call.u);
  bool to_stdout = opt.outputdocument && std::strcmp(opt.outputdocument, "-") == 0;
  std::string received = number_to_static_string(h.local_length);
  if (h.expected_length != -1) {
    std::string expected = number_to_static_string(h.expected_length);
    if (to_stdout)
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s/%s]\n\n"), tms, rate.c_str(), "",
                received.c_str(), expected.c_str());
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s/%s]\n\n"), tms, rate.c_str(), quote(file),
                received.c_str(), expected.c_str());
    logprintf(LOG_IF_NONVERBOSE, "%s URL:%s [%s/%s] -> \"%s\" [%d]\n", tms, hurl.c_str(), received.c_str(),
              expected.c_str(), quotearg_style(escape_quoting_style, file), s.count);
  } else {
    if (to_stdout)
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - written to stdout %s[%s]\n\n"), tms, rate.c_str(), "",
                received.c_str());
    else
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - %s saved [%s]\n\n"), tms, rate.c_str(), quote(file), received.c_str());
    logprintf(LOG_IF_NONVERBOSE, "%s URL:%s [%s] -> \"%s\" [%d]\n", tms, hurl.c_str(), received.c_str(),
              quotearg_style(escape_quoting_style, file), s.count);
  }
}

// The body's outcome: saved whole (counted), or cut short or broken by a
// read error (retried).
try_verdict judge_body(http_retrieval &s, uerr_t *result)
{
  http_transfer &h = s.hstat;
  apply_server_time_stamp(s);
  std::string rate = retr_rate(h.body_bytes_read, h.download_seconds);
  total_download_time += h.download_seconds;
  const char *tms = s.tms.c_str();

  if (h.read_result == BODY_READ_OK && (h.local_length == h.expected_length || h.expected_length == -1)) {
    log_saved(s, rate);
    ++numurls;
    total_downloaded_bytes += h.body_bytes_read;
    record_saved_file((*s.call.dt & DOC_EXTENSION_ADDED) ? DL_EXTENSION_ADDED : DL_PLAIN, h.local_file.c_str());
    *result = RETRIEVAL_OK;
    return TRY_DONE;
  }
  std::string received = number_to_static_string(h.local_length);
  std::string expected = number_to_static_string(h.expected_length);
  if (h.read_result == BODY_READ_OK) {
    if (h.local_length < h.expected_length) {
      logprintf(LOG_IF_VERBOSE, _("%s (%s) - Connection closed at byte %s. "), tms, rate.c_str(), received.c_str());
      h.failure = malloc_text(aprintf(_("Connection closed at byte %s/%s"), received.c_str(), expected.c_str())).get();
      return TRY_RETRY;
    }
    *result = RETRIEVAL_OK;
    return TRY_DONE;
  }
  if (h.expected_length == -1) {
    logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s (%s). "), tms, rate.c_str(), received.c_str(),
              h.read_error_text.c_str());
    h.failure =
        malloc_text(aprintf(_("Read error at byte %s (%s)"), received.c_str(), h.read_error_text.c_str())).get();
  } else {
    logprintf(LOG_IF_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "), tms, rate.c_str(), received.c_str(),
              expected.c_str(), h.read_error_text.c_str());
    h.failure = malloc_text(aprintf(_("Read error at byte %s/%s (%s)"), received.c_str(), expected.c_str(),
                                    h.read_error_text.c_str()))
                    .get();
  }
  return TRY_RETRY;
}

// Another try, unless the tries are used up.
bool retry_allowed(const http_retrieval &s, uerr_t *result)
{
  printwhat(s.count, opt.tries);
  if (opt.tries != 0 && s.count >= opt.tries) {
    *result = TRY_LIMIT_EXCEEDED;
    return false;
  }
  return true;
}

// Under -nv, a retrieval that failed gets its line with the reason the
// last try left (the tries used up say nothing themselves).
void report_failure(const http_retrieval &s, uerr_t result)
{
  if (result == RETRIEVAL_OK || result == REDIRECT_NEW_LOCATION || result == REDIRECT_KEEP_POST ||
      s.failure_shown)
    return;
  uerr_t cause = result == TRY_LIMIT_EXCEEDED ? s.last_result : result;
  log_failed_url(s.call.u, !s.hstat.failure.empty() ? s.hstat.failure : failure_reason_text(cause), s.count);
}

uerr_t run_tries(http_retrieval &s)
{
  uerr_t result = RETRIEVAL_OK;
  for (;;) {
    begin_try(s);
    uerr_t err = gethttp(s.call.u, s.name_url, &s.hstat, s.call.dt, s.call.proxy, s.call.iri);
    s.last_result = err;
    end_try(s);
    try_verdict v = judge_result(s, err, &result);
    if (v == TRY_GO_ON)
      v = judge_missing_document(s, &result);
    if (v == TRY_GO_ON)
      v = judge_first_reply(s, &result);
    if (v == TRY_GO_ON)
      v = judge_body(s, &result);
    if (v == TRY_DONE || (v == TRY_RETRY && !retry_allowed(s, &result)))
      return result;
  }
}

} // namespace

uerr_t http_loop(loop_call &call)
{
  call.local_file.clear();
  if (opt.outputdocument && std::strcmp(opt.outputdocument, "-") != 0)
    call.local_file = opt.outputdocument;
  call.new_location.clear();
  load_cookies_once();
  if (opt.glob && has_wildcards_p(call.u->path))
    logputs(LOG_IF_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));

  http_retrieval s(call);
  s.hstat.referer = call.referer;
  s.name_url = naming_url(call.u, call.requested);
  if (choose_local_name(s) == RETRIEVAL_UNNEEDED)
    return RETRIEVAL_OK;

  *call.dt = 0;
  s.send_head_first = head_first_p(s);
  s.force_full_retrieve = opt.warcfile != nullptr;
  uerr_t result = run_tries(s);
  if (result == RETRIEVAL_OK && !s.hstat.local_file.empty())
    call.local_file = s.hstat.local_file;
  report_failure(s, result);
  return result;
}
